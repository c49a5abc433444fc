// Handing the active session to another device, and recovering it after the stream's
// network dropped. GUI thread.
#include <QJsonDocument>
#include <QNetworkReply>

#include "productsession_internal.h"
#include "productsessionclient.h"
#include "productsessionclient_internal.h"
#include "producttimesource.h"

using namespace product_session;

namespace {

constexpr int kHandoffRetryMs = 500;
constexpr int kInvalidHandoffWatchMs = 1000;
constexpr qint64 kRecoveryWindowMs = 60000;
constexpr qint64 kDemoWindowMs = 5000;
constexpr int kMaxRecoveryAttempts = 8;
constexpr int kAttemptDelaysMs[] = {3000, 5000, 8000};
const char kRecoveryFailedCode[] = "SESSION_NETWORK_RECOVERY_FAILED";

// The first member that gives a 64-bit integer (an integral number or a decimal text).
qint64 firstInt64(const QJsonObject &object, const QStringList &names) {
  for (const QString &name : names) {
    const QJsonValue value = object.value(name);
    if (value.isDouble())
      return value.toInteger(0);
    if (value.isString()) {
      bool ok = false;
      const qint64 parsed = value.toString().trimmed().toLongLong(&ok, 10);
      if (ok)
        return parsed;
    }
  }
  return 0;
}

}  // namespace

void ProductSessionClient::beginTransferOut(const QJsonObject &object, quint64 generation) {
  if (generation != requestGeneration || activeSessionId.isEmpty())
    return;
  const QUrl url(firstString(object, {"handoffUrl", "handoff_url"}), QUrl::TolerantMode);
  const QDateTime deadline = parseIsoDateTime(object, {"handoffDeadline", "handoff_deadline"});
  const QDateTime serverTime = parseIsoDateTime(object, {"serverTime", "server_time"});
  const qint64 accessGeneration = firstInt64(object, {"accessGeneration", "access_generation"});
  ProductSessionDeadline window = handoffDeadline;
  const bool valid = url.isValid() && !url.host().isEmpty() && isAllowedApiUrl(url) && sameOrigin(url, statusUrl) &&
                     serverTime.isValid() && deadline.isValid() && accessGeneration > 0 &&
                     window.start(serverTime, deadline);
  if (!valid) {
    monitorActiveSession(statusUrl, statusToken, activeSessionId, generation, kInvalidHandoffWatchMs);
    return;
  }
  if (transferState != 0)
    return;
  transferState = 1;
  handoffUrl = url;
  handoffAccessGeneration = accessGeneration;
  handoffDeadline = window;
  handoffInFlight = false;
  recovering = recoveryPollPending = recoveryPollSent = false;
  recoveryAttempts = 0;
  recoveryDeadline.clear();
  ++watchGeneration;
  emit sessionProgress(tr("Transferindo sessão para o outro dispositivo..."));
  emit sessionTransferOutRequested();
}

void ProductSessionClient::confirmTransferOut() {
  if (transferState == 1)
    transferState = 2;
  if (transferState != 2 || handoffInFlight)
    return;
  acknowledgeTransferOut(requestGeneration);
}

void ProductSessionClient::acknowledgeTransferOut(quint64 generation) {
  if (generation != requestGeneration || transferState != 2 || handoffInFlight || !handoffUrl.isValid())
    return;
  const QJsonObject body{{"accessGeneration", handoffAccessGeneration}};
  handoffInFlight = true;
  QNetworkReply *reply = send("POST", apiRequest(handoffUrl, statusToken, kAcceptJson | kJsonBody),
                              QJsonDocument(body).toJson(QJsonDocument::Compact));
  onFinished(reply, [this, generation](QNetworkReply *reply) {
    handoffInFlight = false;
    QByteArray data;
    const bool readable = replyBody(reply, &data);
    if (generation != requestGeneration || transferState != 2)
      return;
    const int status = httpStatus(reply);
    const ApiError error = responseError(data, QString());
    static const QStringList kDone{"SESSION_ACCESS_REPLACED", "SESSION_TRANSFER_HANDOFF_STALE",
                                   "SESSION_TRANSFER_HANDOFF_NOT_FOUND"};
    const bool accepted = readable && reply->error() == QNetworkReply::NoError && status < 400;
    if (accepted || (status == 409 && kDone.contains(error.code)) || handoffDeadline.hasExpired()) {
      transferState = 3;
      completeTransferOut(generation);
      return;
    }
    later(kHandoffRetryMs, [this, generation] { acknowledgeTransferOut(generation); });
  });
}

void ProductSessionClient::completeTransferOut(quint64 generation) {
  if (generation != requestGeneration || transferState != 3)
    return;
  const QString sessionId = activeSessionId;
  clearActiveSession(true);
  ++watchGeneration;
  afterTunnelDisconnect(sessionId, ++requestGeneration, [this] {
    transferState = 0;
    emit sessionTransferredOut();
  });
}

void ProductSessionClient::recoverActiveSession() {
  reportConnectionEvent(QStringLiteral("RECONNECTING"), QString());
  const QString failed = tr("Não foi possível reconectar agora. Volte ao portal para tentar novamente.");
  if (!activeSession.demo) {
    if (activeSessionId.isEmpty() || !statusUrl.isValid() || statusToken.isEmpty()) {
      emit sessionNetworkRecoveryFailed(QString::fromLatin1(kRecoveryFailedCode),
                                        tr("A sessão não possui dados para recuperar a conexão."));
      return;
    }
    if (transferState != 0)
      return;
    if (!recoveryDeadline.isValid())
      recoveryDeadline.startForDuration(kRecoveryWindowMs);
    if (recoveryDeadline.hasExpired()) {
      failNetworkRecovery(failed);
      return;
    }
    if (recoveryPollPending)
      return;
    scheduleRecoveryAttempt(true, true);
    return;
  }
  // A demo session first waits a short while for the console to be resumed.
  if (!resumeRecovery) {
    if (!recoveryAnnounced) {
      recoveryAnnounced = true;
      recoveryDeadline.startForDuration(kDemoWindowMs);
      emit sessionNetworkRecoveryStarted();
    }
    monitorActiveSession(statusUrl, statusToken, activeSessionId, requestGeneration, 0);
    return;
  }
  if (recoveryDeadline.hasExpired()) {
    failNetworkRecovery(failed);
    return;
  }
  if (recoveryPollPending)
    return;
  recoveryAnnounced = true;
  scheduleRecoveryAttempt(false, false);
}

void ProductSessionClient::scheduleRecoveryAttempt(bool announce, bool testDeadline) {
  recoveryPollSent = false;
  recovering = true;
  if (recoveryAttempts >= kMaxRecoveryAttempts) {
    failNetworkRecovery(tr("Não foi possível reconectar agora. Volte ao portal para tentar novamente."));
    return;
  }
  recoveryPollPending = true;
  const int delay = kAttemptDelaysMs[qMin(recoveryAttempts, 2)];
  ++recoveryAttempts;
  ++watchGeneration;
  const quint64 generation = requestGeneration;
  const QString sessionId = activeSessionId;
  later(delay, [this, generation, sessionId, testDeadline] {
    if (generation != requestGeneration || sessionId != activeSessionId || !recovering || !recoveryPollPending ||
        recoveryPollSent)
      return;
    recoveryPollPending = false;
    recoveryPollSent = true;
    if (testDeadline && recoveryDeadline.hasExpired()) {
      failNetworkRecovery(tr("Não foi possível reconectar agora. Volte ao portal para tentar novamente."));
      return;
    }
    monitorActiveSession(statusUrl, statusToken, activeSessionId, requestGeneration, 0);
  });
  if (announce && recoveryAttempts == 1)
    emit sessionNetworkRecoveryStarted();
}

void ProductSessionClient::failNetworkRecovery(const QString &text) {
  reportConnectionEvent(QStringLiteral("REMOTE_STREAM_ERROR"), QStringLiteral("REMOTE_STREAM_ERROR"));
  const QString sessionId = activeSessionId;
  clearActiveSession(false);
  ++watchGeneration;
  afterTunnelDisconnect(sessionId, ++requestGeneration, [this, text] {
    emit sessionNetworkRecoveryFailed(QString::fromLatin1(kRecoveryFailedCode), text);
  });
}
