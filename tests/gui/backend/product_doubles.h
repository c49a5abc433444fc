// Doubles of the service session client and the demo queue with the backend's view of them
// (the ports): each records the calls it receives in order; tests emit the signals.
#pragma once

#include <QStringList>

#include "productroad.h"
#include "productsessionport.h"

namespace backendtest {

class FakeSessionPort : public ProductSessionPort {
 public:
  using ProductSessionPort::ProductSessionPort;
  QStringList calls;
  QList<ProductSessionRequest> requests;
  QString active_id;
  std::atomic<qint64> frame_at{-1};
  std::function<QJsonObject()> provider;

  void requestSession(const ProductSessionRequest &request) override {
    calls << "requestSession";
    requests << request;
  }
  void confirmConnected() override { calls << "confirmConnected"; }
  void recoverActiveSession() override { calls << "recoverActiveSession"; }
  void reportDisconnected() override { calls << "reportDisconnected"; }
  void reportConnectionEvent(const QString &kind, const QString &reason) override {
    calls << "reportConnectionEvent " + kind + " " + reason;
  }
  void confirmTransferOut() override { calls << "confirmTransferOut"; }
  QString activeSessionId() const override { return active_id; }
  std::atomic<qint64> &videoFrameAtMs() override { return frame_at; }
  void setControllerProvider(std::function<QJsonObject()> p) override { provider = std::move(p); }
};

class FakeDemoPort : public ProductDemoPort {
 public:
  using ProductDemoPort::ProductDemoPort;
  QStringList binds;
  QUrl base;
  void bind(const QString &token) override { binds << token; }
};

// Factories that make the doubles and remember the last ones made, installed in a product
// road's seams before its first port.
struct ProductDoubles {
  FakeSessionPort *client = nullptr;
  FakeDemoPort *demo = nullptr;
  void install(ProductRoad::Seams &seams) {
    seams.session_port = [this](QObject *parent) { return client = new FakeSessionPort(parent); };
    seams.demo_port = [this](const QUrl &base, QObject *parent) {
      demo = new FakeDemoPort(parent);
      demo->base = base;
      return demo;
    };
  }
};

}  // namespace backendtest
