// The portal view's events: navigation start and completion, new windows, permissions,
// process failures, and the home reload; GUI thread only.
#include "productportalcontroller_p.h"

#include "productportalbackend.h"
#include "productportalkeys.h"
#include "productportalupdatescript.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

namespace {

// The leading space keeps these tokens apart from the version number that userAgent() puts right
// before them.
const char kUserAgentTokens[] =
    " VantroDemo/1 VantroNativeChat/1 VantroNativeRead/1 VantroNativePortalUpdate/1";

bool isWebScheme(const QUrl &url) {
  const QString scheme = url.scheme().toLower();
  return scheme == QLatin1String("https") || scheme == QLatin1String("http");
}

// The page's own kinds of document besides web pages: blank pages, data and blob documents.
bool isPageDocumentScheme(const QUrl &url) {
  const QString scheme = url.scheme().toLower();
  return scheme == QLatin1String("about") || scheme == QLatin1String("data") || scheme == QLatin1String("blob");
}

}  // namespace

// The runtime's own string stays in front and the product tokens are appended. With application
// version 2.3.0 the result is the runtime string, then " VantroWindows/2.3.0", then "
// VantroDemo/1" and the remaining tokens.
QString ProductPortalController::Impl::userAgent(const QString &runtimeUserAgent) const {
  return runtimeUserAgent + QStringLiteral(" VantroWindows/") + QCoreApplication::applicationVersion() +
         QLatin1String(kUserAgentTokens);
}

// Each handler holds a guarded pointer and the generation by value, so a late event from a
// replaced view, or one arriving after the controller is gone, does nothing. Capturing a bare this
// would break that second case.
platform::WebViewHandlers ProductPortalController::Impl::viewHandlers(quint64 forGeneration) {
  QPointer<ProductPortalController> self = owner;
  auto current = [self, forGeneration] { return self && self->d->generation == forGeneration; };
  platform::WebViewHandlers handlers;
  // True cancels the navigation. For a stale view the && yields false, so its navigation is left
  // alone and no state of the current view changes.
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

// Returns true to cancel and false to let the load go on. The order of checks matters: frames
// first, then the session panel, then the update link, the launch scheme, web pages and page
// documents. Each main-frame cancellation is first registered under its id, so that
// onNavigationCompleted() can tell it from a real failure.
bool ProductPortalController::Impl::onNavigationStarting(const platform::WebNavigationStart &start) {
  const QUrl &target = start.target;
  // A frame inside the page loads web and page documents only; anything else would reach the
  // desktop's handlers, a launch link among them past the initiator check. A frame's load
  // never changes the portal's state.
  if (!start.mainFrame) return !isWebScheme(target) && !isPageDocumentScheme(target);
  // While a panel is open the view may load only that panel's address. Any other main-frame
  // target, even a portal page, is cancelled and closes the panel instead; the close is queued so
  // that this handler returns its answer before another navigation begins.
  if (!panelUrl.isEmpty()) {
    if (sessionPanelUrl(target)) return false;
    navigationPolicy.expectCancellation(start.id);
    QPointer<ProductPortalController> self = owner;
    QTimer::singleShot(0, owner, [self] {
      if (self) self->d->leaveSessionPanel();
    });
    return true;
  }
  const QUrl portal = backend ? backend->productPortalUrl() : QUrl();
  // The update address acts as a command and is never loaded: an exact match without query or
  // fragment is cancelled whether or not the request below is made.
  if (IsProductUpdatePortalDocument(target, portal) && !target.hasQuery() && !target.hasFragment() &&
      target.path(QUrl::FullyDecoded) == QLatin1String("/vantro/atualizar")) {
    navigationPolicy.expectCancellation(start.id);
    QUrl current;
    const bool fromUpdateDocument = view && view->source(&current) && IsProductUpdatePortalDocument(current, portal);
    // The update request goes out only for a user's own click, not a redirect, on a loaded and
    // wanted portal whose current document is itself an update document. A script or a foreign
    // page reaching the same address gets just the cancellation.
    if (start.userInitiated && !start.redirect && pageLoaded && portalWanted && fromUpdateDocument && backend) {
      ProductPortalBackend *receiver = backend;
      // The backend's object is the timer's context, so the queued call is dropped if that object
      // is destroyed first; this is what makes the raw receiver pointer usable here.
      QTimer::singleShot(0, backend->object(), [receiver] { receiver->requestProductUpdate(); });
    }
    return true;
  }
  const QString scheme = target.scheme().toLower();
  if (scheme == QLatin1String("quorvel")) {
    navigationPolicy.expectCancellation(start.id);
    if (backend) {
      ProductPortalBackend *receiver = backend;
      // Copied now, because lastPortalUrl may have changed by the time the queued call runs. It is
      // the last web page that finished loading in the portal, and the backend gets it as the page
      // that launched the link.
      const QUrl initiator = lastPortalUrl;
      QTimer::singleShot(0, backend->object(),
                         [receiver, target, initiator] { receiver->handleProductLaunchUrl(target, initiator); });
    }
    return true;
  }
  if (isWebScheme(target)) {
    // A new page makes the old one's readiness void. The warm-up timer stops first, so a warm-up
    // begun for the previous page does not carry on into this load, and the navigation timer
    // starts to cover the new one.
    readyTimer.stop();
    pageLoaded = false;
    presentationReady = false;
    if (backend) backend->setProductPortalLoading();
    applyLayout();
    navigationTimer.start();
    return false;
  }
  // The engine hands unknown schemes to the desktop's handlers: only the page's own kinds of
  // document proceed; anything else could start a local program.
  if (isPageDocumentScheme(target)) return false;
  navigationPolicy.expectCancellation(start.id);
  return true;
}

// The policy is asked first, before any state is touched, because a cancelled navigation also
// arrives here as unsuccessful. Without that early return, each launch link or update click would
// end in failPortal().
void ProductPortalController::Impl::onNavigationCompleted(quint64 navigationId, bool success, int webErrorStatus) {
  const ProductPortalNavigationOutcome outcome =
      navigationPolicy.complete(navigationId, success, webErrorStatus == platform::kWebErrorOperationCanceled);
  if (outcome == ProductPortalNavigationOutcome::ExpectedCancellation) {
    qCInfo(productPortalLog).noquote() << "[VantroPortal] stage=expected_navigation_cancelled";
    return;
  }
  // Panel loads leave pageLoaded, lastPortalUrl and the timers untouched. A failed one returns to
  // the portal home rather than reporting a portal failure.
  if (!panelUrl.isEmpty()) {
    if (outcome == ProductPortalNavigationOutcome::Failed) {
      QPointer<ProductPortalController> self = owner;
      QTimer::singleShot(0, owner, [self] {
        if (self) self->d->leaveSessionPanel();
      });
      return;
    }
    QUrl source;
    // The panel becomes active only once the view's actual source matches it, not merely because
    // some navigation completed.
    if (view && view->source(&source) && sessionPanelUrl(source)) {
      panelActive = true;
      applyLayout();
    }
    return;
  }
  if (outcome == ProductPortalNavigationOutcome::Failed) {
    const QString code = product_portal::navigationFailureCode(success ? 0 : webErrorStatus);
    owner->failPortal(product_portal::failureMessage(code), code);
    return;
  }
  QUrl source;
  // A blank, data or blob document leaves the previous address in place, so the launch initiator
  // is always a web address or empty.
  if (view && view->source(&source) && isWebScheme(source)) lastPortalUrl = source;
  initTimer.stop();
  navigationTimer.stop();
  pageLoaded = true;
  if (view && backend && panelUrl.isEmpty()) injectUpdateBadge();
  // Loaded is not yet presentable: presentationReady stays false while the ready timer runs the
  // warm-up, and applyLayout() must see the flag already cleared.
  presentationReady = false;
  applyLayout();
  focusWanted = false;
  readyTimer.start();
  qCInfo(productPortalLog).noquote() << "[VantroPortal] stage=presentation_warmup";
}

// No second window is created. Allowed checkout addresses go to the desktop's browser, other http
// and https targets replace the page in this view, and the rest are dropped, as is every request
// made while a panel is open.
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

void ProductPortalController::Impl::onProcessFailed() {
  owner->failPortal(product_portal::failureMessage(QStringLiteral("WEBVIEW_PROCESS_FAILED")),
                    QStringLiteral("WEBVIEW_PROCESS_FAILED"));
}

// The return value tells whether the key is withheld from the page, and it is needed at once,
// whereas the signal is queued. Keys are left to the page unless the portal is wanted, visible and
// meant to hold the focus.
bool ProductPortalController::Impl::onAcceleratorKey(const platform::WebKeyEvent &event) {
  if (!portalWanted || !controllerVisible || !focusWanted) return false;
  const Qt::KeyboardModifiers mods = event.modifiers;
  const ProductPortalKeyAction action =
      productPortalKeyAction(event.kind, event.key, event.wasDown, mods & Qt::AltModifier, mods & Qt::ShiftModifier,
                             mods & Qt::ControlModifier);
  if (action.signal != ProductPortalKeySignal::None) {
    QPointer<ProductPortalController> self = owner;
    const ProductPortalKeySignal signal = action.signal;
    QTimer::singleShot(0, owner, [self, signal] {
      // The controller may have been destroyed between the key press and this queued call.
      if (!self) return;
      switch (signal) {
        case ProductPortalKeySignal::InputProfile0:
        case ProductPortalKeySignal::InputProfile1:
        case ProductPortalKeySignal::InputProfile2:
        case ProductPortalKeySignal::InputProfile3:
        case ProductPortalKeySignal::InputProfile4:
          // Distance from the first profile gives the number, so InputProfile0 emits 0. This needs
          // the five enumerators to stay consecutive and in order.
          emit self->inputProfileRequested(static_cast<int>(signal) - static_cast<int>(ProductPortalKeySignal::InputProfile0));
          break;
        case ProductPortalKeySignal::KeyboardMapping: emit self->keyboardMappingRequested(); break;
        case ProductPortalKeySignal::Settings: emit self->settingsRequested(); break;
        case ProductPortalKeySignal::FullscreenToggle: emit self->fullscreenToggleRequested(); break;
        case ProductPortalKeySignal::Chat: emit self->chatRequested(); break;
        case ProductPortalKeySignal::None: break;
      }
    });
  }
  return action.suppress;
}

void ProductPortalController::Impl::reloadPortalHome() {
  if (!view || !backend) return;
  const QUrl home = backend->productPortalUrl();
  const bool started = lastPortalUrl == home ? view->reload() : view->navigate(home);
  if (started) {
    qCInfo(productPortalLog).noquote() << "[VantroPortal] stage=home_reload_started";
    return;
  }
  // Reached only when the view refused to start the load. No completion event can be expected
  // then, so the failure is reported to the backend from here.
  pageLoaded = false;
  applyLayout();
  focusWanted = false;
  qCWarning(productPortalLog).noquote() << "[VantroPortal] stage=post_launch_reset_failed";
  const QString code = QStringLiteral("PORTAL_RESET_FAILED");
  backend->setProductPortalFailure(product_portal::failureMessage(code), code);
}
