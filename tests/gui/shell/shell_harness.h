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
  // An SDL virtual pad of that model through the real controller manager, in place of any
  // earlier one (false: SDL has no game controllers here); unplugPad takes it away again.
  Q_INVOKABLE bool plugPad(int vendor, int product) {
    if (!ControllerManager::GetInstance()->IsInitialised()) return false;
    pad_.reset();
    pad_ = std::make_unique<padtest::VirtualPad>(uint16_t(vendor), uint16_t(product));
    pollPads();
    return pad_->index >= 0;
  }
  Q_INVOKABLE void unplugPad() {
    pad_.reset();
    pollPads();
  }
  // Lets the controller manager see the pads' arrivals, departures and inputs.
  Q_INVOKABLE void pollPads() {
    ControllerManager *manager = ControllerManager::GetInstance();
    manager->SetAllowJoystickBackgroundEvents(true);
    for (int i = 0; i < 3; ++i) manager->HandleEvents();
  }
  // The plugged pad, or null.
  padtest::VirtualPad *pad() const { return pad_.get(); }

 private:
  QmlBackend *backend_;
  WindowDouble *window_;
  bool last_portal_visible_ = false;
  int portal_requests_ = 0;
  std::unique_ptr<padtest::VirtualPad> pad_;
};
