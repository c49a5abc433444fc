/*
 * Adapts the real session client and the real demo queue to the abstract ports that the backend
 * works with. Calls go straight down to the wrapped object, and its signals come back up through
 * signal-to-signal connections made in the constructors, so the adapters keep no state besides a
 * pointer. Each wrapped object is a child of its port and is deleted with it. The two static
 * create functions are the way to these classes, which stay private to the anonymous namespace.
 */
#include "productsessionport.h"

#include "product/shell/productdemoqueue.h"
#include "product/service/productsessionclient.h"

namespace {

// The real session client behind the port; its signals are forwarded one to one.
class RealSessionPort final : public ProductSessionPort {
 public:
  // The connections are complete before the constructor returns, so the caller can't start a
  // request whose answer goes unforwarded. A signal added to the port needs its own line here, or
  // it stays silent.
  explicit RealSessionPort(QObject *parent) : ProductSessionPort(parent), client(new ProductSessionClient(this)) {
    connect(client, &ProductSessionClient::sessionReady, this, &ProductSessionPort::sessionReady);
    connect(client, &ProductSessionClient::sessionProgress, this, &ProductSessionPort::sessionProgress);
    connect(client, &ProductSessionClient::sessionFailed, this, &ProductSessionPort::sessionFailed);
    connect(client, &ProductSessionClient::sessionEnded, this, &ProductSessionPort::sessionEnded);
    connect(client, &ProductSessionClient::sessionDeadlineChanged, this, &ProductSessionPort::sessionDeadlineChanged);
    connect(client, &ProductSessionClient::sessionNetworkRecoveryStarted, this,
            &ProductSessionPort::sessionNetworkRecoveryStarted);
    connect(client, &ProductSessionClient::sessionNetworkRecovered, this, &ProductSessionPort::sessionNetworkRecovered);
    connect(client, &ProductSessionClient::sessionNetworkRecoveryFailed, this,
            &ProductSessionPort::sessionNetworkRecoveryFailed);
    connect(client, &ProductSessionClient::sessionTransferOutRequested, this,
            &ProductSessionPort::sessionTransferOutRequested);
    connect(client, &ProductSessionClient::sessionTransferredOut, this, &ProductSessionPort::sessionTransferredOut);
  }
  void requestSession(const ProductSessionRequest &request) override { client->requestSession(request); }
  void confirmConnected() override { client->confirmConnected(); }
  void recoverActiveSession() override { client->recoverActiveSession(); }
  void reportDisconnected() override { client->reportDisconnected(); }
  void reportConnectionEvent(const QString &kind, const QString &reason_code) override {
    client->reportConnectionEvent(kind, reason_code);
  }
  void confirmTransferOut() override { client->confirmTransferOut(); }
  // The names differ on the two sides: the port's active session id is the client's service
  // session id.
  QString activeSessionId() const override { return client->activeServiceSessionId(); }
  // Hands out the client's own atomic, not a copy. The reference is valid only as long as this
  // port lives, and another thread may store through it without a lock.
  std::atomic<qint64> &videoFrameAtMs() override { return client->videoFrameAtMs(); }
  // Replaces any provider set earlier. Whatever the function captures must outlive its use by the
  // client.
  void setControllerProvider(std::function<QJsonObject()> provider) override {
    client->controllerProvider = std::move(provider);
  }

 private:
  ProductSessionClient *client;
};

// The same pattern for the demo queue: the base address is fixed at construction, and four signals
// are passed on.
class RealDemoPort final : public ProductDemoPort {
 public:
  RealDemoPort(const QUrl &base, QObject *parent) : ProductDemoPort(parent), queue(new ProductDemoQueue(base, this)) {
    connect(queue, &ProductDemoQueue::activateRequested, this, &ProductDemoPort::activateRequested);
    connect(queue, &ProductDemoQueue::called, this, &ProductDemoPort::called);
    connect(queue, &ProductDemoQueue::interrupted, this, &ProductDemoPort::interrupted);
    connect(queue, &ProductDemoQueue::failed, this, &ProductDemoPort::failed);
  }
  void bind(const QString &demo_token) override { queue->bind(demo_token); }

 private:
  ProductDemoQueue *queue;
};

}  // namespace

// The caller gets a plain pointer, but the parent owns the port; with a null parent the caller has
// to delete it.
ProductSessionPort *ProductSessionPort::create(QObject *parent) { return new RealSessionPort(parent); }

ProductDemoPort *ProductDemoPort::create(const QUrl &service_base, QObject *parent) {
  return new RealDemoPort(service_base, parent);
}

QUrl ProductDemoPort::serviceBase() { return QUrl(ProductSessionClient::configuredEndpoint()); }
