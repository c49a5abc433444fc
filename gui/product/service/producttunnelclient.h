// The Qt side of the tunnel library: turns key, connect, refresh and disconnect calls into
// JSON control requests, runs each on a private one-thread pool so the GUI thread never
// blocks, and hands the outcome back to a callback on the thread that owns the object.
// Destroying the object waits for the request in flight, then shuts the tunnel down;
// callbacks still pending are never called.
#pragma once

#include <QJsonObject>
#include <QObject>
#include <QString>

#include <functional>

class QThreadPool;

class ProductTunnelClient : public QObject {
  Q_OBJECT

 public:
  using KeyCallback = std::function<void(const QString &publicKey, const QString &error)>;
  using ErrorCallback = std::function<void(const QString &error)>;
  using ReplyCallback = std::function<void(const QJsonObject &result, const QString &error)>;

  explicit ProductTunnelClient(QObject *parent = nullptr);
  ~ProductTunnelClient() override;

  void prepareKey(KeyCallback callback);
  void connectTunnel(const QString &authorizationPayload, const QString &authorizationSignature,
                     ErrorCallback callback);
  void refreshTunnel(const QString &authorizationPayload, const QString &authorizationSignature,
                     ErrorCallback callback);
  void disconnectTunnel(const QString &sessionId, ErrorCallback callback);
  void sendRequest(const QJsonObject &request, ReplyCallback callback);

  static bool isValidWireGuardPublicKey(const QString &key);

 private:
  void sendAuthorization(const QString &command, const QString &payload, const QString &signature,
                         ErrorCallback callback);

  QThreadPool *m_pool;
};
