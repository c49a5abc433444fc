// The portal view's events: navigation start and completion, new windows, permissions,
// process failures, and the home reload; GUI thread only.
#include "productportalcontroller_p.h"

#include "productportalbackend.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

namespace {

const char kUserAgentTokens[] =
    " VantroDemo/1 VantroNativeChat/1 VantroNativeRead/1 VantroNativePortalUpdate/1";

bool isWebScheme(const QUrl &url) {
  const QString scheme = url.scheme().toLower();
  return scheme == QLatin1String("https") || scheme == QLatin1String("http");
}

}  // namespace

QString ProductPortalController::Impl::userAgent(const QString &runtimeUserAgent) const {
  return runtimeUserAgent + QStringLiteral(" VantroWindows/") + QCoreApplication::applicationVersion() +
         QLatin1String(kUserAgentTokens);
}

platform::WebViewHandlers ProductPortalController::Impl::viewHandlers(quint64 forGeneration) {
  QPointer<ProductPortalController> self = owner;
  auto current = [self, forGeneration] { return self && self->d->generation == forGeneration; };
  platform::WebViewHandlers handlers;
  handlers.navigationStarting = [self, current](const platform::WebNavigationStart &start) {
    return current() && self->d->onNavigationStarting(start);
  };
  handlers.navigationCompleted = [self, current](quint64 id, bool success, int status) {
    if (current()) self->d->onNavigationCompleted(id, success, status);
  };
  handlers.sourceChanged = [self, current] {
    if (current()) self->d->onSourceChanged();
  };
  handlers.newWindowRequested = [self, current](const QUrl &target) {
    if (current()) self->d->onNewWindowRequested(target);
  };
  // Every permission is refused, whatever the view.
  handlers.permissionRequested = [] { return false; };
  handlers.processFailed = [self, current] {
    if (current()) self->d->onProcessFailed();
  };
  return handlers;
}

bool ProductPortalController::Impl::onNavigationStarting(const platform::WebNavigationStart &start) {
  const QUrl &target = start.target;
  if (!panelUrl.isEmpty()) return false;  // the session panel's own rules come with the panel
  if (target.scheme().compare(QLatin1String("quorvel"), Qt::CaseInsensitive) == 0) {
    navigationPolicy.expectCancellation(start.id);
    const QUrl initiator = lastPortalUrl;
    QPointer<QObject> context = backend ? backend->object() : nullptr;
    ProductPortalBackend *receiver = backend;
    if (context) {
      QTimer::singleShot(0, context, [receiver, target, initiator] { receiver->handleProductLaunchUrl(target, initiator); });
    }
    return true;
  }
  if (isWebScheme(target)) {
    readyTimer.stop();
    pageLoaded = false;
    presentationReady = false;
    if (backend) backend->setProductPortalLoading();
    applyLayout();
    navigationTimer.start();
  }
  return false;
}

void ProductPortalController::Impl::onNavigationCompleted(quint64 navigationId, bool success, int webErrorStatus) {
  const ProductPortalNavigationOutcome outcome =
      navigationPolicy.complete(navigationId, success, webErrorStatus == platform::kWebErrorOperationCanceled);
  if (outcome == ProductPortalNavigationOutcome::ExpectedCancellation) {
    qCInfo(productPortalLog).noquote() << "[VantroPortal] stage=expected_navigation_cancelled";
    return;
  }
  if (!panelUrl.isEmpty()) return;
  if (outcome == ProductPortalNavigationOutcome::Failed) {
    const QString code = product_portal::navigationFailureCode(success ? 0 : webErrorStatus);
    owner->failPortal(product_portal::failureMessage(code), code);
    return;
  }
  QUrl source;
  if (view && view->source(&source) && isWebScheme(source)) lastPortalUrl = source;
  initTimer.stop();
  navigationTimer.stop();
  pageLoaded = true;
  if (view && backend && panelUrl.isEmpty()) injectUpdateBadge();
  presentationReady = false;
  applyLayout();
  focusWanted = false;
  readyTimer.start();
  qCInfo(productPortalLog).noquote() << "[VantroPortal] stage=presentation_warmup";
}

void ProductPortalController::Impl::onNewWindowRequested(const QUrl &target) {
  if (!panelUrl.isEmpty()) return;
  if (isProductPortalExternalCheckoutUrlAllowed(target)) {
    QTimer::singleShot(0, owner, [target] {
      if (!QDesktopServices::openUrl(target)) {
        qCWarning(productPortalLog).noquote() << "[VantroPortal] stage=external_checkout_open_failed";
      }
    });
  } else if (isWebScheme(target) && view) {
    view->navigate(target);
  }
}

void ProductPortalController::Impl::onSourceChanged() {}

void ProductPortalController::Impl::onProcessFailed() {
  owner->failPortal(product_portal::failureMessage(QStringLiteral("WEBVIEW_PROCESS_FAILED")),
                    QStringLiteral("WEBVIEW_PROCESS_FAILED"));
}

bool ProductPortalController::Impl::onAcceleratorKey(const platform::WebKeyEvent &) { return false; }

void ProductPortalController::Impl::reloadPortalHome() {
  if (!view || !backend) return;
  const QUrl home = backend->productPortalUrl();
  const bool started = lastPortalUrl == home ? view->reload() : view->navigate(home);
  if (started) {
    qCInfo(productPortalLog).noquote() << "[VantroPortal] stage=home_reload_started";
    return;
  }
  pageLoaded = false;
  applyLayout();
  focusWanted = false;
  qCWarning(productPortalLog).noquote() << "[VantroPortal] stage=post_launch_reset_failed";
  const QString code = QStringLiteral("PORTAL_RESET_FAILED");
  backend->setProductPortalFailure(product_portal::failureMessage(code), code);
}

void ProductPortalController::Impl::publishLaunchProgress() {}

void ProductPortalController::Impl::injectUpdateBadge() {}

void ProductPortalController::Impl::openSessionPanel(const QUrl &) {}

void ProductPortalController::Impl::leaveSessionPanel() {}

void ProductPortalController::Impl::tipsPoll() {}

void ProductPortalController::openDesktopTips(bool, const QString &) {}

void ProductPortalController::requestChat(const QJsonObject &, ChatCallback callback) {
  QTimer::singleShot(0, this, [callback] {
    if (callback) callback(QJsonObject());
  });
}

void ProductPortalController::runChatScript(const QString &, ChatCallback callback) {
  QTimer::singleShot(0, this, [callback] {
    if (callback) callback(QJsonObject());
  });
}
