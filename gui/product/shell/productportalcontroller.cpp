// The portal controller's set-up, lifecycle, layout, focus and failures; GUI thread only.
#include "productportalcontroller_p.h"

#include "platform/files.h"
#include "productportalbackend.h"
#include "product/service/producttimesource.h"

#include <QDir>
#include <QEvent>
#include <QHash>
#include <QStandardPaths>
#include <QTimer>
#include <QWidget>

Q_LOGGING_CATEGORY(productPortalLog, "vexlin.gui", QtInfoMsg)

namespace {

constexpr qint64 kInitTimeoutMs = 15000;
constexpr qint64 kNavigationTimeoutMs = 20000;
constexpr qint64 kReadyDelayMs = 200;
constexpr qint64 kTipsPollMs = 250;
const QColor kBackground(0x0B, 0x0F, 0x17, 255);

struct Failure {
  const char *code;
  const char *message;
};

const Failure kFailures[] = {
    {"COM_INITIALIZATION_FAILED", "Nao foi possivel inicializar o portal do Vantro."},
    {"WEBVIEW_LOADER_MISSING", "O componente WebView2 do Vantro nao foi encontrado."},
    {"WEBVIEW_LOADER_INCOMPATIBLE", "A versao instalada do WebView2 e incompativel."},
    {"WEBVIEW_RUNTIME_UNAVAILABLE", "O runtime Microsoft Edge WebView2 nao esta disponivel."},
    {"WEBVIEW_ENVIRONMENT_FAILED", "Nao foi possivel abrir o portal do Vantro."},
    {"WEBVIEW_HOST_UNAVAILABLE", "A superficie do portal nao esta disponivel."},
    {"WEBVIEW_CONTROLLER_REQUEST_FAILED", "Nao foi possivel criar a janela do portal."},
    {"WEBVIEW_CONTROLLER_FAILED", "Nao foi possivel criar a janela do portal."},
    {"WEBVIEW_INSTANCE_MISSING", "A janela do portal nao foi inicializada."},
    {"WEBVIEW_NAVIGATE_FAILED", "Nao foi possivel iniciar o carregamento do portal."},
    {"WEBVIEW_HOST_FAILED", "Nao foi possivel criar a superficie do portal."},
    {"WEBVIEW_INITIALIZATION_TIMEOUT", "O portal demorou demais para inicializar."},
    {"PORTAL_NAVIGATION_TIMEOUT", "O site da Marlesk Games demorou demais para responder."},
    {"WEBVIEW_PROCESS_FAILED", "O processo do portal foi encerrado inesperadamente."},
    {"CERTIFICATE_INVALID", "A conexao segura com o site nao pode ser validada."},
    {"PORTAL_UNREACHABLE", "Nao foi possivel conectar ao site da Marlesk Games."},
    {"NAVIGATION_TIMEOUT", "A conexao com o site demorou demais."},
    {"NETWORK_DISCONNECTED", "Este computador esta sem conexao com a internet."},
    {"HOST_NOT_RESOLVED", "Nao foi possivel localizar o site da Marlesk Games."},
    {"PORTAL_RESET_FAILED", "Nao foi possivel preparar a pagina inicial do Vantro."},
};
const char kNavigationFailedMessage[] = "O portal da Marlesk Games nao pode ser carregado.";

void fail(ProductPortalController *owner, const char *code) {
  owner->failPortal(product_portal::failureMessage(QString::fromLatin1(code)), QString::fromLatin1(code));
}

}  // namespace

namespace product_portal {

QString failureMessage(const QString &code) {
  for (const Failure &f : kFailures) {
    if (code == QLatin1String(f.code)) return QString::fromUtf8(f.message);
  }
  if (code.startsWith(QLatin1String("NAVIGATION_FAILED_"))) return QString::fromUtf8(kNavigationFailedMessage);
  return {};
}

QString navigationFailureCode(int status) {
  using namespace platform;
  if (status >= kWebErrorCertificateCommonName && status <= kWebErrorCertificateInvalid) {
    return QStringLiteral("CERTIFICATE_INVALID");
  }
  switch (status) {
    case kWebErrorServerUnreachable:
    case kWebErrorConnectionAborted:
    case kWebErrorConnectionReset:
    case kWebErrorCannotConnect:
      return QStringLiteral("PORTAL_UNREACHABLE");
    case kWebErrorTimeout:
      return QStringLiteral("NAVIGATION_TIMEOUT");
    case kWebErrorDisconnected:
      return QStringLiteral("NETWORK_DISCONNECTED");
    case kWebErrorHostNameNotResolved:
      return QStringLiteral("HOST_NOT_RESOLVED");
    default:
      return QStringLiteral("NAVIGATION_FAILED_%1").arg(status);
  }
}

}  // namespace product_portal

ProductPortalController::Impl::Impl(ProductPortalController *owner, platform::WebRuntime *runtime,
                                     ProductTimeSource *time)
    : owner(owner),
      initTimer(time, owner, kInitTimeoutMs, [owner] { fail(owner, "WEBVIEW_INITIALIZATION_TIMEOUT"); }),
      navigationTimer(time, owner, kNavigationTimeoutMs, [owner] { fail(owner, "PORTAL_NAVIGATION_TIMEOUT"); }),
      readyTimer(time, owner, kReadyDelayMs, [this] { readyStep(); }),
      tipsTimer(time, owner, kTipsPollMs, [this] { tipsPoll(); }),
      runtime(runtime) {}

ProductPortalController::ProductPortalController(QObject *parent, platform::WebRuntime *runtime,
                                                 ProductTimeSource *time)
    : QObject(parent),
      d(new Impl(this, runtime ? runtime : platform::qtWebEngineRuntime(), time ? time : ProductTimeSource::system())) {}

ProductPortalController::~ProductPortalController() {
  d->tearDownView();
  d->panelUrl.clear();
  d->panelActive = false;
  d->panelExpanded = false;
  d->tipsOpen = false;
  d->tipsRequestPending = false;
  d->pageLoaded = false;
  d->presentationReady = false;
  d->controllerVisible = false;
  d->focusWanted = false;
  d->navigationPolicy.clear();
  d->initTimer.stop();
  d->navigationTimer.stop();
  d->readyTimer.stop();
  d->tipsTimer.stop();
  d->windowHost.destroy();
  if (d->loaderLoaded) d->runtime->unloadLoader();
  if (d->comInitialized) d->runtime->leaveApartment();
  delete d;
}

// Handlers first, so that nothing the closing view still reports reaches us.
void ProductPortalController::Impl::tearDownView() {
  if (view) view->clearHandlers();
  if (controller) {
    controller->clearAcceleratorKeyHandler();
    controller->close();
  }
  view = nullptr;
  controller.reset();
  environment.reset();
}

void ProductPortalController::Impl::resetState() {
  panelUrl.clear();
  panelActive = false;
  panelExpanded = false;
  tipsTimer.stop();
  tipsOpen = false;
  tipsRequestPending = false;
  pageLoaded = false;
  presentationReady = false;
  controllerVisible = false;
  focusWanted = false;
  navigationPolicy.clear();
  initTimer.stop();
  navigationTimer.stop();
  readyTimer.stop();
}

void ProductPortalController::initialize(QWindow *mainWindow, ProductPortalBackend *backend) {
  d->mainWindow = mainWindow;
  d->backend = backend;
  if (!mainWindow || !backend) return;
  if (!d->windowHost.initialize(mainWindow)) {
    fail(this, "WEBVIEW_HOST_FAILED");
    return;
  }
  mainWindow->installEventFilter(this);
  ProductPortalBackend::Events events;
  events.sessionChanged = [this] { d->refreshVisibility(); };
  events.launchLoadingChanged = [this] {
    d->refreshVisibility();
    d->postLaunchCheck();
  };
  events.launchStatusTextChanged = [this] { d->publishLaunchProgress(); };
  events.updateAvailableChanged = [this] {
    if (d->view && d->backend && d->pageLoaded && d->panelUrl.isEmpty()) d->injectUpdateBadge();
  };
  events.portalRequested = [this] { d->refreshVisibility(); };
  events.portalVisibilityRequested = [this](bool visible) {
    d->visibilityRequested = visible;
    d->refreshVisibility();
  };
  events.portalRetryRequested = [this] { startInitialization(); };
  events.portalReloadRequested = [this] { d->reloadPortalHome(); };
  events.sessionPortalRequested = [this](const QUrl &url) { d->openSessionPanel(url); };
  backend->connectSignals(this, events);
  startInitialization();
}

void ProductPortalController::startInitialization() {
  if (!d->mainWindow || !d->backend) return;
  d->tearDownView();
  d->resetState();
  d->backend->setProductPortalLoading();
  const quint64 generation = ++d->generation;
  d->initTimer.start();
  qCInfo(productPortalLog).noquote() << "[VantroPortal] stage=initializing";
  if (!d->comInitialized) {
    const platform::WebRuntime::Apartment apartment = d->runtime->enterApartment();
    if (apartment == platform::WebRuntime::Apartment::Failed) {
      fail(this, "COM_INITIALIZATION_FAILED");
      return;
    }
    d->comInitialized = apartment == platform::WebRuntime::Apartment::Entered;
  }
  if (!d->loaderLoaded) {
    if (!d->runtime->loadLoader()) {
      fail(this, "WEBVIEW_LOADER_MISSING");
      return;
    }
    d->loaderLoaded = true;
  }
  if (!d->runtime->hasEnvironmentExport()) {
    fail(this, "WEBVIEW_LOADER_INCOMPATIBLE");
    return;
  }
  const QString folder = QDir::toNativeSeparators(
      QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) + QStringLiteral("/WebView2"));
  platform::make_dirs(folder.toStdString(), 0700);
  QPointer<ProductPortalController> self = this;
  const bool called = d->runtime->createEnvironment(
      folder, [self, generation](bool ok, std::shared_ptr<platform::WebEnvironment> environment) {
        if (self) self->d->onEnvironmentCreated(generation, ok, std::move(environment));
      });
  if (!called) fail(this, "WEBVIEW_RUNTIME_UNAVAILABLE");
}

void ProductPortalController::Impl::onEnvironmentCreated(quint64 forGeneration, bool ok,
                                                         std::shared_ptr<platform::WebEnvironment> created) {
  if (forGeneration != generation) return;
  if (!ok || !created || !mainWindow) {
    fail(owner, "WEBVIEW_ENVIRONMENT_FAILED");
    return;
  }
  environment = std::move(created);
  initTimer.start();
  QWidget *host = windowHost.nativeHandle();
  if (!host) {
    fail(owner, "WEBVIEW_HOST_UNAVAILABLE");
    return;
  }
  QPointer<ProductPortalController> self = owner;
  const quint64 current = generation;
  const bool called = environment->createController(
      host, [self, current](bool done, std::shared_ptr<platform::WebController> made) {
        if (self) self->d->onControllerCreated(current, done, std::move(made));
      });
  if (!called) fail(owner, "WEBVIEW_CONTROLLER_REQUEST_FAILED");
}

void ProductPortalController::Impl::onControllerCreated(quint64 forGeneration, bool ok,
                                                        std::shared_ptr<platform::WebController> created) {
  if (forGeneration != generation) return;
  if (!ok || !created) {
    fail(owner, "WEBVIEW_CONTROLLER_FAILED");
    return;
  }
  controller = std::move(created);
  view = controller->view();
  if (!view) {
    fail(owner, "WEBVIEW_INSTANCE_MISSING");
    return;
  }
  controller->setDefaultBackground(kBackground);
  view->applySettings(platform::WebViewSettings{});
  const QString runtimeAgent = view->userAgent();
  if (!runtimeAgent.isEmpty()) view->setUserAgent(userAgent(runtimeAgent));
  QPointer<ProductPortalController> self = owner;
  const quint64 current = generation;
  const bool keys = controller->setAcceleratorKeyHandler([self, current](const platform::WebKeyEvent &event) {
    if (!self || self->d->generation != current) return false;
    return self->d->onAcceleratorKey(event);
  });
  if (!keys) qCWarning(productPortalLog).noquote() << "[VantroPortal] stage=accelerator_hook_failed";
  lastPortalUrl = backend->productPortalUrl();
  view->setHandlers(viewHandlers(current));
  applyLayout();
  initTimer.stop();
  navigationTimer.start();
  if (!view->navigate(backend->productPortalUrl())) fail(owner, "WEBVIEW_NAVIGATE_FAILED");
}

void ProductPortalController::Impl::reposition() {
  if (!mainWindow) return;
  const bool shown = controller && (portalWanted || tipsOpen) && pageLoaded && presentationReady;
  QSize size;
  if (!panelUrl.isEmpty() && !tipsOpen) size = panelExpanded ? QSize(300, 294) : QSize(300, 68);
  windowHost.update(shown || panelActive, size, supportOverlay.data());
  QWidget *host = windowHost.nativeHandle();
  if (host && controller) {
    controller->setBounds(QRect(0, 0, std::max(1, host->width()), std::max(1, host->height())));
  }
}

void ProductPortalController::Impl::applyLayout() {
  if (!controller) {
    windowHost.update(false, QSize(), nullptr);
    controllerVisible = false;
    focusWanted = false;
    return;
  }
  const bool shown = (portalWanted || tipsOpen) && pageLoaded && presentationReady;
  reposition();
  controller->setVisible(true);
  controllerVisible = true;
  focusWanted = shown;
  if (shown) owner->requestFocus();
}

void ProductPortalController::Impl::refreshVisibility() {
  portalWanted = backend ? visibilityRequested && (backend->productLaunchLoading() || !backend->hasStreamSession())
                         : false;
  if (backend && !backend->hasStreamSession() && !panelUrl.isEmpty()) {
    panelUrl.clear();
    panelActive = false;
    panelExpanded = false;
    pageLoaded = false;
    applyLayout();
    focusWanted = false;
    reloadPortalHome();
  }
  applyLayout();
}

void ProductPortalController::Impl::postLaunchCheck() {
  if (!backend || backend->productLaunchLoading() || !backend->hasStreamSession()) return;
  QPointer<ProductPortalController> self = owner;
  QTimer::singleShot(0, owner, [self] {
    if (!self || !self->d->backend) return;
    if (!self->d->backend->productLaunchLoading() && self->d->backend->hasStreamSession()) {
      self->d->reloadPortalHome();
    }
  });
}

void ProductPortalController::Impl::readyStep() {
  if (!backend || !pageLoaded || !controller) return;
  presentationReady = true;
  backend->setProductPortalReady();
  applyLayout();
  qCInfo(productPortalLog).noquote() << "[VantroPortal] stage=ready";
}

void ProductPortalController::requestFocus() {
  if (!d->controller) return;
  if (d->supportOverlay) return;
  if (!d->controllerVisible || !d->focusWanted) return;
  if (!d->controller->moveFocus()) qCWarning(productPortalLog).noquote() << "[VantroPortal] stage=focus_failed";
}

void ProductPortalController::setSupportOverlay(QWindow *overlay) {
  d->supportOverlay = overlay;
  if (d->mainWindow) d->reposition();
}

void ProductPortalController::failPortal(const QString &message, const QString &code) {
  d->initTimer.stop();
  d->navigationTimer.stop();
  d->readyTimer.stop();
  d->pageLoaded = false;
  d->presentationReady = false;
  d->applyLayout();
  if (d->backend) d->backend->setProductPortalFailure(message, code);
  qCWarning(productPortalLog).noquote() << "[VantroPortal] stage=failed code=" + code;
  emit initializationFailed(message);
}

bool ProductPortalController::eventFilter(QObject *watched, QEvent *event) {
  if (watched == d->mainWindow) {
    switch (event->type()) {
      case QEvent::Move:
      case QEvent::Resize:
      case QEvent::Show:
      case QEvent::Hide:
      case QEvent::WindowStateChange:
      case QEvent::Expose:
        d->reposition();
        break;
      case QEvent::FocusIn:
      case QEvent::WindowActivate:
        requestFocus();
        break;
      default:
        break;
    }
  }
  return QObject::eventFilter(watched, event);
}
