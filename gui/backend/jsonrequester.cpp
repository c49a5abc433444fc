// Sending, timing out and answering the requests of a JsonRequester. GUI thread.
#include "jsonrequester.h"

#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

#include <atomic>

#include "network/replybodylimit.h"

namespace {

// Far past any answer of the account services; a longer body fails the request unread.
constexpr qint64 kMaxReplyBytes = 1 << 20;

// One value for the whole process, shared by all requesters. A request reads it once, when its
// timer starts, so a later change leaves requests already under way alone.
std::atomic<int> request_timeout_ms{JsonRequester::kDefaultTimeoutMs};

// What the reply's own error string would say, without the URL it names.
QString error_text(QNetworkReply *reply) {
  // Only numbers go into the text. A missing page, for example, gives "Network error 203, HTTP
  // status 404".
  QString text = QStringLiteral("Network error %1").arg(static_cast<int>(reply->error()));
  // The attribute is invalid when no HTTP response came, as with a refused connection; the text
  // then ends after the error number.
  QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  if (status.isValid()) text += QStringLiteral(", HTTP status %1").arg(status.toInt());
  return text;
}

}  // namespace

// The manager's finished signal serves all requests of this object, aborted ones included, so each
// of them ends in onRequestFinished.
JsonRequester::JsonRequester(QObject *parent) : QObject(parent), manager(new QNetworkAccessManager(this)) {
  connect(manager, &QNetworkAccessManager::finished, this, &JsonRequester::onRequestFinished);
}

void JsonRequester::setTimeoutMs(int ms) { request_timeout_ms = ms; }
int JsonRequester::timeoutMs() { return request_timeout_ms; }

void JsonRequester::makePostRequest(const QString &url, const QString &authHeader, QString contentType, QString body) {
  makeRequest(true, url, authHeader, std::move(contentType), std::move(body));
}

void JsonRequester::makeGetRequest(const QString &url, const QString &authHeader, QString contentType) {
  makeRequest(false, url, authHeader, std::move(contentType), QString());
}

// The body counts only for a POST; a GET drops it.
void JsonRequester::makeRequest(bool post, const QString &url, const QString &authHeader, QString contentType,
                                QString body) {
  QNetworkRequest request(QUrl(url, QUrl::TolerantMode));
  request.setRawHeader("Authorization", authHeader.toUtf8());
  request.setRawHeader("Content-Type", contentType.toUtf8());
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
  QNetworkReply *reply = post ? manager->post(request, body.toUtf8()) : manager->get(request);
  network::boundReplyBody(reply, kMaxReplyBytes);

  // The timer is a child of the reply and is deleted with it, so it can't fire for a reply that is
  // gone.
  auto *timer = new QTimer(reply);
  timer->setSingleShot(true);
  connect(timer, &QTimer::timeout, reply, [reply] {
    // A finished reply lives on until its deferred deletion, and the timer may still fire in that
    // gap.
    if (reply->isFinished()) return;
    // The mark must be set before abort(), which emits finished at once: onRequestFinished reads
    // it to tell a timeout from another cancelled request.
    reply->setProperty("timed_out", true);
    reply->abort();
  });
  timer->start(request_timeout_ms);
  // Keeps the caller's own URL text for the report; after a redirect the reply's URL may differ
  // from it.
  replies.insert(reply, url);
}

void JsonRequester::onRequestFinished(QNetworkReply *reply) {
  const QString url = replies.take(reply);
  QByteArray body;
  // The size check comes first, so an oversized body is reported as such whatever error the reply
  // holds.
  if (!network::readBoundedBody(reply, &body)) {
    emit requestError(url, QStringLiteral("Response too large"), QNetworkReply::ProtocolFailure);
  } else if (reply->error() != QNetworkReply::NoError) {
    const QString text =
        reply->property("timed_out").toBool() ? QStringLiteral("Request timed out") : error_text(reply);
    emit requestError(url, text, reply->error());
  } else {
    // A body that isn't valid JSON still arrives here, as a null document; receivers have to check
    // for that.
    emit requestFinished(url, QJsonDocument::fromJson(body));
  }
  // Deferred, because this runs inside a signal that the reply's completion caused.
  reply->deleteLater();
}

QString JsonRequester::generateBasicAuthHeader(QString id, QString secret) {
  // The id "a" with the secret "b" gives "Basic YTpi". The first colon separates the two, so an id
  // must not contain one.
  return QStringLiteral("Basic ") + QString::fromLatin1((id + ":" + secret).toUtf8().toBase64());
}

QString JsonRequester::generateBearerAuthHeader(QString token) { return QStringLiteral("Bearer %1").arg(token); }
