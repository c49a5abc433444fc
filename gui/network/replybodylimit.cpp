// The reply body bound; see network/replybodylimit.h. The reply's thread.
#include "network/replybodylimit.h"

#include <QNetworkReply>
#include <QVariant>

namespace network {
namespace {

const char kLimitProperty[] = "body_limit";
const char kExceededProperty[] = "body_exceeded";

qint64 limitOf(const QNetworkReply *reply) { return reply->property(kLimitProperty).toLongLong(); }

void markExceeded(QNetworkReply *reply) { reply->setProperty(kExceededProperty, true); }

}  // namespace

void boundReplyBody(QNetworkReply *reply, qint64 maxBytes) {
  reply->setProperty(kLimitProperty, maxBytes);
  // One byte past the bound tells a body that goes past it from one that just fits; with a full
  // buffer Qt stops reading from the connection.
  reply->setReadBufferSize(maxBytes + 1);
  QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, maxBytes] {
    if (replyBodyExceeded(reply) || reply->bytesAvailable() <= maxBytes) return;
    markExceeded(reply);
    if (!reply->isFinished()) reply->abort();
  });
}

bool replyBodyExceeded(const QNetworkReply *reply) { return reply->property(kExceededProperty).toBool(); }

bool readBoundedBody(QNetworkReply *reply, QByteArray *body) {
  body->clear();
  if (replyBodyExceeded(reply)) return false;
  if (!reply->isOpen()) return true;
  const qint64 limit = limitOf(reply);
  *body = reply->read(limit + 1);
  if (body->size() <= limit) return true;
  markExceeded(reply);
  body->clear();
  return false;
}

}  // namespace network
