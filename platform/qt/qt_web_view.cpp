// The portal's web view on Qt WebEngine: one named profile per user data folder, a
// QWebEngineView inside the host widget, our own navigation ids, the runtime's error
// statuses from Chromium's network errors. GUI thread only.
#include "platform/web_view.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QHash>
#include <QMap>
#include <QPointer>
#include <QTimer>
#include <QWebEngineCertificateError>
#include <QWebEngineDownloadRequest>
#include <QWebEngineFullScreenRequest>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineRegisterProtocolHandlerRequest>
#include <QWebEngineFileSystemAccessRequest>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineView>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QChildEvent>

#include <sys/stat.h>

namespace platform {
namespace {

quint64 nextNavigationId() {
  static quint64 counter = 0;
  return ++counter;
}

// Chromium's network error codes as the runtime's web error statuses.
int webErrorStatus(const QWebEngineLoadingInfo &info) {
  if (info.status() == QWebEngineLoadingInfo::LoadStoppedStatus) return kWebErrorOperationCanceled;
  if (info.errorDomain() == QWebEngineLoadingInfo::HttpErrorDomain) return kWebErrorUnknown;
  switch (info.errorCode()) {
    case -200: return kWebErrorCertificateCommonName;
    case -201: return kWebErrorCertificateExpired;
    case -110:
    case -117: return kWebErrorClientCertificate;
    case -206: return kWebErrorCertificateRevoked;
    case -109: return kWebErrorServerUnreachable;
    case -7:
    case -118: return kWebErrorTimeout;
    case -103: return kWebErrorConnectionAborted;
    case -101: return kWebErrorConnectionReset;
    case -106: return kWebErrorDisconnected;
    case -102:
    case -104: return kWebErrorCannotConnect;
    case -105:
    case -137: return kWebErrorHostNameNotResolved;
    case -3: return kWebErrorOperationCanceled;
    default: break;
  }
  if (info.errorDomain() == QWebEngineLoadingInfo::CertificateErrorDomain ||
      (info.errorCode() <= -200 && info.errorCode() > -300)) {
    return kWebErrorCertificateInvalid;
  }
  return kWebErrorUnknown;
}

// Scripts answer in JSON, as the runtime hands them over.
QString toJsonText(const QVariant &value) {
  const QByteArray array = QJsonDocument(QJsonArray{QJsonValue::fromVariant(value)}).toJson(QJsonDocument::Compact);
  return QString::fromUtf8(array.mid(1, array.size() - 2));
}

struct Profile {
  QWebEngineProfile *profile = nullptr;
  QString runtimeUserAgent;
};

Profile profileFor(const QString &folder) {
  static QMap<QString, Profile> profiles;
  auto it = profiles.find(folder);
  if (it != profiles.end()) return *it;
  Profile made;
  made.profile = new QWebEngineProfile(QStringLiteral("Vantro"), QCoreApplication::instance());
  made.profile->setPersistentStoragePath(folder);
  made.profile->setCachePath(folder + QStringLiteral("/Cache"));
  made.runtimeUserAgent = made.profile->httpUserAgent();
  // Downloads are never taken.
  QObject::connect(made.profile, &QWebEngineProfile::downloadRequested,
                   [](QWebEngineDownloadRequest *download) { download->cancel(); });
  profiles.insert(folder, made);
  return made;
}

class QtWebController;

// Chromium's transient user activation: how long after a real press a link click counts as
// the user's own.
constexpr qint64 kUserActivationMs = 5000;

// window.chrome.webview in the page's main world: an event target whose "message" events
// carry the posted object as `data`.
const char kWebMessageShim[] =
    "(function(){if(window.chrome&&window.chrome.webview)return;"
    "window.chrome=window.chrome||{};var t=new EventTarget();"
    "Object.defineProperty(window.chrome,'webview',{value:t,configurable:false,writable:false});})();";

// Sees the view's input before the page: real presses for the activation rule, and keys for
// the controller's key handler.
class InputFilter : public QObject {
 public:
  std::function<bool(QObject *, QEvent *)> handler;
  bool eventFilter(QObject *watched, QEvent *event) override { return handler && handler(watched, event); }
};

// The page of the view: our navigation hook and the requests we refuse.
class PortalPage : public QWebEnginePage {
 public:
  PortalPage(QWebEngineProfile *profile, QtWebController *owner, QObject *parent)
      : QWebEnginePage(profile, parent), owner_(owner) {}

 protected:
  bool acceptNavigationRequest(const QUrl &url, NavigationType type, bool isMainFrame) override;
  QWebEnginePage *createWindow(WebWindowType type) override;

 private:
  QtWebController *owner_;
};

// Catches the address of a window the page tries to open, then goes away; no window opens.
class NewWindowCatcher : public QWebEnginePage {
 public:
  NewWindowCatcher(QWebEngineProfile *profile, std::function<void(const QUrl &)> done)
      : QWebEnginePage(profile), done_(std::move(done)) {}

 protected:
  bool acceptNavigationRequest(const QUrl &url, NavigationType, bool isMainFrame) override {
    if (isMainFrame && done_) {
      auto done = std::move(done_);
      done_ = nullptr;
      done(url);
      deleteLater();
    }
    return false;
  }

 private:
  std::function<void(const QUrl &)> done_;
};

class QtWebController final : public WebController, public WebView {
 public:
  QtWebController(const Profile &profile, QWidget *host) : profile_(profile), alive_(std::make_shared<bool>(true)) {
    view_ = new QWebEngineView(host);
    page_ = new PortalPage(profile_.profile, this, view_);
    view_->setPage(page_);
    view_->setContextMenuPolicy(Qt::NoContextMenu);
    view_->setGeometry(QRect(0, 0, std::max(1, host->width()), std::max(1, host->height())));
    view_->show();
    QWebEngineScript shim;
    shim.setName(QStringLiteral("vantro-webview-messages"));
    shim.setInjectionPoint(QWebEngineScript::DocumentCreation);
    shim.setWorldId(QWebEngineScript::MainWorld);
    shim.setRunsOnSubFrames(false);
    shim.setSourceCode(QString::fromLatin1(kWebMessageShim));
    page_->scripts().insert(shim);
    filter_ = new InputFilter;
    filter_->setParent(view_);
    filter_->handler = [this](QObject *watched, QEvent *event) { return onInput(watched, event); };
    watch(view_);
    if (QWidget *proxy = view_->focusProxy()) watch(proxy);
    QObject::connect(page_, &QWebEnginePage::loadingChanged, page_,
                     [this](const QWebEngineLoadingInfo &info) { onLoadingChanged(info); });
    QObject::connect(page_, &QWebEnginePage::urlChanged, page_, [this] {
      if (handlers_.sourceChanged) handlers_.sourceChanged();
    });
    QObject::connect(page_, &QWebEnginePage::renderProcessTerminated, page_,
                     [this](QWebEnginePage::RenderProcessTerminationStatus status, int) {
                       if (status != QWebEnginePage::NormalTerminationStatus && handlers_.processFailed)
                         handlers_.processFailed();
                     });
    QObject::connect(page_, &QWebEnginePage::certificateError, page_,
                     [](QWebEngineCertificateError error) { error.rejectCertificate(); });
    QObject::connect(page_, &QWebEnginePage::featurePermissionRequested, page_,
                     [this](const QUrl &origin, QWebEnginePage::Feature feature) {
                       const bool grant = handlers_.permissionRequested && handlers_.permissionRequested();
                       page_->setFeaturePermission(origin, feature,
                                                   grant ? QWebEnginePage::PermissionGrantedByUser
                                                         : QWebEnginePage::PermissionDeniedByUser);
                     });
    QObject::connect(page_, &QWebEnginePage::fullScreenRequested, page_,
                     [](QWebEngineFullScreenRequest request) { request.reject(); });
    QObject::connect(page_, &QWebEnginePage::registerProtocolHandlerRequested, page_,
                     [](QWebEngineRegisterProtocolHandlerRequest request) { request.reject(); });
    QObject::connect(page_, &QWebEnginePage::fileSystemAccessRequested, page_,
                     [](QWebEngineFileSystemAccessRequest request) { request.reject(); });
  }
  ~QtWebController() override { close(); }

  // The controller.
  WebView *view() override { return view_ ? this : nullptr; }
  void setDefaultBackground(const QColor &color) override {
    if (page_) page_->setBackgroundColor(color);
  }
  bool setAcceleratorKeyHandler(std::function<bool(const WebKeyEvent &)> handler) override {
    keyHandler_ = std::move(handler);
    return true;
  }
  void clearAcceleratorKeyHandler() override { keyHandler_ = nullptr; }
  void setBounds(const QRect &bounds) override {
    if (view_) view_->setGeometry(bounds);
  }
  void setVisible(bool visible) override {
    if (view_) view_->setVisible(visible);
  }
  bool moveFocus() override {
    if (!view_) return false;
    if (QWidget *window = view_->window()) window->activateWindow();
    view_->setFocus(Qt::OtherFocusReason);
    return true;
  }
  void close() override {
    *alive_ = false;
    handlers_ = {};
    keyHandler_ = nullptr;
    delete view_.data();
    view_ = nullptr;
    page_ = nullptr;
  }

  // The view.
  bool applySettings(const WebViewSettings &settings) override {
    if (!page_) return false;
    QWebEngineSettings *s = page_->settings();
    s->setAttribute(QWebEngineSettings::JavascriptEnabled, settings.scriptsEnabled);
    s->setAttribute(QWebEngineSettings::FullScreenSupportEnabled, false);
    s->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, true);
    // Unknown schemes (the launch links) must reach the navigation hook, which decides.
    s->setUnknownUrlSchemePolicy(QWebEngineSettings::AllowAllUnknownUrlSchemes);
    view_->setContextMenuPolicy(settings.defaultContextMenusEnabled ? Qt::DefaultContextMenu : Qt::NoContextMenu);
    // Developer tools open only through an inspector page, which the view never gets; there
    // is no status bar in this view.
    return true;
  }
  QString userAgent() const override { return profile_.runtimeUserAgent; }
  bool setUserAgent(const QString &userAgent) override {
    profile_.profile->setHttpUserAgent(userAgent);
    return true;
  }
  void setHandlers(WebViewHandlers handlers) override { handlers_ = std::move(handlers); }
  void clearHandlers() override { handlers_ = {}; }
  bool navigate(const QUrl &url) override {
    if (!page_ || !url.isValid()) return false;
    page_->load(url);
    return true;
  }
  bool reload() override {
    if (!page_) return false;
    page_->triggerAction(QWebEnginePage::Reload);
    return true;
  }
  bool source(QUrl *url) const override {
    if (!page_) return false;
    *url = page_->url();
    return true;
  }
  bool executeScript(const QString &script, std::function<void(bool, const QString &)> done) override {
    if (!page_) return false;
    std::shared_ptr<bool> alive = alive_;
    page_->runJavaScript(script, QWebEngineScript::MainWorld, [alive, done](const QVariant &result) {
      // Qt answers pending scripts with an empty result while the page goes away.
      if (!*alive) return;
      if (done) done(true, toJsonText(result));
    });
    return true;
  }
  bool postWebMessageAsJson(const QString &json) override {
    if (!page_) return false;
    page_->runJavaScript(QStringLiteral("window.chrome&&window.chrome.webview&&window.chrome.webview.dispatchEvent("
                                        "new MessageEvent('message',{data:(%1)}));")
                             .arg(json),
                         QWebEngineScript::MainWorld);
    return true;
  }

  // From the page.
  bool onNavigationRequest(const QUrl &url, QWebEnginePage::NavigationType type, bool isMainFrame) {
    WebNavigationStart start;
    start.id = nextNavigationId();
    start.target = url;
    start.redirect = type == QWebEnginePage::NavigationTypeRedirect;
    start.mainFrame = isMainFrame;
    // A frame's navigation is the handler's to judge too: a refused one would otherwise go to
    // the desktop's handler for its scheme. Its loads are no navigation of the page.
    if (!isMainFrame) return !(handlers_.navigationStarting && handlers_.navigationStarting(start));
    // Scripts and clicks both arrive as link clicks; only a real press shortly before counts.
    start.userInitiated = type == QWebEnginePage::NavigationTypeLinkClicked && lastPress_.isValid() &&
                          lastPress_.elapsed() <= kUserActivationMs;
    const bool cancel = handlers_.navigationStarting && handlers_.navigationStarting(start);
    if (!cancel) {
      currentId_ = start.id;
      return true;
    }
    // The engine reports the refused navigation as an aborted load of that address, which
    // completes this navigation as cancelled.
    cancelled_.insert(url, start.id);
    return false;
  }
  QWebEnginePage *onCreateWindow() {
    std::shared_ptr<bool> alive = alive_;
    return new NewWindowCatcher(profile_.profile, [this, alive](const QUrl &url) {
      if (*alive && handlers_.newWindowRequested) handlers_.newWindowRequested(url);
    });
  }

 private:
  void watch(QObject *object) {
    if (object) object->installEventFilter(filter_);
  }

  bool onInput(QObject *watched, QEvent *event) {
    switch (event->type()) {
      case QEvent::ChildAdded:
        // The engine's input widget appears once a page is shown.
        watch(static_cast<QChildEvent *>(event)->child());
        return false;
      case QEvent::MouseButtonPress:
        lastPress_.start();
        return false;
      case QEvent::KeyPress:
      case QEvent::KeyRelease:
      case QEvent::ShortcutOverride: {
        auto *key = static_cast<QKeyEvent *>(event);
        // A key the page leaves unhandled comes back to the view: one look per key is enough.
        QObject *input = view_ && view_->focusProxy() ? static_cast<QObject *>(view_->focusProxy()) : view_.data();
        if (watched != input) return false;
        if (event->type() == QEvent::KeyPress) lastPress_.start();
        if (!keyHandler_) return false;
        WebKeyEvent e;
        const bool alt = key->modifiers() & Qt::AltModifier;
        if (event->type() == QEvent::KeyRelease) {
          e.kind = alt ? WebKeyEvent::SystemKeyUp : WebKeyEvent::KeyUp;
        } else {
          e.kind = alt ? WebKeyEvent::SystemKeyDown : WebKeyEvent::KeyDown;
        }
        e.key = key->key();
        e.wasDown = key->isAutoRepeat();
        // X11 repeats a held key as a release and a press with one time stamp; when Qt misses
        // the pair (a busy event queue) the press still counts as a repeat.
        if (event->type() == QEvent::KeyRelease) {
          lastRelease_ = {key->key(), key->timestamp()};
        } else if (event->type() == QEvent::KeyPress) {
          if (lastRelease_.first == key->key() && lastRelease_.second == key->timestamp()) e.wasDown = true;
        }
        e.modifiers = key->modifiers();
        if (event->type() == QEvent::ShortcutOverride) {
          // Asked before the press: hide it from shortcuts as well, without acting twice.
          auto handler = keyHandler_;
          e.wasDown = true;
          if (!handler(e)) return false;
          event->accept();
          return true;
        }
        return keyHandler_(e);
      }
      default:
        return false;
    }
  }

  void onLoadingChanged(const QWebEngineLoadingInfo &info) {
    if (info.status() == QWebEngineLoadingInfo::LoadStartedStatus) return;
    quint64 id = currentId_;
    if (info.status() != QWebEngineLoadingInfo::LoadSucceededStatus && cancelled_.contains(info.url())) {
      id = cancelled_.take(info.url());
      if (handlers_.navigationCompleted) handlers_.navigationCompleted(id, false, kWebErrorOperationCanceled);
      return;
    }
    if (!handlers_.navigationCompleted) return;
    if (info.status() == QWebEngineLoadingInfo::LoadSucceededStatus) {
      handlers_.navigationCompleted(id, true, 0);
    } else {
      handlers_.navigationCompleted(id, false, webErrorStatus(info));
    }
  }

  Profile profile_;
  std::shared_ptr<bool> alive_;
  QPointer<QWebEngineView> view_;
  QPointer<PortalPage> page_;
  WebViewHandlers handlers_;
  std::function<bool(const WebKeyEvent &)> keyHandler_;
  quint64 currentId_ = 0;
  QHash<QUrl, quint64> cancelled_;  // refused navigations whose aborted load is still to come
  InputFilter *filter_ = nullptr;
  QElapsedTimer lastPress_;
  std::pair<int, quint64> lastRelease_{0, 0};
};

bool PortalPage::acceptNavigationRequest(const QUrl &url, NavigationType type, bool isMainFrame) {
  return owner_->onNavigationRequest(url, type, isMainFrame);
}

QWebEnginePage *PortalPage::createWindow(WebWindowType) { return owner_->onCreateWindow(); }

class QtWebEnvironment final : public WebEnvironment {
 public:
  explicit QtWebEnvironment(const QString &folder) : folder_(folder) {}
  bool createController(QWidget *host, std::function<void(bool, std::shared_ptr<WebController>)> done) override {
    if (!host) return false;
    QPointer<QWidget> guarded = host;
    const QString folder = folder_;
    QTimer::singleShot(0, host, [guarded, folder, done] {
      if (!guarded) return;
      done(true, std::make_shared<QtWebController>(profileFor(folder), guarded));
    });
    return true;
  }

 private:
  QString folder_;
};

class QtWebRuntime final : public WebRuntime {
 public:
  Apartment enterApartment() override { return Apartment::Entered; }
  void leaveApartment() override {}
  bool loadLoader() override { return true; }
  bool hasEnvironmentExport() override { return true; }
  void unloadLoader() override {}
  bool createEnvironment(const QString &folder, std::function<void(bool, std::shared_ptr<WebEnvironment>)> done) override {
    if (folder.isEmpty()) return false;
    ::chmod(QFile::encodeName(folder).constData(), 0700);
    QTimer::singleShot(0, QCoreApplication::instance(),
                       [folder, done] { done(true, std::make_shared<QtWebEnvironment>(folder)); });
    return true;
  }
};

}  // namespace

WebRuntime *qtWebEngineRuntime() {
  static QtWebRuntime runtime;
  return &runtime;
}

}  // namespace platform
