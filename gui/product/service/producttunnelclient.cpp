// Runs on the GUI thread, except the request task, which runs on the object's own pool
// thread and touches nothing of the object: it gets a copy of the request text and hands the
// reply back through its PoolResult.
#include "producttunnelclient.h"

#include <QByteArray>
#include <QFutureWatcher>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QRegularExpression>
#include <QThreadPool>

#include <memory>

#include "pool/poolhandover.h"
#include "vantro_transport.h"

namespace {

constexpr qsizetype kMaxReplyBytes = 32768;

const QString kInvalidReply = QStringLiteral("O transporte privado retornou uma resposta invalida.");
const QString kRequestFailed = QStringLiteral("Nao foi possivel preparar a rede privada.");
const QString kInvalidKey = QStringLiteral("Chave publica de rede invalida.");

QByteArray runRequest(const QByteArray &request) {
  char *reply = VantroLinuxRequest(request.constData());
  QByteArray copy = reply ? QByteArray(reply) : QByteArray();
  VantroLinuxFree(reply);
  return copy;
}

}  // namespace

ProductTunnelClient::ProductTunnelClient(QObject *parent) : QObject(parent), m_pool(new QThreadPool(this)) {
  m_pool->setMaxThreadCount(1);
}

ProductTunnelClient::~ProductTunnelClient() {
  // Replies that arrive while we wait must not reach their callbacks.
  for (QFutureWatcherBase *watcher : findChildren<QFutureWatcherBase *>(Qt::FindDirectChildrenOnly))
    watcher->disconnect(this);
  m_pool->waitForDone(-1);
  VantroLinuxShutdown();
}

void ProductTunnelClient::sendRequest(const QJsonObject &request, ReplyCallback callback) {
  const QByteArray text = QJsonDocument(request).toJson(QJsonDocument::Compact);
  const auto result = std::make_shared<PoolResult<QByteArray>>();
  auto *watcher = new QFutureWatcher<void>(this);
  connect(watcher, &QFutureWatcher<void>::finished, this, [watcher, result, callback = std::move(callback)]() {
    const QByteArray reply = result->take();
    watcher->deleteLater();
    QJsonParseError parseError{};
    const QJsonDocument document =
        reply.size() <= kMaxReplyBytes ? QJsonDocument::fromJson(reply, &parseError) : QJsonDocument();
    if (reply.size() > kMaxReplyBytes || parseError.error != QJsonParseError::NoError || !document.isObject()) {
      callback(QJsonObject(), kInvalidReply);
      return;
    }
    const QJsonObject object = document.object();
    if (object.value(QStringLiteral("success")) == QJsonValue(true)) {
      callback(object.value(QStringLiteral("result")).toObject(), QString());
      return;
    }
    const QJsonValue error = object.value(QStringLiteral("error"));
    callback(QJsonObject(), error.isString() ? error.toString() : kRequestFailed);
  });
  watcher->setFuture(RunOnPool(m_pool, [text, result] { result->put(runRequest(text)); }));
}

void ProductTunnelClient::prepareKey(KeyCallback callback) {
  sendRequest(QJsonObject{{QStringLiteral("command"), QStringLiteral("prepare-key")}},
              [callback = std::move(callback)](const QJsonObject &result, const QString &error) {
                if (!error.isNull()) {
                  callback(QString(), error);
                  return;
                }
                const QString key = result.value(QStringLiteral("publicKey")).toString();
                if (isValidWireGuardPublicKey(key))
                  callback(key, QString());
                else
                  callback(QString(), kInvalidKey);
              });
}

void ProductTunnelClient::sendAuthorization(const QString &command, const QString &payload,
                                            const QString &signature, ErrorCallback callback) {
  sendRequest(QJsonObject{{QStringLiteral("command"), command},
                          {QStringLiteral("authorizationPayload"), payload},
                          {QStringLiteral("authorizationSignature"), signature}},
              [callback = std::move(callback)](const QJsonObject &, const QString &error) { callback(error); });
}

void ProductTunnelClient::connectTunnel(const QString &authorizationPayload,
                                        const QString &authorizationSignature, ErrorCallback callback) {
  sendAuthorization(QStringLiteral("connect"), authorizationPayload, authorizationSignature, std::move(callback));
}

void ProductTunnelClient::refreshTunnel(const QString &authorizationPayload,
                                        const QString &authorizationSignature, ErrorCallback callback) {
  sendAuthorization(QStringLiteral("refresh"), authorizationPayload, authorizationSignature, std::move(callback));
}

void ProductTunnelClient::disconnectTunnel(const QString &sessionId, ErrorCallback callback) {
  sendRequest(QJsonObject{{QStringLiteral("command"), QStringLiteral("disconnect")},
                          {QStringLiteral("sessionId"), sessionId}},
              [callback = std::move(callback)](const QJsonObject &, const QString &error) { callback(error); });
}

bool ProductTunnelClient::isValidWireGuardPublicKey(const QString &key) {
  static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9+/]{43}=$"));
  if (!pattern.match(key).hasMatch())
    return false;
  const QByteArray text = key.toLatin1();
  const auto decoded = QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded || decoded.decoded.size() != 32)
    return false;
  return decoded.decoded.toBase64() == text;
}
