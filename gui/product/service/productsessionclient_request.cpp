// The establishing road of a session: key preparation, redeem, preparation polls and the
// tunnel activation that makes the record the active session. GUI thread.
#include <QCoreApplication>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QUuid>

#include "productsession_internal.h"
#include "productsessionclient.h"
#include "productsessionclient_internal.h"
#include "producttimesource.h"
#include "producttunnelclient.h"

using namespace product_session;

namespace {

constexpr qint64 kPollWindowMs = 90000;
constexpr int kPollRetryMs = 2000;
constexpr int kWatchDelayMs = 3000;
const char kConsoleUnreachable[] = "console indisponivel pela rede privada";

QString objectText(const char *text) { return QCoreApplication::translate("QObject", text); }

struct Preparation {
  const char *status;
  const char *text;
  bool waitsUntilEnd;
};

const char kPreparing[] = "Preparando sua sessão...";
const char kGameReady[] = "Jogo pronto. Aguardando o horário da sessão...";

const Preparation kPreparations[] = {
    {"SCHEDULED", kPreparing, true},
    {"PREPARING", kPreparing, true},
    {"PREPARED", kGameReady, true},
    {"ACTIVATING", kPreparing, true},
    {"READY", kGameReady, true},
    {"WAITING_FOR_CONSOLE",
     "Console temporariamente indisponível; buscando outra unidade. Sua reserva continua válida", true},
    {"WAITING_FOR_OPERATOR", "Nossa equipe está concluindo a preparação do jogo. Sua reserva continua válida", true},
    {"SESSION_CONSOLE_INSPECTING", "Verificando estado do console, reconectando automaticamente em instantes...",
     true},
    {"TRANSFERRING", "Transferindo sessão para este dispositivo...", false},
};

const Preparation *preparationOf(const QString &status) {
  for (const Preparation &preparation : kPreparations)
    if (status == QLatin1String(preparation.status))
      return &preparation;
  return nullptr;
}

QString preparationProgress(const QString &status) {
  const Preparation *preparation = preparationOf(status);
  return objectText(preparation ? preparation->text : kPreparing);
}

bool waitsUntilReservationEnd(const QString &status) {
  const Preparation *preparation = preparationOf(status);
  return preparation && preparation->waitsUntilEnd;
}

// The object of a body, or an empty one; `parsed` tells whether the body was valid JSON.
QJsonObject bodyObject(const QByteArray &body, bool *parsed = nullptr) {
  QJsonParseError error{};
  const QJsonDocument document = QJsonDocument::fromJson(body, &error);
  if (parsed)
    *parsed = error.error == QJsonParseError::NoError;
  return document.isObject() ? document.object() : QJsonObject();
}

int clampRetry(qint32 retryMs) { return retryMs <= 0 ? 1000 : qBound(250, retryMs, 5000); }

// The reservation's end replaces the deadline for a waiting status that carries one.
QDateTime reservationDeadline(const QJsonObject &object, const QString &status, const QDateTime &deadline) {
  if (!waitsUntilReservationEnd(status))
    return deadline;
  const QDateTime expiry = parseExpiresAt(object, parseIsoDateTime(object, {"serverTime", "server_time"}));
  return expiry.isValid() ? expiry : deadline;
}

}  // namespace

void ProductSessionClient::requestSession(const ProductSessionRequest &request) {
  const QString token = request.token.trimmed();
  if (token.isEmpty()) {
    emit sessionFailed(tr("Link invalido"), tr("O token de acesso não foi encontrado no link."));
    return;
  }
  const QString endpointText = configuredEndpoint();
  if (endpointText.isEmpty()) {
    emit sessionFailed(tr("API não configurada"), tr("Configure QUORVEL_SESSION_API_URL para validar sessões."));
    return;
  }
  const QUrl endpoint(endpointText, QUrl::TolerantMode);
  if (!endpoint.isValid() || endpoint.host().isEmpty() || !isAllowedApiUrl(endpoint)) {
    emit sessionFailed(tr("API invalida"), tr("A URL da API de sessão não é válida."));
    return;
  }
  const quint64 generation = ++requestGeneration;
  tunnelClient->prepareKey([this, token, endpoint, generation](const QString &publicKey, const QString &error) {
    if (generation != requestGeneration)
      return;
    if (error.isEmpty())
      redeemSession(token, endpoint, publicKey, generation);
    else
      emit sessionFailed(tr("Componente de rede indisponivel"), error);
  });
}

void ProductSessionClient::redeemSession(const QString &token, const QUrl &endpoint, const QString &publicKey,
                                         quint64 generation) {
  QNetworkRequest request = apiRequest(endpoint, token.toUtf8(), kJsonBody | kAcceptJson | kVisualProtocol);
  request.setRawHeader("X-Quorvel-Token", token.toUtf8());
  const QJsonObject body{
      {"token", token},
      {"clientVersion", QCoreApplication::applicationVersion()},
      {"clientChannel", "desktop"},
      {"clientReadReceipts", true},
      {"installationId", installationId()},
      {"wireguardPublicKey", publicKey},
      {"clientTunnelProtocol", 2},
  };
  QNetworkReply *reply = send("POST", request, QJsonDocument(body).toJson(QJsonDocument::Compact));
  onFinished(reply, [this, endpoint, generation](QNetworkReply *reply) {
    QByteArray data;
    const bool readable = replyBody(reply, &data);
    const int status = httpStatus(reply);
    if (generation != requestGeneration)
      return;
    if (!readable) {
      failUnreadable();
      return;
    }
    if (status > 399 || reply->error() != QNetworkReply::NoError) {
      const ApiError error = responseError(data, fallbackText(reply));
      emit sessionFailed(errorTitle(error, status == 0), error.message);
      return;
    }
    if (status == 200) {
      ProductSessionInfo info;
      QString parseError;
      if (parseSessionInfo(data, &info, &parseError))
        activateSession(info, generation, QUrl(), QByteArray());
      else
        emit sessionFailed(tr("Resposta invalida"), parseError);
      return;
    }
    bool parsed = false;
    const QJsonObject object = bodyObject(data, &parsed);
    const QString preparation = firstString(object, {"status"}).toUpper();
    emit sessionProgress(preparationProgress(preparation));
    const QUrl url(firstString(object, {"statusUrl", "status_url"}), QUrl::TolerantMode);
    const QByteArray token = firstString(object, {"statusToken", "status_token"}).toUtf8();
    if (!parsed || !url.isValid() || url.host().isEmpty() || token.size() < 20 || !sameOrigin(url, endpoint)) {
      emit sessionFailed(tr("Resposta invalida"), tr("A API nao retornou dados validos para acompanhar a preparacao."));
      return;
    }
    const int delay = clampRetry(firstInt(object, {"retryAfterMs", "retry_after_ms"}));
    const QDateTime deadline =
        reservationDeadline(object, preparation, timeSource->utcNow().addMSecs(kPollWindowMs));
    pollSession(url, token, deadline, generation, delay);
  });
}

void ProductSessionClient::pollSession(const QUrl &url, const QByteArray &token, const QDateTime &deadline,
                                       quint64 generation, int delayMs) {
  later(delayMs, [this, url, token, deadline, generation] {
    if (generation != requestGeneration)
      return;
    if (timeSource->utcNow() >= deadline) {
      emit sessionFailed(tr("Preparacao demorou demais"),
                         tr("O console nao ficou pronto dentro do prazo. Tente novamente."));
      return;
    }
    QNetworkReply *reply = send("GET", apiRequest(url, token, kAcceptJson | kVisualProtocol), QByteArray());
    onFinished(reply, [this, url, token, deadline, generation](QNetworkReply *reply) {
      QByteArray data;
      const bool readable = replyBody(reply, &data);
      const int status = httpStatus(reply);
      if (generation != requestGeneration)
        return;
      if (!readable) {
        failUnreadable();
        return;
      }
      if (status >= 400 || reply->error() != QNetworkReply::NoError) {
        const ApiError error = responseError(data, fallbackText(reply));
        if (status >= 1 && status <= 499) {
          emit sessionFailed(errorTitle(error, false), error.message);
          return;
        }
        emit sessionProgress(tr("Reconectando ao serviço da sessão..."));
        pollSession(url, token, deadline, generation, kPollRetryMs);
        return;
      }
      if (status == 202) {
        const QJsonObject object = bodyObject(data);
        const QString preparation = firstString(object, {"status"}).toUpper();
        emit sessionProgress(preparationProgress(preparation));
        const qint32 retry = firstInt(object, {"retryAfterMs", "retry_after_ms"});
        pollSession(url, token, reservationDeadline(object, preparation, deadline), generation,
                    retry > 0 ? clampRetry(retry) : 1000);
        return;
      }
      ProductSessionInfo info;
      QString parseError;
      if (parseSessionInfo(data, &info, &parseError))
        activateSession(info, generation, url, token);
      else
        emit sessionFailed(tr("Resposta invalida"), parseError);
    });
  });
}

// A redeem or poll answer too long to be one is an answer that does not read as JSON.
void ProductSessionClient::failUnreadable() {
  emit sessionFailed(tr("Resposta invalida"), QString::fromLatin1(kRecordNotJson));
}

void ProductSessionClient::activateSession(const ProductSessionInfo &info, quint64 generation, const QUrl &url,
                                           const QByteArray &token) {
  QString hostError;
  if (!networkPolicy.validateSessionHost(info.host, &hostError)) {
    emit sessionFailed(tr("Modo de laboratorio indisponivel"), hostError);
    return;
  }
  if (!sessionDeadline.start(info.serverTime, info.expiresAt) || sessionDeadline.hasExpired()) {
    sessionDeadline.clear();
    emit sessionFailed(tr("Tempo esgotado"), tr("Sua sessao terminou."));
    return;
  }
  if (networkPolicy.requiresWireGuardTunnel()) {
    emit sessionProgress(tr("Ativando conexão segura..."));
    tunnelClient->connectTunnel(info.tunnelAuthorizationPayload, info.tunnelAuthorizationSignature,
                                [this, info, generation, url, token](const QString &error) {
                                  completeActivation(error, info, generation, url, token);
                                });
    return;
  }
  emit sessionProgress(tr("Preparando a conexão local..."));
  completeActivation(tr("O modo Local Lab nao esta disponivel nesta build."), info, generation, url, token);
}

void ProductSessionClient::completeActivation(const QString &error, const ProductSessionInfo &info,
                                              quint64 generation, const QUrl &url, const QByteArray &token) {
  if (generation != requestGeneration)
    return;
  const bool resumingAfterRestart = activeSessionId.isEmpty() && !info.demo && info.resuming && info.generation > 0;
  const bool sameSession = info.sessionId == activeSessionId;
  const bool recoveryRoad = resumingAfterRestart && url.isValid() && !token.isEmpty() &&
                            networkPolicy.requiresWireGuardTunnel() && error == QLatin1String(kConsoleUnreachable);
  if (!recoveryRoad && !error.isEmpty()) {
    if (sameSession && resumeRecovery) {
      recoverActiveSession();
      return;
    }
    sessionDeadline.clear();
    emit sessionFailed(tr("Falha ao ativar a rede"), error);
    return;
  }

  const bool recoveryContinues = recoveryRoad || (sameSession && resumeRecovery);
  const bool sessionChanged = info.sessionId != activeSessionId || token != statusToken;
  activeSessionId = info.sessionId;
  statusUrl = url;
  statusToken = token;
  activeExpiresAt = info.expiresAt;
  activeNetworkRevision = info.networkRevision;
  activeSession = info;
  if (sessionChanged) {
    activity.beginRun(timeSource->steadyMilliseconds());
    eventInFlight = false;
    reportConnectionEvent(QStringLiteral("CONNECTING"), QString());
  }
  recoveryAnnounced = false;
  activeGeneration = info.generation;
  if (!recoveryContinues) {
    resumeRecovery = recovering = recoveryPollPending = recoveryPollSent = false;
    recoveryAttempts = 0;
    recoveryDeadline.clear();
  }
  transferState = 0;
  handoffUrl = QUrl();
  handoffDeadline.clear();
  handoffAccessGeneration = 0;
  handoffInFlight = connectedAcknowledged = connectedInFlight = false;

  if (recoveryRoad) {
    recoveryAnnounced = resumeRecovery = true;
    recoverActiveSession();
    return;
  }
  ProductSessionInfo ready = info;
  ready.remainingMilliseconds = sessionDeadline.remainingMilliseconds();
  emit sessionReady(ready);
  if (url.isValid() && !token.isEmpty())
    monitorActiveSession(url, token, info.sessionId, generation, kWatchDelayMs);
}
