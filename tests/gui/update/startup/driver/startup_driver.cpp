// Runs one start-up step of the self-update as the client does, for the start-up tests: copied
// into the per-user installation folder (staging and the installed helper are found from the
// program's own folder), it runs the step named by its argument under the configured trust
// and reports on standard output, one line each:
//   pid <pid>                     this process
//   box <text>                    a message the step showed
//   shown <label>|<modality>|<maximum>   a progress dialog that appeared
//   value <label>|<highest value>        the highest value a dialog's bar reached
//   result <0|1>                  the step's answer
//   probe <status>|<device>       graphics only: the last probe and its first device's name
// Steps: recover, auto, ui-install (the update interface asked to update now, its clock
// moved to just before the first catalog check), and graphics in the graphics build. Environment:
//   VANTRO_STARTUP_CA     a CA file added to Qt's default TLS configuration
//   VANTRO_STARTUP_LINK   auto: "none" (default), "pending", "absent" (no predicate) or
//                         "forwarded" (a link arrives once the busy dialog shows)
//   VANTRO_STARTUP_CLOSE  a dialog label: that dialog is closed VANTRO_STARTUP_CLOSE_MS (default
//                         0) after it shows
#include <QApplication>
#include <QPointer>
#include <QMap>
#include <QProgressBar>
#include <QProgressDialog>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTimer>
#include <cstdio>

#include "productupdater.h"
#include "productupdatelocations.h"
#include "productupdatestartup.h"
#include "productupdateui.h"
#include "manual_time.h"
#if VANTRO_DRIVER_GRAPHICS
#include "productupdategraphics.h"
#endif

namespace {

void say(const QString &line) {
  std::fputs((line + u'\n').toUtf8().constData(), stdout);
  std::fflush(stdout);
}

// Watches every progress dialog each time it shows: reports it, follows its bar (per label),
// closes it on request.
class DialogWatch : public QObject {
 public:
  std::function<void()> onShown;  // after a dialog has shown

  bool eventFilter(QObject *watched, QEvent *event) override {
    auto *dialog = qobject_cast<QProgressDialog *>(watched);
    if (!dialog || event->type() != QEvent::Show) return false;
    const QString label = dialog->labelText();
    say(QStringLiteral("shown %1|%2|%3").arg(label).arg(int(dialog->windowModality())).arg(dialog->maximum()));
    auto *bar = dialog->findChild<QProgressBar *>();
    if (bar && !seen_.contains(dialog)) {
      seen_.insert(dialog);
      QObject::connect(bar, &QProgressBar::valueChanged, this, [this, dialog](int v) {
        const QString current = dialog->labelText();
        if (v > highest_.value(current, -1)) highest_[current] = v;
      });
    }
    if (qEnvironmentVariable("VANTRO_STARTUP_CLOSE") == label) {
      QTimer::singleShot(qEnvironmentVariableIntValue("VANTRO_STARTUP_CLOSE_MS"), dialog, [dialog] { dialog->close(); });
    }
    if (onShown) onShown();
    return false;
  }
  void report() const {
    for (auto it = highest_.cbegin(); it != highest_.cend(); ++it) say(QStringLiteral("value %1|%2").arg(it.key()).arg(it.value()));
  }

 private:
  QSet<QObject *> seen_;
  QMap<QString, int> highest_;
};

#if VANTRO_DRIVER_GRAPHICS
// The name of the first physical device of the probe's instance.
QString firstDevice(const VulkanProbeResult &probe) {
  if (!probe.lifetime || probe.lifetime->instance == VK_NULL_HANDLE) return {};
  auto gipa = reinterpret_cast<PFN_vkGetInstanceProcAddr>(probe.lifetime->library.resolve("vkGetInstanceProcAddr"));
  VkInstance instance = probe.lifetime->instance;
  auto enumerate = reinterpret_cast<PFN_vkEnumeratePhysicalDevices>(gipa(instance, "vkEnumeratePhysicalDevices"));
  auto properties = reinterpret_cast<PFN_vkGetPhysicalDeviceProperties>(gipa(instance, "vkGetPhysicalDeviceProperties"));
  uint32_t count = 1;
  VkPhysicalDevice device = VK_NULL_HANDLE;
  if (!enumerate || !properties || enumerate(instance, &count, &device) < 0 || count == 0) return {};
  VkPhysicalDeviceProperties p{};
  properties(device, &p);
  return QString::fromUtf8(p.deviceName);
}
#endif

// Asks the update interface to update now and runs until it quits the application (true) or
// a minute has passed.
bool updateNow(const std::function<void(const QString &)> &box) {
  const ProductUpdateTrust trust = ConfiguredProductUpdateTrust();
  ProductUpdater updater(trust, ProductUpdateCacheRoot(trust), [] { return false; });
  vtest::ManualTime time;
  ProductUpdateUiSeams seams;
  seams.time = &time;
  seams.message = box;
  const std::function<void()> action = InstallProductUpdateUi(&updater, {}, seams);
  action();
  bool quit = false;
  QTimer ticks;
  QObject::connect(&ticks, &QTimer::timeout, [&time] {
    if (time.steadyMilliseconds() < 9000) time.advance(1000);  // the ticks, never the first check
  });
  ticks.start(100);
  QTimer::singleShot(60000, qApp, [] { QCoreApplication::exit(1); });
  quit = QCoreApplication::exec() == 0;
  return quit;
}

}  // namespace

int main(int argc, char **argv) {
  QApplication::setOrganizationName(QStringLiteral("Marlesk Games"));
  QApplication::setApplicationName(QStringLiteral("Vantro"));
  QApplication app(argc, argv);
  if (argc < 2) return 2;
  if (qEnvironmentVariableIsSet("VANTRO_STARTUP_CA")) {
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.addCaCertificates(QSslCertificate::fromPath(qEnvironmentVariable("VANTRO_STARTUP_CA")));
    QSslConfiguration::setDefaultConfiguration(config);
  }
  DialogWatch watch;
  app.installEventFilter(&watch);
  say(QStringLiteral("pid %1").arg(QCoreApplication::applicationPid()));
  const auto box = [](const QString &text) { say(QStringLiteral("box ") + text); };
  const QString step = QString::fromLocal8Bit(argv[1]);
  bool result = false;
  if (step == QLatin1String("recover")) {
    result = StartPendingProductUpdateRecovery(box);
  } else if (step == QLatin1String("auto")) {
    const QString link = qEnvironmentVariable("VANTRO_STARTUP_LINK", QStringLiteral("none"));
    bool pending = link == QLatin1String("pending");
    if (link == QLatin1String("forwarded")) watch.onShown = [&pending] { pending = true; };
    std::function<bool()> predicate = [&pending] { return pending; };
    if (link == QLatin1String("absent")) predicate = nullptr;
    result = StartAutomaticProductUpdate(predicate);
  } else if (step == QLatin1String("ui-install")) {
    result = updateNow(box);
#if VANTRO_DRIVER_GRAPHICS
  } else if (step == QLatin1String("graphics")) {
    VulkanProbeResult probe;
    result = PrepareProductGraphics(probe, box);
    say(QStringLiteral("probe %1|%2").arg(probe.status).arg(firstDevice(probe)));
#endif
  } else {
    return 2;
  }
  watch.report();
  say(QStringLiteral("result %1").arg(result ? 1 : 0));
  return 0;
}
