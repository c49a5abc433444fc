// The real program as a user meets it: started under a display of its own (Xvfb with openbox,
// Vulkan through Mesa's lavapipe) with its settings and runtime folders in a temporary HOME,
// against a fake portal and a plain session service on loopback.
#pragma once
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
#include <cstring>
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
#include <X11/Xutil.h>
// Xlib's macros that collide with the test's names.
#undef None
#undef Status
#undef Bool

namespace programtest {

inline const QString kToken = QStringLiteral("abcdefghijklmnopqrstuv");  // 22 allowed characters
// The program's built-in portal host, which the web engine resolves to the fake portal.
inline const char kPortalHost[] = "portal.vantro.invalid";
inline const char kRedeemPath[] = "/api/client/sessions/redeem";

// The fake portal's page: a plain coloured page, the chat bridge with a two-message
// conversation whose first reply fails, and a logger that reports to "/log".
inline const char kPortalPage[] = R"(<!doctype html><html><head><style>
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

// How many times longer the program takes in this build. Under ThreadSanitizer it runs several
// times slower, and so do the stack's console and service: every bound the tests wait within (as
// long as a user would wait) stretches by this, while the state they wait for stays the same.
#if defined(__SANITIZE_THREAD__)
inline constexpr int kSlowerBuild = 4;
#else
inline constexpr int kSlowerBuild = 1;
#endif

// Waits until done() holds, for at most ms (times kSlowerBuild).
inline bool waitFor(const std::function<bool()> &done, int ms) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > qint64(ms) * kSlowerBuild) return false;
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
#if defined(__SANITIZE_THREAD__)
    // The sanitizer's lock-order detector fails an internal check of its own (a lock it believes
    // held being taken again) on the software Vulkan driver's locks, which ends the program; the
    // program's races are still checked, and the suites check our locks' order. The longest
    // history: a stream's queued calls hand their functor over through Qt's event queue, which
    // the suppressions know by the functor's copy on the sending thread; with a shorter history
    // a long stream outlives that copy's stack and the hand-over is reported as a race.
    env.insert("TSAN_OPTIONS", env.value("TSAN_OPTIONS") + ":detect_deadlocks=0:history_size=7");
#endif
    // The tests read the developer's lines ([VantroPortal], [VantroShell], the web engine's), which
    // the program prints only at verbose: a developer's own switch brings them back.
    env.insert("QT_LOGGING_RULES", "*.info=true");
    if (withFakePortal()) startPortal();
    startDisplay();
  }
  // False where the test brings a portal and session service of its own.
  virtual bool withFakePortal() const { return true; }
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
    if (launcher.isEmpty())
      p->start(VANTRO_PROGRAM, args);
    else
      p->start(launcher.first(), launcher.mid(1) + QStringList{VANTRO_PROGRAM} + args);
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
  // The main window: the largest visible window on the screen named "Vantro" that is no other
  // window's transient. The portal's host window carries the same name (Qt gives an untitled
  // window the program's) and, over the main window, its inside's size; it is the main window's
  // transient, which the main window never is.
  QString mainWindow() {
    QString ids;
    xdotool({"search", "--onlyvisible", "--name", ""}, &ids);
    QString best;
    int bestArea = 0;
    for (const QString &id : ids.split('\n', Qt::SkipEmptyParts)) {
      QString name;
      xdotool({"getwindowname", id}, &name);
      if (name != "Vantro" || isTransient(id)) continue;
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
    if (!p->waitForFinished(ms * kSlowerBuild)) return -100;
    return p->exitStatus() == QProcess::NormalExit ? p->exitCode() : -p->exitCode();
  }
  // True when the window names another as the one it belongs to (WM_TRANSIENT_FOR).
  bool isTransient(const QString &id) {
    Display *x = XOpenDisplay(display.toLatin1().constData());
    if (!x) return false;
    Window owner = 0;
    const bool transient = XGetTransientForHint(x, Window(id.toULong()), &owner) != 0 && owner != 0;
    XCloseDisplay(x);
    return transient;
  }
  // A window's place and size on the display.
  QRect windowRect(const QString &id) {
    QString text;
    xdotool({"getwindowgeometry", "--shell", id}, &text);
    QMap<QString, int> v;
    for (const QString &line : text.split('\n')) v[line.section('=', 0, 0)] = line.section('=', 1).toInt();
    return QRect(v["X"], v["Y"], v["WIDTH"], v["HEIGHT"]);
  }
  // The window's inside on the screen, as X places it (xdotool's position counts the frame twice
  // under some window managers).
  QRect insideOf(const QString &id) {
    if (id.isEmpty()) return {};
    Display *x = XOpenDisplay(display.toLatin1().constData());
    if (!x) return {};
    XWindowAttributes a{};
    int rx = 0, ry = 0;
    Window child = 0;
    const Window w = Window(id.toULong());
    QRect out;
    if (XGetWindowAttributes(x, w, &a) && XTranslateCoordinates(x, w, DefaultRootWindow(x), 0, 0, &rx, &ry, &child))
      out = QRect(rx, ry, a.width, a.height);
    XCloseDisplay(x);
    return out;
  }
  // Where a stream of that size is drawn: the main window's inside, the aspect kept, centred.
  QRect pictureRect(int width, int height) {
    const QRect w = insideOf(mainWindow());
    const int h = w.width() * height / width;
    if (h <= w.height()) return QRect(w.x(), w.y() + (w.height() - h) / 2, w.width(), h);
    const int scaled = w.height() * width / height;
    return QRect(w.x() + (w.width() - scaled) / 2, w.y(), scaled, w.height());
  }
  // The frame number the test console burns into its picture's top left corner (five digits of
  // 3x5 cells, a cell 1/40 of the stream's height), read from the picture's place on the
  // screen; -1 when it does not show one.
  static int frameCounterOf(const QImage &shot, const QRect &video, int streamHeight) {
    static const uint8_t kDigits[10][5] = {{7, 5, 5, 5, 7}, {2, 6, 2, 2, 7}, {7, 1, 7, 4, 7}, {7, 1, 7, 1, 7},
                                           {5, 5, 7, 1, 1}, {7, 4, 7, 1, 7}, {7, 4, 7, 5, 7}, {7, 1, 1, 1, 1},
                                           {7, 5, 7, 5, 7}, {7, 5, 7, 1, 7}};
    if (video.isEmpty()) return -1;
    const double cell = double(streamHeight / 40) * video.height() / streamHeight;
    int value = 0;
    for (int d = 0; d < 5; d++) {
      uint8_t rows[5] = {};
      for (int gy = 0; gy < 5; gy++)
        for (int gx = 0; gx < 3; gx++) {
          const QPoint at(video.x() + int((1 + d * 4 + gx + 0.5) * cell), video.y() + int((1 + gy + 0.5) * cell));
          if (!shot.rect().contains(at)) return -1;
          if (qGray(shot.pixel(at)) > 150) rows[gy] |= uint8_t(4 >> gx);
        }
      int digit = -1;
      for (int n = 0; n < 10; n++)
        if (std::memcmp(rows, kDigits[n], 5) == 0) digit = n;
      if (digit < 0) return -1;
      value = value * 10 + digit;
    }
    return value;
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
  // The program is started through this command when it is set (e.g. "ip netns exec NS").
  QStringList launcher;
};

}  // namespace programtest
