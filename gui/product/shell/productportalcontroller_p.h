// The portal controller's private state, shared by its source files. GUI thread only.
#pragma once

#include "productportalcontroller.h"
#include "productportalpolicy.h"
#include "productportaltimer.h"
#include "productportalwindowhost.h"

#include "platform/web_view.h"

#include <QLoggingCategory>
#include <QPointer>
#include <QUrl>
#include <QWindow>

#include <memory>

Q_DECLARE_LOGGING_CATEGORY(productPortalLog)

struct ProductPortalController::Impl {
  explicit Impl(ProductPortalController *owner, platform::WebRuntime *runtime, ProductTimeSource *time);

  // Set-up and teardown (productportalcontroller.cpp).
  void tearDownView();
  void resetState();
  void onEnvironmentCreated(quint64 forGeneration, bool ok, std::shared_ptr<platform::WebEnvironment> created);
  void onControllerCreated(quint64 forGeneration, bool ok, std::shared_ptr<platform::WebController> created);
  void applyLayout();
  void reposition();
  void refreshVisibility();
  void postLaunchCheck();
  void readyStep();

  // The view's events (productportalcontroller_navigation.cpp).
  platform::WebViewHandlers viewHandlers(quint64 forGeneration);
  // True cancels the navigation.
  bool onNavigationStarting(const platform::WebNavigationStart &start);
  void onNavigationCompleted(quint64 navigationId, bool success, int webErrorStatus);
  void onNewWindowRequested(const QUrl &target);
  void onSourceChanged();
  void onProcessFailed();
  // True keeps the key from the page.
  bool onAcceleratorKey(const platform::WebKeyEvent &event);
  void reloadPortalHome();
  void publishLaunchProgress();
  void injectUpdateBadge();
  void openSessionPanel(const QUrl &url);
  void leaveSessionPanel();
  void tipsPoll();
  bool sessionPanelUrl(const QUrl &candidate) const;
  QString userAgent(const QString &runtimeUserAgent) const;

  ProductPortalController *owner;
  QWindow *mainWindow = nullptr;
  // Not owned and may be null, so methods test it before use.
  ProductPortalBackend *backend = nullptr;
  bool portalWanted = true;
  bool visibilityRequested = true;
  // Set when a portal navigation completes and cleared when the next web navigation starts; the
  // chat tips and launch progress wait for it.
  bool pageLoaded = false;
  bool presentationReady = false;
  // Identifies the current view. Callbacks compare their captured copy with it and ignore events
  // or results of an earlier view.
  quint64 generation = 0;
  bool controllerVisible = false;
  bool focusWanted = false;
  ProductPortalNavigationPolicy navigationPolicy;
  ProductPortalWindowHost windowHost;
  QPointer<QWindow> supportOverlay;
  ProductPortalTimer initTimer;
  ProductPortalTimer navigationTimer;
  ProductPortalTimer readyTimer;
  ProductPortalTimer tipsTimer;
  bool tipsOpen = false;
  // Covers the gap between asking the page to open the tips and its answer, so a second request
  // cannot overlap the first.
  bool tipsRequestPending = false;
  platform::WebRuntime *runtime;
  bool loaderLoaded = false;
  bool comInitialized = false;
  std::shared_ptr<platform::WebEnvironment> environment;
  std::shared_ptr<platform::WebController> controller;
  // A raw pointer, unlike the shared environment and controller above; null means there is no view
  // to use.
  platform::WebView *view = nullptr;
  // Last web address that completed in the portal, never a panel's.
  QUrl lastPortalUrl;
  // Doubles as the mode switch: non-empty means the view belongs to a session panel, and the
  // navigation handlers then follow their panel branches.
  QUrl panelUrl;
  // True only after the panel's own page has completed.
  bool panelActive = false;
  // Follows the expanded item in the panel page's address.
  bool panelExpanded = false;
};

// The failure codes and their messages.
namespace product_portal {
QString failureMessage(const QString &code);
// The code of a failed portal navigation's web error status.
QString navigationFailureCode(int webErrorStatus);
}  // namespace product_portal
