// The test's hands on the backend's portal state and signals, and on the window double under it.
#pragma once

#include <QObject>
#include <QString>

#include <memory>

#include "controllermanager.h"

#include "qmlbackend.h"
#include "virtual_pad.h"
#include "window_double.h"

class ShellHarness : public QObject {
  Q_OBJECT
 public:
  ShellHarness(QmlBackend *backend, WindowDouble *window) : backend_(backend), window_(window) {
    connect(backend_, &QmlBackend::productPortalVisibilityRequested, this, [this](bool visible) {
      last_portal_visible_ = visible;
      portal_requests_++;
    });
  }
  Q_INVOKABLE void portalLoading() { backend_->setProductPortalLoading(); }
  Q_INVOKABLE void portalReady() { backend_->setProductPortalReady(); }
  Q_INVOKABLE void portalFailure(const QString &message, const QString &code) {
    backend_->setProductPortalFailure(message, code);
  }
  Q_INVOKABLE void launchLoading(bool on) { backend_->setProductLaunchLoading(on); }
  Q_INVOKABLE void sessionError(const QString &title, const QString &text) { emit backend_->sessionError(title, text); }
  Q_INVOKABLE void error(const QString &title, const QString &text) { emit backend_->error(title, text); }
  Q_INVOKABLE void menuRequested() { emit window_->menuRequested(); }
  Q_INVOKABLE int grabCount() const { return window_->grab_count; }
  Q_INVOKABLE int unpairedReleases() const { return window_->unpaired_releases; }
  Q_INVOKABLE void setRendererBackend(int backend) { window_->runtime_renderer_backend = backend; }
  Q_INVOKABLE bool lastPortalVisible() const { return last_portal_visible_; }
  Q_INVOKABLE int portalRequests() const { return portal_requests_; }
  // An SDL virtual pad of that model through the real controller manager (false: SDL has no
  // game controllers here); unplugPad takes it away again.
  Q_INVOKABLE bool plugPad(int vendor, int product) {
    ControllerManager *manager = ControllerManager::GetInstance();
    if (!manager->IsInitialised()) return false;
    pad_ = std::make_unique<padtest::VirtualPad>(uint16_t(vendor), uint16_t(product));
    manager->HandleEvents();
    return pad_->index >= 0;
  }
  Q_INVOKABLE void unplugPad() {
    pad_.reset();
    ControllerManager::GetInstance()->HandleEvents();
  }

 private:
  QmlBackend *backend_;
  WindowDouble *window_;
  bool last_portal_visible_ = false;
  int portal_requests_ = 0;
  std::unique_ptr<padtest::VirtualPad> pad_;
};
