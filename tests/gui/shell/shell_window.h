// The main window as the shell sees it (grabs, renderer back end, menu and mapping requests), and
// the test's hands on the backend's portal state and signals.
#pragma once

#include <QObject>
#include <QString>

#include "qmlbackend.h"

class ShellWindow : public QObject {
  Q_OBJECT
  Q_PROPERTY(int runtimeRendererBackend MEMBER runtime_renderer_backend NOTIFY changed)
  Q_PROPERTY(bool hasVideo MEMBER has_video NOTIFY hasVideoChanged)
  Q_PROPERTY(bool keepVideo MEMBER keep_video NOTIFY changed)
  Q_PROPERTY(int grabCount READ grabCount NOTIFY changed)
 public:
  // QML reads and writes these fields through the MEMBER properties, and a QML write that changes
  // a value emits the property's signal. C++ code that sets a field directly emits nothing.
  int runtime_renderer_backend = 0;
  bool has_video = false;
  bool keep_video = false;
  int grab_count = 0;
  int unpaired_releases = 0;
  int grabCount() const { return grab_count; }
  Q_INVOKABLE void grabInput() {
    grab_count++;
    emit changed();
  }
  Q_INVOKABLE void releaseInput() {
    // The real window never goes below zero either; the tests look for unpaired releases.
    if (grab_count == 0)
      unpaired_releases++;
    // The test for zero comes before this step, since the last paired release also ends at 0. Two
    // grabs and three releases take the count through 2, 1, 0, 0 and leave one unpaired release.
    grab_count = grab_count > 0 ? grab_count - 1 : 0;
    emit changed();
  }
 public slots:
  void updatePlacebo() {}
  void updateVSync() {}
 signals:
  void changed();
  void hasVideoChanged();
  void menuRequested();
  void keyboardMappingRequested();
};

class ShellHarness : public QObject {
  Q_OBJECT
 public:
  ShellHarness(QmlBackend *backend, ShellWindow *window) : backend_(backend), window_(window) {
    // Passing this as the context ends the connection with the harness, so the lambda cannot write
    // to members of a destroyed object.
    connect(backend_, &QmlBackend::productPortalVisibilityRequested, this, [this](bool visible) {
      last_portal_visible_ = visible;
      // The count shows a request that repeats the last value, or a first request for false, which
      // the flag alone would not.
      portal_requests_++;
    });
  }
  Q_INVOKABLE void portalLoading() { backend_->setProductPortalLoading(); }
  Q_INVOKABLE void portalReady() { backend_->setProductPortalReady(); }
  Q_INVOKABLE void portalFailure(const QString &message, const QString &code) {
    backend_->setProductPortalFailure(message, code);
  }
  Q_INVOKABLE void launchLoading(bool on) { backend_->setProductLaunchLoading(on); }
  // Emits the backend's own signal directly, so the interface reacts as to a real error without a
  // session having failed.
  Q_INVOKABLE void sessionError(const QString &title, const QString &text) { emit backend_->sessionError(title, text); }
  Q_INVOKABLE void error(const QString &title, const QString &text) { emit backend_->error(title, text); }
  Q_INVOKABLE void menuRequested() { emit window_->menuRequested(); }
  Q_INVOKABLE int grabCount() const { return window_->grab_count; }
  Q_INVOKABLE int unpairedReleases() const { return window_->unpaired_releases; }
  Q_INVOKABLE void setRendererBackend(int backend) { window_->runtime_renderer_backend = backend; }
  Q_INVOKABLE bool lastPortalVisible() const { return last_portal_visible_; }
  Q_INVOKABLE int portalRequests() const { return portal_requests_; }

 private:
  // Both pointers are borrowed and must outlive the harness's calls.
  QmlBackend *backend_;
  ShellWindow *window_;
  bool last_portal_visible_ = false;
  int portal_requests_ = 0;
};
