// The real program as a user meets it: started under a display of its own (Xvfb with openbox,
// Vulkan through Mesa's lavapipe) with its settings and runtime folders in a temporary HOME.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QUrlQuery>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fakewebapi.h"

#include <X11/Xlib.h>
// Xlib's macros that collide with the test's names.
#undef None
#undef Status
#undef Bool

namespace {

const QString kToken = QStringLiteral("abcdefghijklmnopqrstuv");  // 22 allowed characters
// The program's built-in portal host, which the web engine resolves to the fake portal.
const char kPortalHost[] = "portal.vantro.invalid";
const char kRedeemPath[] = "/api/client/sessions/redeem";

// The fake portal's page: a plain coloured page, the chat bridge with a two-message
// conversation whose first reply fails, and a logger that reports to "/log".
const char kPortalPage[] = R"(<!doctype html><html><head><style>
body{margin:0;background:rgb(30,150,90);color:#fff;font:28px sans-serif}</style></head>
<body><h1>Portal de teste</h1><script>
function log(k,v){fetch('/log?'+k+'='+encodeURIComponent(v));}
var messages=[{id:'1',author_kind:'AGENT',body:'Olá! Como posso ajudar?'},
              {id:'2',author_kind:'PLAYER',body:'Minha sessão caiu.'}];
var results={}, replies=0;
window.vantroNativeChat={
  request:function(r){log('chat',JSON.stringify(r));var res={status:204,body:{}};
    if(r.operation==='history')res={status:200,body:{account:'conta-1',captureAvailable:false,messages:messages,before:''}};
    if(r.operation==='reply')res=(replies++===0)?{status:500,body:{error:'Falha no envio'}}:{status:201,body:{}};
    results[r.id]=res;return true;},
  poll:function(id){var o={revision:1,imageAttachments:true};if(id&&results[id]){o.result=results[id];delete results[id];}return o;}};
</script></body></html>)";

// The session service as a plain HTTP peer on loopback (the session client takes http only
// there): it records each request line and answers 503, so a launch ends in a session error.
class PlainSessionService {
 public:
  PlainSessionService() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 || listen(fd_, 8) != 0) return;
    socklen_t len = sizeof(addr);
    getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~PlainSessionService() {
    stopping_ = true;
    if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  int port() const { return port_; }
  int count(const std::string &line) {
    std::lock_guard<std::mutex> lock(mutex_);
    return int(std::count(lines_.begin(), lines_.end(), line));
  }

 private:
  void serve() {
    while (!stopping_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      timeval tv{2, 0};
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
      std::string head;
      char ch;
      while (head.size() < 65536 && head.find("\r\n\r\n") == std::string::npos && recv(c, &ch, 1, 0) == 1) head += ch;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(head.substr(0, head.find(" HTTP/")));
      }
      const char reply[] = "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
                           "Content-Length: 22\r\nConnection: close\r\n\r\n{\"error\":\"fora do ar\"}";
      send(c, reply, sizeof(reply) - 1, MSG_NOSIGNAL);
      close(c);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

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
    // Leaks are reported but do not set the exit code: allocations of libraries unloaded before
    // the exit (the Vulkan driver's) cannot be told apart by name; sanitizerReport() keeps ours.
    env.insert("LSAN_OPTIONS", "exitcode=0:suppressions=" + supp.fileName());
    env.insert("ASAN_OPTIONS", "detect_leaks=1:abort_on_error=0:new_delete_type_mismatch=0");
    startPortal();
    startDisplay();
  }
  void TearDown() override {
    for (QProcess *p : {&wm, &xvfb}) {
      p->terminate();
      p->waitForFinished(5000);
    }
  }
  // The fake portal and session service on loopback, trusted by the web engine (the NSS
  // database under HOME); the session service beside it in plain HTTP. The portal's
  // built-in host reaches the fake through it as the web engine's HTTPS proxy.
  void startPortal() {
    portal.set_certificate_names({kPortalHost});
    ASSERT_TRUE(portal.start());
    portal.set_handler([](const fakewebapi::Request &request) {
      fakewebapi::Response r;
      if (request.path == "/vantro") {
        r.body = kPortalPage;
        r.content_type = "text/html; charset=utf-8";
      } else if (request.path == "/log") {
        r.status = 204;
      } else {
        r.status = 404;
      }
      return r;
    });
    const QString db = home.filePath(".pki/nssdb");
    QDir().mkpath(db);
    ASSERT_EQ(QProcess::execute("certutil", {"-d", "sql:" + db, "-N", "--empty-password"}), 0);
    ASSERT_EQ(QProcess::execute("certutil", {"-d", "sql:" + db, "-A", "-n", "vantro-test-portal", "-t", "C,,", "-i",
                                             QString::fromStdString(portal.ca_file())}),
              0);
    env.insert("QUORVEL_SESSION_API_URL", QStringLiteral("http://127.0.0.1:%1%2").arg(sessions.port()).arg(kRedeemPath));
    // The web engine reaches the portal host through the fake, which takes CONNECT as a proxy.
    env.insert("https_proxy", QString::fromStdString("http://" + portal.host()));
    env.insert("no_proxy", "127.0.0.1,localhost");
  }
  // The page's log entries of one kind.
  QStringList pageLog(const QString &kind) {
    QStringList out;
    for (const fakewebapi::Request &request : portal.requests()) {
      if (request.path != "/log") continue;
      const QUrlQuery query(QString::fromStdString(request.query));
      if (query.hasQueryItem(kind)) out << query.queryItemValue(kind, QUrl::FullyDecoded);
    }
    return out;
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
  // The main window: the largest visible window on the screen named "Vantro".
  QString mainWindow() {
    QString ids;
    xdotool({"search", "--onlyvisible", "--name", ""}, &ids);
    QString best;
    int bestArea = 0;
    for (const QString &id : ids.split('\n', Qt::SkipEmptyParts)) {
      QString name;
      xdotool({"getwindowname", id}, &name);
      if (name != "Vantro") continue;
      const QRect r = windowRect(id);
      if (r.x() < 0 || r.y() < 0 || r.width() * r.height() <= bestArea) continue;
      best = id;
      bestArea = r.width() * r.height();
    }
    return best;
  }
  // The sanitizer findings that concern the program's own code: memory errors, undefined
  // behaviour, and leaks with a frame in the program (unloaded libraries show no module).
  static QString sanitizerReport(const QString &text) {
    if (text.contains("ERROR: AddressSanitizer") || text.contains("runtime error:")) return text;
    QString ours;
    for (const QString &block : text.split("\n\n")) {
      if (!block.contains("leak of")) continue;
      if (block.contains(VANTRO_SOURCE_DIR) || block.contains("/Vantro+")) ours += block + "\n\n";
    }
    return ours;
  }
  int finish(QProcess *p, int ms = 60000) {
    if (!p->waitForFinished(ms)) return -100;
    return p->exitStatus() == QProcess::NormalExit ? p->exitCode() : -p->exitCode();
  }
  // A window's place and size on the display.
  QRect windowRect(const QString &id) {
    QString text;
    xdotool({"getwindowgeometry", "--shell", id}, &text);
    QMap<QString, int> v;
    for (const QString &line : text.split('\n')) v[line.section('=', 0, 0)] = line.section('=', 1).toInt();
    return QRect(v["X"], v["Y"], v["WIDTH"], v["HEIGHT"]);
  }
  QImage screenshot() {
    QProcess import;
    import.setProcessEnvironment(env);
    import.start("import", {"-window", "root", home.filePath("shot.png")});
    if (!import.waitForFinished(15000)) return {};
    return QImage(home.filePath("shot.png"));
  }
  static bool near(QRgb pixel, QColor color, int tolerance = 24) {
    return std::abs(qRed(pixel) - color.red()) <= tolerance && std::abs(qGreen(pixel) - color.green()) <= tolerance &&
           std::abs(qBlue(pixel) - color.blue()) <= tolerance;
  }
  // Closes the main window as the window manager's close button does: WM_DELETE_WINDOW.
  void closeWindow() {
    const QString id = mainWindow();
    ASSERT_FALSE(id.isEmpty());
    Display *x = XOpenDisplay(display.toLatin1().constData());
    ASSERT_NE(x, nullptr);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = Window(id.toULong());
    event.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = long(XInternAtom(x, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(x, event.xclient.window, False, NoEventMask, &event);
    XFlush(x);
    XCloseDisplay(x);
  }


  QTemporaryDir home;
  fakewebapi::FakeWebApi portal;
  PlainSessionService sessions;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  QString display;
  QProcess xvfb, wm;
  std::vector<std::unique_ptr<QProcess>> processes;
};

TEST_F(Program, ShowsItsWindowAndEndsWithZeroWhenClosed) {
  QProcess *client = start({});
  ASSERT_TRUE(logHas("[VantroPortal] stage=")) << log().toStdString();
  ASSERT_TRUE(waitFor([&] { return !mainWindow().isEmpty(); }, 30000)) << log().toStdString();
  QString geometry;
  xdotool({"getwindowgeometry", mainWindow()}, &geometry);
  // 90 % of the screen, clamped to 1280 by 720.
  EXPECT_TRUE(geometry.contains("1152x720")) << geometry.toStdString();
  // The portal page fills the window.
  ASSERT_TRUE(logHas("[VantroPortal] stage=ready")) << log().toStdString();
  const QRect frame = windowRect(mainWindow());
  EXPECT_TRUE(waitFor([&] { return near(screenshot().pixel(frame.center()), QColor(30, 150, 90)); }, 20000))
      << "portal colour missing at the window's centre";
  // Settings live under the temporary XDG_CONFIG_HOME, the legacy check marked there.
  EXPECT_TRUE(waitFor([&] { return QFile::exists(home.filePath("config/Marlesk Games/Vantro.conf")); }, 5000));

  closeWindow();
  EXPECT_EQ(finish(client), 0) << log().toStdString();
  const QString text = log();
  const qsizetype bar = text.indexOf("[VantroShell] title bar gone");
  const qsizetype chat = text.indexOf("[VantroShell] support chat gone");
  const qsizetype portal = text.indexOf("[VantroShell] portal gone");
  const qsizetype updater = text.indexOf("[VantroShell] updater gone");
  const qsizetype window = text.indexOf("[VantroShell] window gone");
  EXPECT_TRUE(bar >= 0 && bar < chat && chat < portal && portal < updater && updater < window) << text.toStdString();
  EXPECT_TRUE(sanitizerReport(text).isEmpty()) << sanitizerReport(text).toStdString();
}

TEST_F(Program, SecondStartsHandOverTheirLinkOrFocusAndEnd) {
  QProcess *client = start({});
  ASSERT_TRUE(logHas("[VantroPortal] stage=")) << log().toStdString();
  // Without a link: only the window comes to the front.
  QProcess *focus = start({}, "focus.log");
  EXPECT_EQ(finish(focus), 0) << log("focus.log").toStdString();
  EXPECT_TRUE(logHas("[VantroShell] window brought to front"));
  EXPECT_FALSE(log().contains("forwarded launch started"));
  // With a link: the first instance starts it, and the fake session service sees the redeem.
  QProcess *second = start({"quorvel://iniciar?token=" + kToken}, "second.log");
  EXPECT_EQ(finish(second), 0) << log("second.log").toStdString();
  EXPECT_TRUE(logHas("[VantroShell] forwarded launch started"));
  EXPECT_TRUE(waitFor([&] { return sessions.count(std::string("POST ") + kRedeemPath) == 1; }, 30000)) << log().toStdString();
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
  // The fake session service sees the redeem.
  EXPECT_TRUE(waitFor([&] { return sessions.count(std::string("POST ") + kRedeemPath) == 1; }, 30000)) << log().toStdString();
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

// F11 in the portal toggles full screen; F5 selects the input profile 1 in the window.
TEST_F(Program, FunctionKeysInThePortal) {
  QProcess *client = start({});
  ASSERT_TRUE(logHas("[VantroPortal] stage=ready")) << log().toStdString();
  const QString main = mainWindow();
  ASSERT_FALSE(main.isEmpty());
  xdotool({"windowactivate", "--sync", main});
  QThread::msleep(300);
  xdotool({"key", "F11"});
  EXPECT_TRUE(waitFor([&] { return windowRect(mainWindow()).size() == QSize(1280, 800); }, 10000));
  xdotool({"key", "F11"});
  EXPECT_TRUE(waitFor([&] { return windowRect(mainWindow()).size() == QSize(1152, 720); }, 10000))
      << windowRect(mainWindow()).width() << "x" << windowRect(mainWindow()).height();
  xdotool({"key", "F5"});
  EXPECT_TRUE(logHas("[VantroShell] portal input profile 1, current 1", 10000)) << log().toStdString();
  closeWindow();
  EXPECT_EQ(finish(client), 0) << log().toStdString();
}

// Over a title bar tall enough for it, the title-bar strip's full-screen button toggles full
// screen as F11 does and its tips button opens the portal's tips.
TEST_F(Program, TitleBarStripButtons) {
  QDir().mkpath(home.filePath("config/openbox"));
  QFile rc(home.filePath("config/openbox/rc.xml"));
  ASSERT_TRUE(rc.open(QIODevice::WriteOnly));
  rc.write(R"(<?xml version="1.0"?><openbox_config xmlns="http://openbox.org/3.4/rc"><theme><name>Clearlooks</name>
<font place="ActiveWindow"><name>Sans</name><size>20</size></font>
<font place="InactiveWindow"><name>Sans</name><size>20</size></font></theme></openbox_config>)");
  rc.close();
  QProcess reconfigure;
  reconfigure.setProcessEnvironment(env);
  reconfigure.start("openbox", {"--reconfigure"});
  reconfigure.waitForFinished(5000);
  QThread::msleep(500);

  QProcess *client = start({});
  ASSERT_TRUE(logHas("[VantroPortal] stage=ready")) << log().toStdString();
  const QString main = mainWindow();
  ASSERT_FALSE(main.isEmpty());
  QString strips;
  ASSERT_TRUE(waitFor(
      [&] {
        strips.clear();
        xdotool({"search", "--onlyvisible", "--name", "Vantro · Atalhos"}, &strips);
        return !strips.trimmed().isEmpty();
      },
      10000))
      << "no strip over the title bar";
  const QRect strip = windowRect(strips.split('\n').value(0).trimmed());
  // Buttons of 34 pixels, 3 apart after a margin of 2: full screen third, tips fifth.
  const auto clickButton = [&](int index) {
    xdotool({"mousemove", QString::number(strip.x() + 2 + index * 37 + 17), QString::number(strip.y() + 12)});
    xdotool({"click", "1"});
  };
  clickButton(2);
  EXPECT_TRUE(waitFor([&] { return windowRect(mainWindow()).size() == QSize(1280, 800); }, 10000));
  xdotool({"windowactivate", "--sync", main});
  xdotool({"key", "F11"});
  EXPECT_TRUE(waitFor([&] { return windowRect(mainWindow()).size() == QSize(1152, 720); }, 10000));
  QThread::msleep(500);
  clickButton(4);
  EXPECT_TRUE(logHas("[VantroShell] desktop tips hasController=false", 10000)) << log().toStdString();
  closeWindow();
  EXPECT_EQ(finish(client), 0) << log().toStdString();
}

// Started by its bare name through PATH from a folder with a "qml" folder of its own, the
// program's QML import folder is still the one beside the executable.
TEST_F(Program, ThroughPathTheQmlFolderIsTheProgramsOwn) {
  QDir(home.path()).mkpath("elsewhere/qml/Marker");
  const QString program = QFileInfo(VANTRO_PROGRAM).absoluteFilePath();
  env.insert("PATH", QFileInfo(program).absolutePath() + ":" + env.value("PATH"));
  auto *p = new QProcess;
  processes.emplace_back(p);
  p->setProcessEnvironment(env);
  p->setWorkingDirectory(home.filePath("elsewhere"));
  p->setProcessChannelMode(QProcess::MergedChannels);
  p->setStandardOutputFile(home.filePath("first.log"));
  QStringList args{"-c", "exec \"$0\" \"$@\"", QFileInfo(program).fileName()};
  p->start("sh", args);
  ASSERT_TRUE(p->waitForStarted(5000));
  ASSERT_TRUE(logHas("[VantroPortal] stage=ready")) << log().toStdString();
  // The environment the program set for itself, as its web engine process inherited it.
  QProcess children;
  children.start("pgrep", {"-P", QString::number(p->processId())});
  children.waitForFinished(5000);
  const QString child = QString::fromUtf8(children.readAllStandardOutput()).split('\n').value(0).trimmed();
  ASSERT_FALSE(child.isEmpty());
  QFile environ(QStringLiteral("/proc/%1/environ").arg(child));
  ASSERT_TRUE(environ.open(QIODevice::ReadOnly));
  QString imports;
  for (const QByteArray &entry : environ.readAll().split('\0'))
    if (entry.startsWith("QML_IMPORT_PATH=")) imports = QString::fromUtf8(entry.mid(16));
  EXPECT_EQ(imports, QFileInfo(program).canonicalPath() + "/qml");
  closeWindow();
  EXPECT_EQ(finish(p), 0) << log().toStdString();
}

TEST_F(Program, TheSupportChatOverThePortal) {
  QProcess *client = start({});
  ASSERT_TRUE(logHas("[VantroPortal] stage=ready")) << log().toStdString();
  const QString main = mainWindow();
  ASSERT_FALSE(main.isEmpty());
  const QRect frame = windowRect(main);
  // F12 in the portal opens the chat, which loads the conversation through the page.
  xdotool({"windowactivate", "--sync", main});
  QThread::msleep(300);
  xdotool({"key", "F12"});
  ASSERT_TRUE(logHas("[VantroShell] input grab count=1")) << log().toStdString();
  ASSERT_TRUE(waitFor([&] { return pageLog("chat").join(' ').contains("\"operation\":\"history\""); }, 20000));
  // Bottom right over the portal: the chat's ground and both bubbles' colours.
  bool shown = waitFor(
      [&] {
        const QImage shot = screenshot();
        const QRect chat(frame.right() - 420 - 15, frame.bottom() - 560 - 15, 420, 560);
        bool ground = false, support = false, player = false;
        for (int y = chat.top() + 4; y < chat.bottom() - 4; y += 3)
          for (int x = chat.left() + 4; x < chat.right() - 4; x += 3) {
            const QRgb p = shot.pixel(x, y);
            ground |= near(p, QColor(0x10, 0x14, 0x1b), 3);
            support |= near(p, QColor(0x19, 0x1e, 0x27), 3);
            player |= near(p, QColor(0x0c, 0x25, 0x33), 3);
          }
        return ground && support && player && near(shot.pixel(frame.left() + 40, frame.top() + 200), QColor(30, 150, 90));
      },
      20000);
  EXPECT_TRUE(shown) << "chat with two messages not seen over the portal";

  // A send that the page fails, then the same message again: the same requestId.
  QThread::msleep(500);
  xdotool({"type", "--delay", "20", "tela preta"});
  xdotool({"key", "ctrl+Return"});
  ASSERT_TRUE(waitFor([&] { return pageLog("chat").join('\n').count("\"operation\":\"reply\"") == 1; }, 20000));
  QThread::msleep(2000);
  xdotool({"key", "ctrl+Return"});
  ASSERT_TRUE(waitFor([&] { return pageLog("chat").join('\n').count("\"operation\":\"reply\"") == 2; }, 20000));
  QStringList ids;
  for (const QString &entry : pageLog("chat")) {
    const QJsonObject request = QJsonDocument::fromJson(entry.toUtf8()).object();
    if (request.value("operation") == "reply") ids << request.value("requestId").toString();
  }
  ASSERT_EQ(ids.size(), 2);
  EXPECT_EQ(ids[0], ids[1]);
  EXPECT_EQ(ids[0].size(), 36);

  // F12 in the chat closes it; the grab is gone.
  xdotool({"key", "F12"});
  EXPECT_TRUE(logHas("[VantroShell] input grab count=0")) << log().toStdString();
  closeWindow();
  EXPECT_EQ(finish(client), 0) << log().toStdString();
}

}  // namespace
