// The active session: the watch loop on its status URL, the connected and disconnected
// reports, and ending the session. GUI thread.
#include <QJsonDocument>
#include <QNetworkReply>
#include <QUrlQuery>

#include "network/replybodylimit.h"
#include "productsession_internal.h"
#include "productsessionclient.h"
#include "productsessionclient_internal.h"
#include "producttimesource.h"
#include "producttunnelclient.h"

using namespace product_session;

namespace {

constexpr int kWatchAfterMs = 3000;
constexpr int kWaitingMs = 1500;
constexpr int kResumeMs = 500;
constexpr int kConnectedRetryMs = 2000;
constexpr qint64 kResumeWindowMs = 60000;

bool endsSession(int status, const QString &code) {
  static const QStringList kEndingCodes{"SESSION_ACCESS_REPLACED",        "SESSION_CREDENTIAL_EXPIRED",
                                        "SESSION_ENDED",                  "SESSION_ENDED_POLICY_VIOLATION",
                                        "SESSION_ENDED_BY_OPERATOR",      "SESSION_FAILED"};
  return status == 401 || status == 403 || status == 409 || status == 410 || status == 426 ||
         kEndingCodes.contains(code);
}

qint64 observedGeneration(const QJsonObject &visualState) {
  const QJsonValue value = visualState.value(QStringLiteral("generation"));
  return value.isDouble() ? value.toInteger(0) : 0;
}

}  // namespace

void ProductSessionClient::monitorActiveSession(const QUrl &url, const QByteArray &token, const QString &sessionId,
                                                quint64 generation, int delayMs) {
  const WatchStep step{url, token, sessionId, generation, ++watchGeneration};
  later(delayMs, [this, step] { watchStep(step); });
}

bool ProductSessionClient::isStale(const WatchStep &step) const {
  return step.generation != requestGeneration || step.sessionId != activeSessionId ||
         step.watch != watchGeneration;
}

void ProductSessionClient::rewatch(const WatchStep &step, int delayMs) {
  monitorActiveSession(step.url, step.token, step.sessionId, step.generation, delayMs);
}

void ProductSessionClient::watchStep(const WatchStep &step) {
  if (isStale(step))
    return;
  if (sessionDeadline.hasExpired()) {
    finishActiveSession(step.sessionId, step.generation, tr("Tempo esgotado"), tr("Sua sessao terminou."));
    return;
  }
  sendPeriodicEvent();
  QUrl url = step.url;
  QUrlQuery query(url);
  query.addQueryItem(QStringLiteral("watch"), QStringLiteral("1"));
  url.setQuery(query);
  QNetworkReply *reply = send("GET", apiRequest(url, step.token, kAcceptJson | kVisualProtocol), QByteArray());
  onFinished(reply, [this, step](QNetworkReply *reply) { handleWatchReply(step, reply); });
}

void ProductSessionClient::handleWatchReply(const WatchStep &step, QNetworkReply *reply) {
  QByteArray data;
  const bool readable = replyBody(reply, &data);
  const int status = httpStatus(reply);
  if (isStale(step))
    return;
  const QString recoveryFailed = tr("Não foi possível reconectar agora. Volte ao portal para tentar novamente.");
  auto transient = [&] {
    if (recovering && recoveryDeadline.hasExpired())
      failNetworkRecovery(recoveryFailed);
    else
      rewatch(step, kWatchAfterMs);
  };
  // An answer too long to be one is one the watch cannot read.
  if (!readable) {
    transient();
    return;
  }
  if (reply->error() != QNetworkReply::NoError || status >= 400) {
    // Without a message of its own an ending reply shows the generic ending text.
    const ApiError error = responseError(data, QString());
    if (endsSession(status, error.code)) {
      finishActiveSession(step.sessionId, step.generation, errorTitle(error, false),
                          error.message.isEmpty() ? tr("Esta sessao foi encerrada.") : error.message);
      return;
    }
    transient();
    return;
  }
  QJsonParseError parseError{};
  const QJsonDocument document = QJsonDocument::fromJson(data, &parseError);
  if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
    transient();
    return;
  }
  const QJsonObject object = document.object();
  const QString sessionStatus = firstString(object, {"status"}).toUpper();
  const QString code = firstString(object, {"code", "errorCode", "error_code"}).toUpper();
  const QDateTime serverTime = parseIsoDateTime(object, {"serverTime", "server_time"});
  const QDateTime expiresAt = parseExpiresAt(object, serverTime);
  const QJsonObject visualState = object.value(QStringLiteral("visualState")).toObject();
  const QString phase = visualState.value(QStringLiteral("phase")).toString();
  const qint64 observed = observedGeneration(visualState);
  const bool resumePhase = phase == QLatin1String("RESUMING") || phase == QLatin1String("RUNNING");

  if (status == 202 && (code == QLatin1String("SESSION_TRANSFER_OUT_REQUESTED") ||
                        code == QLatin1String("SESSION_TRANSFER_OUT_CONFIRMED"))) {
    beginTransferOut(object, step.generation);
    return;
  }
  auto announceResume = [&] {
    recoveryAnnounced = resumeRecovery = true;
    recoveryDeadline.startForDuration(kResumeWindowMs);
    emit sessionNetworkRecoveryStarted();
  };
  if (resumePhase && observed > activeGeneration && !recoveryAnnounced)
    announceResume();
  if (sessionStatus == QLatin1String("SESSION_CONSOLE_INSPECTING") && observed > activeGeneration && !resumeRecovery)
    announceResume();
  if (status == 202 || sessionStatus == QLatin1String("SESSION_NETWORK_RECONNECTING")) {
    emit sessionProgress(tr("Verificando estado do console, reconectando automaticamente em instantes..."));
    if ((recovering || recoveryAnnounced) && recoveryDeadline.hasExpired())
      failNetworkRecovery(recoveryFailed);
    else
      rewatch(step, kWaitingMs);
    return;
  }
  if (recoveryAnnounced) {
    if (resumePhase && observed > activeGeneration && !resumeRecovery) {
      resumeRecovery = true;
      recoveryDeadline.startForDuration(kResumeWindowMs);
    }
    if (resumeRecovery && resumePhase && observed >= activeGeneration && !recoveryDeadline.hasExpired()) {
      recoveryAnnounced = false;
      pollSession(step.url, step.token, activeExpiresAt, step.generation, 0);
    } else if (recoveryDeadline.hasExpired()) {
      failNetworkRecovery(recoveryFailed);
    } else {
      rewatch(step, kResumeMs);
    }
    return;
  }
  if (sessionStatus != QLatin1String("READY") && sessionStatus != QLatin1String("ACTIVE")) {
    finishActiveSession(step.sessionId, step.generation, tr("Sessao encerrada"), tr("Esta sessao foi encerrada."));
    return;
  }
  handleRunningSession(step, object, serverTime, expiresAt);
}

void ProductSessionClient::handleRunningSession(const WatchStep &step, const QJsonObject &object,
                                                const QDateTime &serverTime, const QDateTime &expiresAt) {
  WatchUpdate update;
  update.serverTime = serverTime;
  update.expiresAt = expiresAt;
  update.capabilities = ProductStreamCapabilities::parse(object.value(QStringLiteral("streamCapabilities")).toObject(),
                                                         activeSession.target >= 1000000);
  update.networkRevision = firstString(object, {"networkRevision", "network_revision"});
  const bool timesValid = serverTime.isValid() && expiresAt.isValid();
  const bool unchanged = (!timesValid || expiresAt == activeExpiresAt) &&
                         (update.networkRevision.isEmpty() || update.networkRevision == activeNetworkRevision) &&
                         !recovering;
  if (unchanged) {
    if (timesValid) {
      sessionDeadline.start(serverTime, expiresAt);
      if (sessionDeadline.hasExpired()) {
        finishActiveSession(step.sessionId, step.generation, tr("Tempo esgotado"), tr("Sua sessao terminou."));
        return;
      }
    }
    const qint32 retry = firstInt(object, {"retryAfterMs", "retry_after_ms"});
    rewatch(step, retry <= 0 ? kWatchAfterMs : qBound(1000, retry, 10000));
    return;
  }
  const QJsonObject authorization = object.value(QStringLiteral("tunnelAuthorization")).toObject();
  update.payload = firstString(authorization, {"payload"});
  update.signature = firstString(authorization, {"signature"});
  if (!networkPolicy.requiresTunnelRefresh()) {
    applyWatchUpdate(step, QString(), update);
    return;
  }
  if (update.payload.isEmpty() || update.signature.isEmpty()) {
    rewatch(step, kWatchAfterMs);
    return;
  }
  tunnelClient->refreshTunnel(update.payload, update.signature,
                              [this, step, update](const QString &error) { applyWatchUpdate(step, error, update); });
}

void ProductSessionClient::applyWatchUpdate(const WatchStep &step, const QString &error, const WatchUpdate &update) {
  if (isStale(step))
    return;
  // The new end replaces the running one only when it can start: a reply without a usable
  // server time must not wipe the deadline the session still has to end by.
  ProductSessionDeadline candidate = sessionDeadline;
  if (error.isEmpty() && candidate.start(update.serverTime, update.expiresAt)) {
    sessionDeadline = candidate;
    activeExpiresAt = update.expiresAt;
    if (!update.networkRevision.isEmpty())
      activeNetworkRevision = update.networkRevision;
    activeSession.expiresAt = update.expiresAt;
    activeSession.serverTime = update.serverTime;
    activeSession.remainingMilliseconds = sessionDeadline.remainingMilliseconds();
    activeSession.tunnelAuthorizationPayload = update.payload;
    activeSession.tunnelAuthorizationSignature = update.signature;
    activeSession.networkRevision = activeNetworkRevision;
    activeSession.streamCapabilities = update.capabilities;
    emit sessionDeadlineChanged(activeSession.remainingMilliseconds);
    if (recovering)
      emit sessionNetworkRecovered(activeSession);
    if (sessionDeadline.hasExpired()) {
      finishActiveSession(step.sessionId, step.generation, tr("Tempo esgotado"), tr("Sua sessao terminou."));
      return;
    }
    if (!recovering)
      rewatch(step, kWatchAfterMs);
    return;
  }
  if (recovering && recoveryDeadline.hasExpired()) {
    failNetworkRecovery(tr("Não foi possível reconectar agora. Volte ao portal para tentar novamente."));
    return;
  }
  if (recovering && error.isEmpty())
    return;
  rewatch(step, error.isEmpty() ? kWatchAfterMs : kWaitingMs);
}

void ProductSessionClient::confirmConnected() {
  reportConnectionEvent(QStringLiteral("CONNECTED"), QString());
  if (activeSessionId.isEmpty() || !statusUrl.isValid() || statusToken.isEmpty())
    return;
  const bool wasRecovering = recovering;
  recoveryAnnounced = resumeRecovery = false;
  recoveryDeadline.clear();
  recoveryPollSent = recovering = recoveryPollPending = false;
  recoveryAttempts = 0;
  if (wasRecovering)
    monitorActiveSession(statusUrl, statusToken, activeSessionId, requestGeneration, kWatchAfterMs);
  if (!connectedAcknowledged && !connectedInFlight)
    reportConnected(requestGeneration, 0);
}

void ProductSessionClient::reportConnected(quint64 generation, int delayMs) {
  later(delayMs, [this, generation] {
    if (generation != requestGeneration || activeSessionId.isEmpty() || connectedAcknowledged || connectedInFlight)
      return;
    QUrl url = statusUrl;
    QString path = url.path(QUrl::FullyDecoded);
    if (!path.endsWith(QLatin1Char('/')))
      path += QLatin1Char('/');
    url.setPath(path + QStringLiteral("connected"), QUrl::DecodedMode);
    url.setQuery(QString());
    connectedInFlight = true;
    QNetworkReply *reply = send("POST", apiRequest(url, statusToken, kAcceptJson), QByteArray());
    onFinished(reply, [this, generation](QNetworkReply *reply) {
      connectedInFlight = false;
      if (generation != requestGeneration || activeSessionId.isEmpty())
        return;
      const int status = httpStatus(reply);
      if (reply->error() == QNetworkReply::NoError && status < 400 && !network::replyBodyExceeded(reply))
        connectedAcknowledged = true;
      else if (status == 0 || status == 409 || status >= 500)
        reportConnected(generation, kConnectedRetryMs);
    });
  });
}

void ProductSessionClient::reportDisconnected() {
  if (!activeSession.demo || activeSessionId.isEmpty() || statusToken.isEmpty())
    return;
  QUrl url = withPathSuffix(statusUrl, QStringLiteral("/disconnected"));
  url.setQuery(QString());
  QNetworkReply *reply = send("POST", apiRequest(url, statusToken, kJsonBody, QNetworkRequest::ManualRedirectPolicy),
                              QByteArrayLiteral("{}"));
  onFinished(reply, [](QNetworkReply *) {});
}

void ProductSessionClient::clearActiveSession(bool keepTransferState) {
  activeSessionId.clear();
  statusUrl = QUrl();
  statusToken.clear();
  activeExpiresAt = QDateTime();
  activeNetworkRevision.clear();
  activeSession = ProductSessionInfo();
  recoveryDeadline.clear();
  recovering = recoveryPollPending = recoveryPollSent = false;
  recoveryAttempts = 0;
  if (!keepTransferState)
    transferState = 0;
  handoffUrl = QUrl();
  handoffDeadline.clear();
  handoffAccessGeneration = 0;
  handoffInFlight = connectedAcknowledged = connectedInFlight = false;
  sessionDeadline.clear();
}

void ProductSessionClient::afterTunnelDisconnect(const QString &sessionId, quint64 generation,
                                                 std::function<void()> done) {
  auto guarded = [this, generation, done = std::move(done)] {
    if (generation == requestGeneration)
      done();
  };
  if (networkPolicy.requiresWireGuardTunnel() && !sessionId.isEmpty())
    tunnelClient->disconnectTunnel(sessionId, [guarded](const QString &) { guarded(); });
  else
    QMetaObject::invokeMethod(this, guarded, Qt::QueuedConnection);
}

void ProductSessionClient::finishActiveSession(const QString &sessionId, quint64 generation, const QString &title,
                                               const QString &text) {
  if (generation != requestGeneration || sessionId != activeSessionId)
    return;
  clearActiveSession(false);
  ++watchGeneration;
  afterTunnelDisconnect(sessionId, ++requestGeneration, [this, title, text] { emit sessionEnded(title, text); });
}
