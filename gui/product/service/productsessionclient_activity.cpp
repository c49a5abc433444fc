// Activity events of the active session: one small JSON report per occurrence, a heartbeat
// while nothing else is said, and the closing report at quit. Fire-and-forget; GUI thread.
#include <QCoreApplication>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QPointer>
#include <QTimer>

#include "productsessionclient.h"
#include "productsessionclient_internal.h"
#include "producttimesource.h"

using namespace product_session;

namespace {

constexpr qint64 kHeartbeatAfterMs = 15000;

// The event as compact JSON with its members in the service's documented order (QJsonObject
// itself writes them sorted by name).
QByteArray eventText(const QJsonObject &body) {
  static const char *const kOrder[] = {"eventId", "runId", "sequence", "kind", "videoAgeMs", "reasonCode",
                                       "controller"};
  QByteArray text = "{";
  for (const char *name : kOrder) {
    const QJsonValue value = body.value(QLatin1String(name));
    if (value.isUndefined())
      continue;
    if (text.size() > 1)
      text += ',';
    // A one-element array writes the value in Qt's own compact form; its brackets are dropped.
    const QByteArray wrapped = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    text += '"' + QByteArray(name) + "\":" + wrapped.mid(1, wrapped.size() - 2);
  }
  return text + '}';
}

}  // namespace

void ProductSessionClient::reportConnectionEvent(const QString &kind, const QString &reasonCode) {
  sendConnectionEvent(kind, reasonCode);
}

QNetworkReply *ProductSessionClient::sendConnectionEvent(const QString &kind, const QString &reasonCode) {
  if (activeSessionId.isEmpty() || statusToken.isEmpty() || statusUrl.isEmpty())
    return nullptr;
  const bool heartbeat = kind == QLatin1String("HEARTBEAT");
  if (heartbeat && eventInFlight)
    return nullptr;
  QJsonObject body = activity.event(kind, reasonCode, timeSource->steadyMilliseconds());
  if (body.isEmpty())
    return nullptr;
  if (controllerProvider) {
    const QJsonObject controller = controllerProvider();
    if (!controller.isEmpty())
      body.insert(QStringLiteral("controller"), controller);
  }
  if (heartbeat)
    eventInFlight = true;
  return postActivity(body, heartbeat);
}

QNetworkReply *ProductSessionClient::postActivity(const QJsonObject &body, bool heartbeat) {
  QNetworkRequest request = apiRequest(withPathSuffix(statusUrl, QStringLiteral("/activity")), statusToken,
                                       kJsonBody, QNetworkRequest::ManualRedirectPolicy);
  // Qt's own transfer time-out: an event is never held up by the session's clocks.
  request.setTransferTimeout(activityTimeoutMs);
  QNetworkReply *reply = send("POST", request, eventText(body), 0);
  onFinished(reply, [this, body, heartbeat](QNetworkReply *reply) {
    QByteArray data;
    const bool resend = body.contains(QStringLiteral("controller")) && httpStatus(reply) == 400 &&
                        replyBody(reply, &data) &&
                        QJsonDocument::fromJson(data).object().value(QStringLiteral("code")).toString() ==
                            QLatin1String("ACTIVITY_INVALID");
    if (resend && !statusUrl.isEmpty() && !statusToken.isEmpty()) {
      QJsonObject again = body;
      again.remove(QStringLiteral("controller"));
      postActivity(again, heartbeat);
      return;
    }
    if (heartbeat)
      eventInFlight = false;
  });
  return reply;
}

void ProductSessionClient::sendPeriodicEvent() {
  if (activity.runId.isEmpty() || activity.stopped)
    return;
  if (!activity.videoStartedReported && activity.videoFrameAtMs.load() >= 0)
    reportConnectionEvent(QStringLiteral("VIDEO_STARTED"), QString());
  else if (timeSource->steadyMilliseconds() - activity.lastEventAtMs >= kHeartbeatAfterMs)
    reportConnectionEvent(QStringLiteral("HEARTBEAT"), QString());
}

void ProductSessionClient::tick() {
  if (!activeSessionId.isEmpty() && !sessionDeadline.hasExpired())
    sendPeriodicEvent();
}

void ProductSessionClient::reportClosing() {
  // A request left to the event loop would never leave the process once the loop has ended,
  // so the closing report waits for its answer, at most its own transfer time.
  QPointer<QNetworkReply> reply = sendConnectionEvent(QStringLiteral("APP_CLOSING"), QStringLiteral("APP_CLOSING"));
  if (!reply)
    return;
  QEventLoop loop;
  connect(reply.data(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
  QTimer::singleShot(activityTimeoutMs, &loop, &QEventLoop::quit);
  if (!reply->isFinished())
    loop.exec();
}
