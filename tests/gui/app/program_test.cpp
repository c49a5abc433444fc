// The real program as a user meets it: started under a display of its own (Xvfb with openbox,
// Vulkan through Mesa's lavapipe) with its settings and runtime folders in a temporary HOME.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString kToken = QStringLiteral("abcdefghijklmnopqrstuv");  // 22 allowed characters

bool waitFor(const std::function<bool()> &done, int ms) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > ms) return false;
    QThread::msleep(50);
  }
  return true;
}

class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char *tool : {"Xvfb", "openbox", "xdotool", "import"}) {
      if (QProcess::execute("sh", {"-c", QStringLiteral("command -v %1 >/dev/null").arg(tool)}) != 0) {
        if (qgetenv("CI") == "true") FAIL() << tool << " is missing";
        GTEST_SKIP() << tool << " is missing";
      }
    }
    ASSERT_TRUE(home.isValid());
    for (const char *dir : {"config", "data", "cache", "runtime"}) QDir(home.path()).mkpath(dir);
    chmod(home.filePath("runtime").toLocal8Bit().constData(), 0700);
    env.insert("HOME", home.path());
    env.insert("XDG_CONFIG_HOME", home.filePath("config"));
    env.insert("XDG_DATA_HOME", home.filePath("data"));
    env.insert("XDG_CACHE_HOME", home.filePath("cache"));
    env.insert("XDG_RUNTIME_DIR", home.filePath("runtime"));
    env.insert("SDL_AUDIODRIVER", "dummy");
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("VK_DRIVER_FILES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json");
    if (getuid() == 0) env.insert("QTWEBENGINE_DISABLE_SANDBOX", "1");
    // System libraries' lifetime allocations (D-Bus, fontconfig, the web engine, GL drivers).
    QFile supp(home.filePath("lsan.supp"));
    ASSERT_TRUE(supp.open(QIODevice::WriteOnly));
    supp.write("leak:libdbus-1.so\nleak:libfontconfig.so\nleak:libQt6WebEngineCore.so\nleak:libxkbcommon.so\n"
               "leak:libvulkan_lvp.so\nleak:libGLX_mesa.so\nleak:libgallium\nleak:libLLVM\n");
    supp.close();
    env.insert("LSAN_OPTIONS", "suppressions=" + supp.fileName());
    env.insert("ASAN_OPTIONS", "detect_leaks=1:abort_on_error=1:new_delete_type_mismatch=0");
    startDisplay();
  }
  void TearDown() override {
    for (QProcess *p : {&wm, &xvfb}) {
      p->terminate();
      p->waitForFinished(5000);
    }
  }
  void startDisplay() {
    for (int n = 90 + int(getpid() % 400);; ++n) {
      if (QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n))) continue;
      display = QStringLiteral(":%1").arg(n);
      break;
    }
    xvfb.start("Xvfb", {display, "-screen", "0", "1280x800x24", "-nolisten", "tcp"});
    ASSERT_TRUE(waitFor([&] { return QFile::exists("/tmp/.X11-unix/X" + display.mid(1)); }, 10000));
    env.insert("DISPLAY", display);
    wm.setProcessEnvironment(env);
    wm.start("openbox", {"--sm-disable"});
    QThread::msleep(500);
  }
  // Starts the program; its standard error and output go to the log file of the given name.
  QProcess *start(const QStringList &args, const QString &logName = "first.log") {
    auto *p = new QProcess;
    processes.emplace_back(p);
    p->setProcessEnvironment(env);
    p->setWorkingDirectory(home.path());
    p->setProcessChannelMode(QProcess::MergedChannels);
    p->setStandardOutputFile(home.filePath(logName));
    p->start(VANTRO_PROGRAM, args);
    EXPECT_TRUE(p->waitForStarted(5000));
    return p;
  }
  QString log(const QString &name = "first.log") {
    QFile f(home.filePath(name));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
  }
  bool logHas(const QString &text, int ms = 30000, const QString &name = "first.log") {
    return waitFor([&] { return log(name).contains(text); }, ms);
  }
  int xdotool(const QStringList &args, QString *out = nullptr) {
    QProcess p;
    p.setProcessEnvironment(env);
    p.start("xdotool", args);
    p.waitForFinished(10000);
    if (out) *out = QString::fromUtf8(p.readAllStandardOutput()).trimmed();
    return p.exitCode();
  }
  // The main window: the largest visible window named "Vantro".
  QString mainWindow() {
    QString ids;
    xdotool({"search", "--onlyvisible", "--name", "^Vantro$"}, &ids);
    return ids.split('\n', Qt::SkipEmptyParts).value(0);
  }
  int finish(QProcess *p, int ms = 60000) {
    if (!p->waitForFinished(ms)) return -100;
    return p->exitStatus() == QProcess::NormalExit ? p->exitCode() : -p->exitCode();
  }
  // Closes the main window as a user does, with the window manager's Alt+F4.
  void closeWindow() {
    const QString id = mainWindow();
    ASSERT_FALSE(id.isEmpty());
    xdotool({"windowactivate", "--sync", id});
    xdotool({"key", "--clearmodifiers", "alt+F4"});
  }

  QTemporaryDir home;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  QString display;
  QProcess xvfb, wm;
  std::vector<std::unique_ptr<QProcess>> processes;
};

TEST_F(Program, ShowsItsWindowAndEndsWithZeroWhenClosed) {
  QProcess *client = start({});
  ASSERT_TRUE(logHas("[VantroPortal] stage=")) << log().toStdString();
  ASSERT_TRUE(waitFor([&] { return !mainWindow().isEmpty(); }, 20000));
  QString geometry;
  xdotool({"getwindowgeometry", mainWindow()}, &geometry);
  // 90 % of the screen, clamped to 1280 by 720.
  EXPECT_TRUE(geometry.contains("1152x720")) << geometry.toStdString();
  QProcess import;
  import.setProcessEnvironment(env);
  import.start("import", {"-window", "root", home.filePath("shot.png")});
  ASSERT_TRUE(import.waitForFinished(15000));
  EXPECT_FALSE(QImage(home.filePath("shot.png")).isNull());
  // Settings live under the temporary XDG_CONFIG_HOME, the legacy check marked there.
  EXPECT_TRUE(waitFor([&] { return QFile::exists(home.filePath("config/Marlesk Games/Vantro.conf")); }, 5000));

  closeWindow();
  EXPECT_EQ(finish(client), 0) << log().toStdString();
  const QString text = log();
  const qsizetype bar = text.indexOf("[VantroShell] title bar gone");
  const qsizetype portal = text.indexOf("[VantroShell] portal gone");
  const qsizetype updater = text.indexOf("[VantroShell] updater gone");
  const qsizetype window = text.indexOf("[VantroShell] window gone");
  EXPECT_TRUE(bar >= 0 && bar < portal && portal < updater && updater < window) << text.toStdString();
  EXPECT_FALSE(text.contains("AddressSanitizer")) << text.toStdString();
}

TEST_F(Program, SecondStartsHandOverTheirLinkOrFocusAndEnd) {
  QProcess *client = start({});
  ASSERT_TRUE(logHas("[VantroPortal] stage=")) << log().toStdString();
  // Without a link: only the window comes to the front.
  QProcess *focus = start({}, "focus.log");
  EXPECT_EQ(finish(focus), 0) << log("focus.log").toStdString();
  EXPECT_TRUE(logHas("[VantroShell] window brought to front"));
  EXPECT_FALSE(log().contains("forwarded launch started"));
  // With a link: the first instance starts it.
  QProcess *second = start({"quorvel://iniciar?token=" + kToken}, "second.log");
  EXPECT_EQ(finish(second), 0) << log("second.log").toStdString();
  EXPECT_TRUE(logHas("[VantroShell] forwarded launch started"));
  // A link that fails the rule is not forwarded as a launch: a focus request only.
  QProcess *bad = start({"quorvel://iniciar?token=short"}, "bad.log");
  EXPECT_EQ(finish(bad), 0);
  QThread::msleep(500);
  EXPECT_EQ(log().count("forwarded launch started"), 1);
  closeWindow();
  EXPECT_EQ(finish(client), 0) << log().toStdString();
}

TEST_F(Program, ALaunchLinkStartsAfterTheHealthAcknowledgement) {
  const QString nonce = QStringLiteral("0123456789abcdef0123456789abcdef");
  QProcess *client = start({"quorvel://iniciar?token=" + kToken, "--vantro-update-health", nonce});
  ASSERT_TRUE(logHas("[VantroShell] launch started")) << log().toStdString();
  const QString text = log();
  EXPECT_LT(text.indexOf("[VantroShell] health acknowledgement"), text.indexOf("[VantroShell] launch started"));
  QFile health(home.filePath("data/vantro/application/health-" + nonce));
  ASSERT_TRUE(waitFor([&] { return health.exists(); }, 5000));
  ASSERT_TRUE(health.open(QIODevice::ReadOnly));
  EXPECT_EQ(health.readAll(), QByteArray("healthy:0.6.17\n"));
  closeWindow();
  EXPECT_EQ(finish(client), 0) << log().toStdString();
}

TEST_F(Program, AHeldInstallGuardEndsWithOneAndTheBoxText) {
  QDir runtime(home.filePath("runtime"));
  // The guard's lock file is the only file of that pattern the program makes there.
  QProcess *probe = start({});
  ASSERT_TRUE(logHas("[VantroPortal] stage=")) << log().toStdString();
  const QStringList locks = runtime.entryList({"MarleskGames.Vantro.InstallGuard.*.lock"}, QDir::Files);
  ASSERT_EQ(locks.size(), 1);
  closeWindow();
  ASSERT_EQ(finish(probe), 0);

  QProcess holder;
  holder.start("flock", {"-n", "-o", runtime.filePath(locks[0]), "sleep", "60"});
  ASSERT_TRUE(holder.waitForStarted());
  QThread::msleep(300);
  QProcess *refused = start({}, "refused.log");
  ASSERT_TRUE(logHas("Uma instalacao esta em andamento. Aguarde antes de iniciar o Vantro.", 30000, "refused.log"))
      << log("refused.log").toStdString();
  // The warning box is modal; the user confirms it.
  QThread::msleep(500);
  xdotool({"key", "Return"});
  EXPECT_EQ(finish(refused), 1) << log("refused.log").toStdString();
  holder.kill();
  holder.waitForFinished();

  // The holder is gone: the next start runs.
  QProcess *next = start({}, "next.log");
  EXPECT_TRUE(logHas("[VantroPortal] stage=", 30000, "next.log")) << log("next.log").toStdString();
  closeWindow();
  EXPECT_EQ(finish(next), 0) << log("next.log").toStdString();
}

}  // namespace
