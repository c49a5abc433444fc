// What the portal controller, the support chat and the shell use of the QML backend: the
// portal-state setters, the portal address, the launch state, the launch-link and update
// hand-overs, and the backend's signals. ProductPortalBackendFor adapts any object with the
// backend's names (the QML backend itself, or a test double). GUI thread only.
#pragma once

#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>

class ProductPortalBackend {
 public:
  // Receivers for the backend's signals, connected in this order.
  struct Events {
    std::function<void()> sessionChanged;
    std::function<void()> launchLoadingChanged;
    std::function<void()> launchStatusTextChanged;
    std::function<void()> updateAvailableChanged;
    std::function<void()> portalRequested;
    std::function<void(bool visible)> portalVisibilityRequested;
    std::function<void()> portalRetryRequested;
    std::function<void()> portalReloadRequested;
    std::function<void(const QUrl &url)> sessionPortalRequested;
  };

  virtual ~ProductPortalBackend() = default;
  // The backend object: sender of the signals and context of calls deferred to it.
  virtual QObject *object() const = 0;
  virtual void connectSignals(QObject *context, const Events &events) = 0;

  virtual void setProductPortalLoading() = 0;
  virtual void setProductPortalReady() = 0;
  virtual void setProductPortalFailure(const QString &message, const QString &code) = 0;
  virtual QUrl productPortalUrl() const = 0;
  virtual bool hasStreamSession() const = 0;
  virtual bool productLaunchLoading() const = 0;
  virtual QString productLaunchStatusText() const = 0;
  virtual bool productUpdateAvailable() const = 0;
  virtual bool handleProductLaunchUrl(const QUrl &url, const QUrl &initiator) = 0;
  virtual void requestProductUpdate() = 0;
};

template <class Backend>
class ProductPortalBackendFor final : public ProductPortalBackend {
 public:
  explicit ProductPortalBackendFor(Backend *backend) : backend(backend) {}

  QObject *object() const override { return backend; }
  void connectSignals(QObject *context, const Events &e) override {
    QObject::connect(backend, &Backend::sessionChanged, context, [f = e.sessionChanged] { call(f); });
    QObject::connect(backend, &Backend::productLaunchLoadingChanged, context, [f = e.launchLoadingChanged] { call(f); });
    QObject::connect(backend, &Backend::productLaunchStatusTextChanged, context,
                     [f = e.launchStatusTextChanged] { call(f); });
    QObject::connect(backend, &Backend::productUpdateAvailableChanged, context,
                     [f = e.updateAvailableChanged] { call(f); });
    QObject::connect(backend, &Backend::productPortalRequested, context, [f = e.portalRequested] { call(f); });
    QObject::connect(backend, &Backend::productPortalVisibilityRequested, context,
                     [f = e.portalVisibilityRequested](bool visible) {
                       if (f) f(visible);
                     });
    QObject::connect(backend, &Backend::productPortalRetryRequested, context, [f = e.portalRetryRequested] { call(f); });
    QObject::connect(backend, &Backend::productPortalReloadRequested, context,
                     [f = e.portalReloadRequested] { call(f); });
    QObject::connect(backend, &Backend::productSessionPortalRequested, context,
                     [f = e.sessionPortalRequested](const QUrl &url) {
                       if (f) f(url);
                     });
  }

  void setProductPortalLoading() override { backend->setProductPortalLoading(); }
  void setProductPortalReady() override { backend->setProductPortalReady(); }
  void setProductPortalFailure(const QString &message, const QString &code) override {
    backend->setProductPortalFailure(message, code);
  }
  QUrl productPortalUrl() const override { return backend->productPortalUrl(); }
  bool hasStreamSession() const override { return backend->qmlSession() != nullptr; }
  bool productLaunchLoading() const override { return backend->productLaunchLoading(); }
  QString productLaunchStatusText() const override { return backend->productLaunchStatusText(); }
  bool productUpdateAvailable() const override { return backend->product_update_available; }
  bool handleProductLaunchUrl(const QUrl &url, const QUrl &initiator) override {
    return backend->handleProductLaunchUrl(url, initiator);
  }
  void requestProductUpdate() override { backend->requestProductUpdate(); }

 private:
  static void call(const std::function<void()> &f) {
    if (f) f();
  }
  Backend *backend;
};
