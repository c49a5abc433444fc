// The single-instance broker and the launch-link rule; GUI thread only.
#include "productinstancebroker.h"

#include "platform/instance_endpoint.h"
#include "product/service/productsessionrequest.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QRegularExpression>
#include <QThread>

#include <cerrno>
#include <unistd.h>

namespace {

constexpr int kConnectTimeoutMs = 1500;
constexpr int kWriteTimeoutMs = 1500;
constexpr qsizetype kMaxMessageBytes = 4096;
const char kPayloadProperty[] = "vantroPayload";
// While another process holds the ownership lock it is about to listen: how long a start keeps
// trying to reach it before giving up, and the pause between tries.
constexpr int kOwnerWaitMs = 3000;
constexpr int kOwnerRetryMs = 25;

const QRegularExpression &tokenPattern() {
  static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9_-]{20,200}$"));
  return pattern;
}

// True when the other end of a connected socket runs as this user.
bool peerIsCurrentUser(const QLocalSocket &socket) {
  uid_t uid = 0;
  if (platform::socket_peer_uid(static_cast<int>(socket.socketDescriptor()), &uid) != 0) return false;
  return uid == getuid();
}

}  // namespace

ProductInstanceBroker::ProductInstanceBroker(QObject *parent)
    : QObject(parent), m_server(new QLocalServer(this)) {
  m_server->setSocketOptions(QLocalServer::UserAccessOption);
  connect(m_server, &QLocalServer::newConnection, this, &ProductInstanceBroker::acceptConnection);
}

ProductInstanceBroker::~ProductInstanceBroker() {
  m_server->close();
  platform::instance_lock_release(m_ownerLock);
  delete m_lockFile;
}

QString ProductInstanceBroker::serverName() {
  QString session = QString::fromStdString(platform::login_session_id());
  if (session.isEmpty()) session = QStringLiteral("default");
  return QStringLiteral("MarleskGames.Vantro%1.%2").arg(QString(), session);
}

QString ProductInstanceBroker::serverPath() {
  std::string dir;
  if (platform::instance_socket_dir(&dir) != 0) return {};
  return QString::fromStdString(dir) + QLatin1Char('/') + serverName();
}

bool ProductInstanceBroker::isValidLaunchUrl(const QUrl &url) {
  if (!url.isValid()) return false;
  if (url.scheme().compare(QLatin1String("quorvel"), Qt::CaseInsensitive) != 0) return false;
  const QString host = url.host(QUrl::FullyDecoded);
  const bool demo = host.compare(QLatin1String("demo"), Qt::CaseInsensitive) == 0;
  if (!demo && host.compare(QLatin1String("iniciar"), Qt::CaseInsensitive) != 0) return false;
  const QString token = productLaunchToken(url);
  if (!tokenPattern().match(token).hasMatch()) return false;
  return !demo || token.size() == 43;
}

bool ProductInstanceBroker::forward(const QUrl &url) {
  if (!url.isEmpty() && !isValidLaunchUrl(url)) return false;
  const QString path = serverPath();
  if (path.isEmpty()) return false;
  QLocalSocket socket;
  socket.connectToServer(path, QIODevice::WriteOnly);
  if (!socket.waitForConnected(kConnectTimeoutMs)) return false;
  // A listener of another user (a folder others can write) never sees a byte.
  if (!peerIsCurrentUser(socket)) {
    socket.abort();
    return false;
  }
  QJsonObject message{{QStringLiteral("version"), 1}};
  if (url.isEmpty()) {
    message.insert(QStringLiteral("type"), QStringLiteral("focus"));
  } else {
    message.insert(QStringLiteral("type"), QStringLiteral("launch"));
    message.insert(QStringLiteral("url"), QString::fromUtf8(url.toEncoded(QUrl::FullyEncoded)));
  }
  const QByteArray bytes = QJsonDocument(message).toJson(QJsonDocument::Compact);
  if (socket.write(bytes) != bytes.size()) return false;
  if (!socket.waitForBytesWritten(kWriteTimeoutMs)) return false;
  socket.disconnectFromServer();
  return true;
}

bool ProductInstanceBroker::listen() {
  if (m_server->isListening()) return true;
  const QString path = serverPath();
  if (path.isEmpty()) return false;
  m_ownerBusy = false;
  if (m_ownerLock < 0) {
    const int rc = platform::instance_lock_acquire(path.toStdString(), &m_ownerLock);
    if (rc != 0) {
      m_ownerLock = -1;
      m_ownerBusy = rc == EWOULDBLOCK;
      return false;
    }
  }
  if (listenLocked(path)) return true;
  platform::instance_lock_release(m_ownerLock);
  m_ownerLock = -1;
  return false;
}

// With the ownership lock held, a socket file left on disk belongs to an instance that died.
bool ProductInstanceBroker::listenLocked(const QString &path) {
  if (m_server->listen(path)) return true;
  QLocalServer::removeServer(path);
  return m_server->listen(path);
}

int ProductInstanceBroker::startOrForward(const QUrl &url) {
  if (forward(url)) return Forwarded;
  if (listen()) return Listening;
  // Another process holds the lock: it is the instance, or about to listen as one.
  if (m_ownerBusy) {
    for (int waited = 0; waited < kOwnerWaitMs; waited += kOwnerRetryMs) {
      QThread::msleep(kOwnerRetryMs);
      if (forward(url)) return Forwarded;
      if (listen()) return Listening;
      if (!m_ownerBusy) break;
    }
  }
  return Unavailable;
}

void ProductInstanceBroker::acceptConnection() {
  while (QLocalSocket *socket = m_server->nextPendingConnection()) {
    socket->setParent(this);
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    if (!peerIsCurrentUser(*socket)) {
      socket->abort();
      socket->deleteLater();
      continue;
    }
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] { consumeMessage(socket); });
    // Bytes that arrived before the connection was taken do not raise readyRead again.
    if (socket->bytesAvailable() > 0) consumeMessage(socket);
  }
}

void ProductInstanceBroker::consumeMessage(QLocalSocket *socket) {
  if (!socket) return;
  QByteArray payload = socket->property(kPayloadProperty).toByteArray();
  payload.append(socket->readAll());
  if (payload.size() > kMaxMessageBytes) {
    socket->setProperty(kPayloadProperty, QVariant());
    socket->abort();
    return;
  }
  socket->setProperty(kPayloadProperty, payload);
  QJsonParseError error{};
  const QJsonDocument document = QJsonDocument::fromJson(payload, &error);
  if (error.error != QJsonParseError::NoError) return;  // incomplete: wait for more
  if (!document.isObject()) return;
  const QJsonObject message = document.object();
  if (message.value(QStringLiteral("version")).toInt() != 1) return;
  const QString type = message.value(QStringLiteral("type")).toString();
  if (type == QLatin1String("focus")) {
    emit activationRequested();
  } else if (type == QLatin1String("launch")) {
    const QUrl url(message.value(QStringLiteral("url")).toString(), QUrl::TolerantMode);
    if (isValidLaunchUrl(url)) emit launchRequested(url);
  }
  socket->disconnectFromServer();
}
