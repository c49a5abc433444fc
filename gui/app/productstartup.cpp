// The process entry's steps in their order, their exit codes and the teardown. GUI thread.
#include "productstartup.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QIcon>
#include <QMessageBox>
#include <QSettings>
#include <QUrl>

#include <SDL.h>

#include <cstdio>
#include <memory>

#include "backend/discoverymanager.h"
#include "settings/host.h"
#include "platform/install_guard.h"
#include "product/shell/productinstancebroker.h"
#include "product/service/productsessionrequest.h"
#include "productshell.h"
#include "product/update/startup/productupdategraphics.h"
#include "product/update/productupdatelocations.h"
#include "product/update/startup/productupdatestartup.h"
#include "settings/settings.h"
#include "streaming/streamsession.h"
#include "vexlin/common.h"
#include "vexlin/log.h"
#include "vexlin/regist.h"
#include "videosetup/vulkanprobe.h"

namespace {

constexpr char kLegacyMarker[] = "vantro/legacy_settings_checked";

void registerMetaTypes() {
  qRegisterMetaType<DiscoveryHost>();
  qRegisterMetaType<RegisteredHost>();
  qRegisterMetaType<HostMAC>();
  qRegisterMetaType<VexlinQuitReason>();
  qRegisterMetaType<vexlin_regist_event_type_t>("vexlin_regist_event_type_t");
  qRegisterMetaType<VexlinLogLevel>("VexlinLogLevel");
}

// The guard's name: the install mutex's name without its session-namespace prefix.
std::string installGuardName() {
  QString name = ProductUpdateInstallMutexName();
  const QString prefix = QStringLiteral("Global\\");
  if (name.startsWith(prefix)) name = name.mid(prefix.size());
  return name.toStdString();
}

struct InstallGuard {
  int fd = -1;
};
InstallGuard &installGuard() {
  static InstallGuard guard;
  return guard;
}

}  // namespace

QUrl chooseProductLaunchLink(const QStringList &arguments) {
  for (qsizetype i = 1; i < arguments.size(); ++i) {
    const QUrl url(arguments.at(i), QUrl::TolerantMode);
    if (!url.isValid() || url.scheme().compare(QLatin1String("quorvel"), Qt::CaseInsensitive) != 0) continue;
    return ProductInstanceBroker::isValidLaunchUrl(url) ? url : QUrl();
  }
  return {};
}

void copyLegacyProductSettings() {
  QSettings store(QString::fromLatin1(kProductOrganization), QString::fromLatin1(kProductApplication));
  if (store.value(QLatin1String(kLegacyMarker), false).toBool()) return;
  if (store.allKeys().isEmpty()) {
    QSettings legacy(QStringLiteral("Vexlin"), QStringLiteral("Vexlin"));
    for (const QString &key : legacy.allKeys()) store.setValue(key, legacy.value(key));
  }
  store.setValue(QLatin1String(kLegacyMarker), true);
  store.sync();
}

void setProductEnvironment() {
  qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu");
  // The folder of the running executable: a bare program name found through PATH would
  // otherwise resolve against the current folder and load QML plugins from wherever the user is.
  const QFileInfo exe(QStringLiteral("/proc/self/exe"));
  const QString dir = QFileInfo(exe.symLinkTarget()).absolutePath();
  qputenv("QML_IMPORT_PATH", (dir + QStringLiteral("/qml")).toUtf8());
  qputenv("ANV_VIDEO_DECODE", "1");
  qputenv("RADV_PERFTEST", "video_decode");
  // The main window asks for Qt Quick's GUI-thread render loop; set here, before the core, the
  // audio and the Vulkan probe start threads that read the environment, its own setting is a no-op.
  if (!qEnvironmentVariableIsSet("QSG_RENDER_LOOP")) qputenv("QSG_RENDER_LOOP", "basic");
  // The web engine sets this one itself when it starts, while the Vulkan driver's threads read
  // the environment: a variable added then moves the whole environment under their reads (a
  // crash in getenv on one of them). Present from here on, it is only overwritten in its place.
  qputenv("force_s3tc_enable", "true");
}

ProductStartupSteps ProductStartupSteps::defaults() {
  ProductStartupSteps s;
  s.coreInit = [] { return int(vexlin_lib_init()); };
  s.audioInit = [] { return SDL_InitSubSystem(SDL_INIT_AUDIO); };
  s.audioError = [] { return QString::fromUtf8(SDL_GetError()); };
  s.startOrForward = [](ProductInstanceBroker *broker, const QUrl &url) { return broker->startOrForward(url); };
  // The start-up update steps: an interrupted update's recovery and the automatic installation
  // of a verified, cached newer version each end the start-up once the helper has been started.
  s.recovery = [] { return StartPendingProductUpdateRecovery(); };
  s.automaticUpdate = [](const std::function<bool()> &linkPending) { return StartAutomaticProductUpdate(linkPending); };
  s.acquireGuard = [] { return platform::install_guard_acquire(installGuardName(), &installGuard().fd) == 0; };
  s.releaseGuard = [] {
    platform::install_guard_release(installGuard().fd);
    installGuard().fd = -1;
  };
  s.message = [](Box box, const QString &title, const QString &text) {
    // The text goes to the log as well: a box alone leaves nothing behind for support.
    std::fprintf(stderr, "%s: %s\n", qUtf8Printable(title), qUtf8Printable(text));
    if (box == Box::Critical)
      QMessageBox::critical(nullptr, title, text, QMessageBox::Ok);
    else
      QMessageBox::warning(nullptr, title, text, QMessageBox::Ok);
  };
  s.prepareGraphics = [](VulkanProbeResult &probe) { return PrepareProductGraphics(probe); };
  s.runProduct = [](QApplication &app, Settings *settings, const ProductSessionRequest &request, bool launch,
                    ProductInstanceBroker *broker) { return RunProduct(app, settings, request, launch, broker); };
  return s;
}

int real_main(int argc, char **argv, const ProductStartupSteps &steps) {
  // Meta types and the application identity.
  registerMetaTypes();
  QCoreApplication::setOrganizationName(QString::fromLatin1(kProductOrganization));
  QCoreApplication::setApplicationName(QString::fromLatin1(kProductApplication));
  QCoreApplication::setApplicationVersion(QString::fromLatin1(kProductVersion));
  QGuiApplication::setApplicationDisplayName(QString::fromLatin1(kProductApplication));
  // The legacy settings, the desktop file name, the libraries' environment.
  copyLegacyProductSettings();
  QGuiApplication::setDesktopFileName(QStringLiteral("Vantro"));
  setProductEnvironment();

  // The streaming core and SDL audio.
  const int core = steps.coreInit();
  if (core != 0) {
    std::fprintf(stderr, "Streaming engine initialization failed: %s\n",
                 vexlin_error_string(static_cast<VexlinErrorCode>(core)));
    return 1;
  }
  SDL_SetHint("SDL_APP_NAME", "Vantro");
  // SDL's own handlers would turn SIGINT and SIGTERM into quit events that nothing here reads;
  // the shell ends the program on them itself.
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  if (steps.audioInit() < 0) {
    std::fprintf(stderr, "SDL Audio init failed: %s\n", qUtf8Printable(steps.audioError()));
    return 1;
  }

  // The application object.
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  auto app = std::make_unique<QApplication>(argc, argv);
  QApplication::setWindowIcon(QIcon(QStringLiteral(":/icons/vantro-icon.png")));

  // The launch link and the single instance.
  const QUrl launch = chooseProductLaunchLink(QCoreApplication::arguments());
  auto broker = std::make_unique<ProductInstanceBroker>();
  const int instance = steps.startOrForward(broker.get(), launch);
  if (instance == ProductInstanceBroker::Forwarded) return 0;
  if (instance != ProductInstanceBroker::Listening) {
    steps.message(ProductStartupSteps::Box::Critical, QStringLiteral("Vantro indisponivel"),
                  QStringLiteral("Nao foi possivel iniciar ou localizar a instancia do Vantro."));
    return 1;
  }

  // An interrupted update, then the install guard, held for the whole run.
  if (steps.recovery()) return 0;
  if (!steps.acquireGuard()) {
    steps.message(ProductStartupSteps::Box::Warning, QStringLiteral("Vantro"),
                  QStringLiteral("Uma instalacao esta em andamento. Aguarde antes de iniciar o Vantro."));
    return 1;
  }
  struct GuardHold {
    const std::function<void()> &release;
    ~GuardHold() {
      if (release) release();
    }
  };
  std::unique_ptr<GuardHold> guard(new GuardHold{steps.releaseGuard});

  // Links forwarded during the update and graphics steps replace the pending one.
  QUrl pending = launch;
  const QMetaObject::Connection forwarded =
      QObject::connect(broker.get(), &ProductInstanceBroker::launchRequested, app.get(),
                       [&pending](const QUrl &url) { pending = url; });
  if (steps.automaticUpdate([&pending] { return pending.isValid(); })) return 0;
  auto probe = std::make_unique<VulkanProbeResult>();
  probe->status = 3;
  if (!steps.prepareGraphics(*probe)) return 1;

  // The default profile's settings and the shell.
  auto settings = std::make_unique<Settings>(QString(), nullptr);
  QObject::disconnect(forwarded);
  const ProductSessionRequest request = productSessionRequestFromUrl(pending);
  const int result = steps.runProduct(*app, settings.get(), request, pending.isValid(), broker.get());

  // Teardown.
  settings.reset();
  probe.reset();
  guard.reset();
  broker.reset();
  app.reset();
  return result;
}
