// What the controller exchanges with the portal page: the launch progress, the update badge,
// the chat bridge's scripts, the session panel and the desktop tips; GUI thread only.
#include "productportalcontroller_p.h"

#include "productportalbackend.h"
#include "productportalupdatescript.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTimer>
#include <QUrlQuery>

namespace {

// Counted in UTF-16 units after trimming. A text of 180 is sent; one of 181 is dropped, not
// shortened.
constexpr int kMaxLaunchProgressLength = 180;

QString sessionItem(const QUrl &url) {
  return QUrlQuery(url).queryItemValue(QStringLiteral("session"), QUrl::FullyDecoded);
}

bool hasSessionItem(const QUrl &url) { return QUrlQuery(url).hasQueryItem(QStringLiteral("session")); }

QString compact(const QJsonObject &object) {
  return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

}  // namespace

// Does nothing unless a launch is in progress and the page has loaded, since the message needs a
// page to receive it. A failed post is only logged and the launch goes on.
void ProductPortalController::Impl::publishLaunchProgress() {
  if (!view || !backend || !pageLoaded || !backend->productLaunchLoading()) return;
  const QString text = backend->productLaunchStatusText().trimmed();
  if (text.isEmpty() || text.size() > kMaxLaunchProgressLength) return;
  // Members in this order: message, type, version.
  const QString json = QStringLiteral("{\"message\":%1,\"type\":\"vantro.launch-progress\",\"version\":1}")
                           .arg(QString::fromUtf8(QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact))
                                    .mid(1)
                                    .chopped(1));
  if (!view->postWebMessageAsJson(json)) {
    qCWarning(productPortalLog).noquote() << "[VantroPortal] stage=launch_progress_publish_failed";
  }
}

void ProductPortalController::Impl::injectUpdateBadge() {
  if (!view || !backend) return;
  const QString script = ProductPortalUpdateScript(backend->productPortalUrl(), backend->productUpdateAvailable());
  if (!script.isEmpty()) view->executeScript(script, nullptr);
}

// Decides whether an address still belongs to the open panel. Only the base address and the
// session item count, so the page may add other items: with ?session=a open, ?session=a&expanded=1
// matches and ?session=b does not.
bool ProductPortalController::Impl::sessionPanelUrl(const QUrl &candidate) const {
  if (panelUrl.isEmpty()) return false;
  if (panelUrl.adjusted(QUrl::RemoveQuery) != candidate.adjusted(QUrl::RemoveQuery | QUrl::RemoveFragment)) {
    return false;
  }
  // An absent item and an empty one both read as an empty string, so presence is compared
  // separately.
  if (hasSessionItem(panelUrl) != hasSessionItem(candidate)) return false;
  return sessionItem(panelUrl) == sessionItem(candidate);
}

void ProductPortalController::Impl::openSessionPanel(const QUrl &url) {
  if (!view || !backend || !backend->hasStreamSession() || portalWanted) return;
  // Must be set before navigate(), because onNavigationStarting() checks the target against it and
  // would otherwise treat the panel as an ordinary portal page.
  panelUrl = url;
  panelActive = false;
  panelExpanded = false;
  navigationTimer.stop();
  readyTimer.stop();
  applyLayout();
  if (!view->navigate(url)) leaveSessionPanel();
}

// May be queued more than once for the same panel; the empty check makes the later calls harmless.
// The address is cleared before the home load starts, or that load would be cancelled as a
// departure from the panel.
void ProductPortalController::Impl::leaveSessionPanel() {
  if (panelUrl.isEmpty()) return;
  panelUrl.clear();
  panelActive = false;
  panelExpanded = false;
  pageLoaded = false;
  applyLayout();
  focusWanted = false;
  reloadPortalHome();
}

void ProductPortalController::Impl::onSourceChanged() {
  QUrl source;
  if (panelUrl.isEmpty() || !view || !view->source(&source) || !sessionPanelUrl(source)) return;
  // Only the exact value 1 expands the panel; a missing item or another value collapses it.
  panelExpanded = QUrlQuery(source).queryItemValue(QStringLiteral("expanded")) == QLatin1String("1");
  reposition();
}

void ProductPortalController::openDesktopTips(bool controllerConnected, const QString &cycleShortcut) {
  if (!d->backend || !d->pageLoaded || d->backend->productLaunchLoading() || d->tipsOpen || d->tipsRequestPending) {
    return;
  }
  // Set before the script runs. The callback clears it on refusal as well, because runChatScript()
  // reports its failures through the same callback with an empty object.
  d->tipsRequestPending = true;
  // "hasController" before "shortcut", as the page expects them.
  const QString json = QStringLiteral("{\"hasController\":%1,\"shortcut\":%2}")
                           .arg(controllerConnected ? QStringLiteral("true") : QStringLiteral("false"),
                                QString::fromUtf8(QJsonDocument(QJsonArray{cycleShortcut}).toJson(QJsonDocument::Compact))
                                    .mid(1)
                                    .chopped(1));
  QPointer<ProductPortalController> self = this;
  runChatScript(QStringLiteral("({ open: window.vantroDesktopTips?.(%1) === true })").arg(json),
                [self](const QJsonObject &result) {
                  if (!self) return;
                  Impl *d = self->d;
                  d->tipsRequestPending = false;
                  if (result.value(QStringLiteral("open")).toBool() != true) return;
                  d->tipsOpen = true;
                  d->applyLayout();
                  self->requestFocus();
                  d->tipsTimer.start();
                });
}

// The timer is started again only after an answer says the tips are still open, so polls do not
// pile up. An empty result, as after a failure or a recreated view, reads as closed and restores
// the layout.
void ProductPortalController::Impl::tipsPoll() {
  QPointer<ProductPortalController> self = owner;
  owner->runChatScript(QStringLiteral("({ open: window.vantroDesktopTips?.() === true })"),
                       [self](const QJsonObject &result) {
                         if (!self || !self->d->tipsOpen) return;
                         if (result.value(QStringLiteral("open")).toBool()) {
                           self->d->tipsTimer.start();
                           return;
                         }
                         self->d->tipsOpen = false;
                         self->d->applyLayout();
                       });
}

// Runs an expression in the page only if the page shares the portal's https origin. Failures found
// here reach the callback from the event loop, never from inside this call, and as an empty
// object. If the controller is destroyed first, the callback is not called.
void ProductPortalController::runChatScript(const QString &script, ChatCallback callback) {
  QPointer<ProductPortalController> self = this;
  auto failLater = [this, self, callback] {
    QTimer::singleShot(0, this, [self, callback] {
      if (self && callback) callback(QJsonObject());
    });
  };
  if (!d->backend || !d->view) return failLater();
  const QUrl portal = d->backend->productPortalUrl();
  QUrl source;
  if (!d->view->source(&source)) return failLater();
  const QUrl origin = portal.adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment);
  // Scheme, host and port must match and the portal must use https. An address carrying user
  // information is refused.
  const bool sameOrigin = origin.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 &&
                          source.userInfo().isEmpty() &&
                          source.adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment) == origin;
  if (!sameOrigin) return failLater();
  const QString originArray =
      QString::fromUtf8(QJsonDocument(QJsonArray{origin.toString()}).toJson(QJsonDocument::Compact));
  // The origin is tested again inside the page, since the view may have moved on before the script
  // runs. Both values go through one arg() call, so a %1 or %2 inside the script text is not
  // replaced.
  const QString wrapped = QStringLiteral("location.origin === (%1)[0] ? (%2) : null").arg(originArray, script);
  const quint64 generation = d->generation;
  const bool started = d->view->executeScript(wrapped, [self, generation, callback](bool ok, const QString &json) {
    if (!self) return;
    QJsonObject result;
    // A result from an earlier view is discarded, but the caller still gets its callback. JSON
    // that is not an object, such as the null from an origin mismatch, also becomes an empty
    // object.
    if (ok && !json.isEmpty() && self->d->generation == generation) {
      result = QJsonDocument::fromJson(json.toUtf8()).object();
    }
    if (callback) callback(result);
  });
  if (!started) failLater();
}

void ProductPortalController::requestChat(const QJsonObject &request, ChatCallback callback) {
  const QString json = compact(request);
  const QString script = request.contains(QStringLiteral("operation"))
                             ? QStringLiteral("({accepted:window.vantroNativeChat?.request(%1)===true})")
                             : QStringLiteral("(window.vantroNativeChat?.poll((%1).id) ?? null)");
  runChatScript(script.arg(json), std::move(callback));
}
