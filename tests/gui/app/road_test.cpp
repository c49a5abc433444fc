// The product road of the real program as a user travels it: the local service stack
// (tests/tools/vantro-stack: the session service and portal in a client namespace, the
// wireguard-go gateway and vantro-console behind it) started for each test, the program started
// in the client namespace with a launch link, driven by xdotool and a virtual game controller
// (tests/tools/virtual_pad.c, preloaded), its audio written by SDL's disk driver. Needs root and
// namespaces: skipped outside CI when they are missing, failed in CI.
#include "program_fixture.h"

#include <QCryptographicHash>
#include <QRegularExpression>
#include <QSettings>

#include <csignal>
#include <cstring>
#include <functional>

#include "productconstants.h"
#include "test_picture.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

namespace {

using namespace programtest;

// The console's picture: small, so that the test's encode and decode stay quick.
constexpr int kWidth = 640, kHeight = 360, kFps = 50, kFrames = 100;

// The console's frames as it encodes them and a decoder sees them, RGB, one buffer a frame.
const std::vector<QImage> &consoleFrames() {
  static const std::vector<QImage> frames = [] {
    std::vector<QImage> out;
    vantro_console::Picture picture;
    picture.width = kWidth;
    picture.height = kHeight;
    picture.fps = kFps;
    std::string error;
    // The same frames and key frame interval as vantro-console's own start.
    if (!vantro_console::encode_picture(&picture, kFrames, kFps, &error)) return out;
    const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext *ctx = avcodec_alloc_context3(codec);
    AVPacket *packet = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    SwsContext *sws = nullptr;
    if (ctx && packet && frame && avcodec_open2(ctx, codec, nullptr) == 0) {
      auto take = [&] {
        while (avcodec_receive_frame(ctx, frame) == 0) {
          sws = sws_getCachedContext(sws, frame->width, frame->height, AVPixelFormat(frame->format), kWidth, kHeight,
                                     AV_PIX_FMT_RGB24, SWS_BICUBIC, nullptr, nullptr, nullptr);
          QImage rgb(kWidth, kHeight, QImage::Format_RGB888);
          uint8_t *dst[1] = {rgb.bits()};
          const int stride[1] = {int(rgb.bytesPerLine())};
          sws_scale(sws, frame->data, frame->linesize, 0, frame->height, dst, stride);
          out.push_back(rgb);
        }
      };
      for (size_t i = 0; i < picture.aus.size(); i++) {
        std::vector<uint8_t> au = i == 0 ? picture.header : std::vector<uint8_t>{};
        au.insert(au.end(), picture.aus[i].begin(), picture.aus[i].end());
        packet->data = au.data();
        packet->size = int(au.size());
        if (avcodec_send_packet(ctx, packet) == 0) take();
      }
      avcodec_send_packet(ctx, nullptr);
      take();
    }
    sws_freeContext(sws);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&ctx);
    return out;
  }();
  return frames;
}

// The stack in the foreground, as a user starts it; its settings are read from what it prints.
class Stack {
 public:
  ~Stack() { stop(); }
  // 0 ready, 77 namespaces unavailable, else failed (the output in *why).
  int start(QString *why, const QStringList &options = {}, const QStringList &console = {}) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("VANTRO_CONSOLE", VANTRO_CONSOLE_PROGRAM);
    env.insert("VANTRO_SERVICE", VANTRO_SERVICE_PROGRAM);
    process_.setProcessEnvironment(env);
    process_.setProcessChannelMode(QProcess::MergedChannels);
    process_.start(QStringLiteral(VANTRO_SOURCE_DIR "/tests/tools/vantro-stack"),
                   options + QStringList{"--", "--size", QStringLiteral("%1x%2").arg(kWidth).arg(kHeight), "--fps", QString::number(kFps),
                    "--frames", QString::number(kFrames)} + console);
    if (!process_.waitForStarted(5000)) return 1;
    QElapsedTimer t;
    t.start();
    while (!output_.contains("stack ready") && t.elapsed() < 120000 * kSlowerBuild) {
      if (process_.state() == QProcess::NotRunning) break;
      process_.waitForReadyRead(200);
      output_ += QString::fromUtf8(process_.readAll());
    }
    *why = output_;
    if (output_.contains("stack ready")) return 0;
    process_.waitForFinished(5000);
    return process_.exitStatus() == QProcess::NormalExit && process_.exitCode() == 77 ? 77 : 1;
  }
  void stop() {
    if (process_.state() == QProcess::NotRunning) return;
    ::kill(pid_t(process_.processId()), SIGTERM);
    if (!process_.waitForFinished(60000)) process_.kill();
  }
  QString value(const QString &key) const {
    const QRegularExpression line(QStringLiteral("^%1=(.*)$").arg(key), QRegularExpression::MultilineOption);
    return line.match(output_).captured(1).trimmed();
  }
  // The console's log, with the logs of its earlier runs in front.
  QString consoleLog() const {
    QString text;
    for (const QString &name : {value("STATE_DIR") + "/console.earlier.log", value("CONSOLE_LOG")}) {
      QFile f(name);
      if (f.open(QIODevice::ReadOnly)) text += QString::fromUtf8(f.readAll());
    }
    return text;
  }
  qint64 consolePid() const {
    QFile f(value("STATE_DIR") + "/console.pid");
    return f.open(QIODevice::ReadOnly) ? f.readAll().trimmed().toLongLong() : 0;
  }
  // With --keep-running: starts an ended console again.
  void restartConsole() { ::kill(pid_t(process_.processId()), SIGUSR1); }
  // What the stack printed after it came up.
  QString output() {
    process_.waitForReadyRead(0);
    output_ += QString::fromUtf8(process_.readAll());
    return output_;
  }


 private:
  QProcess process_;
  QString output_;
};

class ProgramProductRoad : public Program {
 protected:
  bool withFakePortal() const override { return false; }
  virtual QStringList stackOptions() const { return {}; }
  virtual QStringList consoleOptions() const { return {}; }
  void SetUp() override {
    Program::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    QString why;
    const int up = stack.start(&why, stackOptions(), consoleOptions());
    if (up == 77) {
      if (qgetenv("CI") == "true") FAIL() << "the namespaces cannot run: " << why.toStdString();
      GTEST_SKIP() << "the namespaces cannot run here: " << why.trimmed().toStdString();
    }
    ASSERT_EQ(up, 0) << why.toStdString();
    link = stack.value("LAUNCH_LINK");
    ASSERT_TRUE(link.startsWith("quorvel://")) << why.toStdString();
    // The web engine's trust of the service, from the stack's client home.
    ASSERT_EQ(QProcess::execute("cp", {"-a", stack.value("CLIENT_HOME") + "/.pki", home.path()}), 0);
    launcher = {"ip", "netns", "exec", stack.value("CLIENT_NS")};
    env.insert("SDL_AUDIODRIVER", "disk");
    env.insert("SDL_DISKAUDIOFILE", home.filePath("audio.raw"));
    setPad(0, 0, 0);
    env.insert("VANTRO_VIRTUAL_PAD", home.filePath("pad"));
    env.insert("LD_PRELOAD", VANTRO_VIRTUAL_PAD_LIBRARY);
    // The controller's library is preloaded ahead of the sanitizer's runtime.
    env.insert("ASAN_OPTIONS", env.value("ASAN_OPTIONS") + ":verify_asan_link_order=0");
    ASSERT_FALSE(consoleFrames().empty()) << "the console's picture did not encode";
  }
  void TearDown() override {
    if (HasFailure()) {
      // The program's log, screenshots and the console's log stay for a look.
      home.setAutoRemove(false);
      QFile::copy(stack.value("CONSOLE_LOG"), home.filePath("console.log"));
      std::fprintf(stderr, "kept %s\n", qPrintable(home.path()));
    }
    processes.clear();  // the programs first, while the namespaces exist
    stack.stop();
    Program::TearDown();
  }

  void setPad(unsigned buttons, int lx, int ly) {
    QFile f(home.filePath("pad.new"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QStringLiteral("%1 %2 %3 0 0\n").arg(buttons).arg(lx).arg(ly).toLatin1());
    f.close();
    ::rename(home.filePath("pad.new").toLocal8Bit().constData(), home.filePath("pad").toLocal8Bit().constData());
  }
  bool consoleHas(const QString &text, int times = 1, int ms = 60000) {
    return waitFor([&] { return stack.consoleLog().count(text) >= times; }, ms);
  }
  QString serviceLog() {
    QFile f(stack.value("SERVICE_LOG"));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
  }
  bool serviceHas(const QString &text, int ms = 60000) {
    return waitFor([&] { return serviceLog().contains(text); }, ms);
  }
  // The console's picture on the screen, then the user's stop from the stream menu (the
  // console has then seen `ended` sessions end), the window's close and a clean exit.
  void pictureThenQuitAndClose(QProcess *client, int ended = 1) {
    int shown = -1;
    EXPECT_GT(shownPicture(&shown), 30.0) << "frame " << shown;
    quitFromTheStreamMenu();
    ASSERT_TRUE(consoleHas("session: ended by the client", ended)) << log().toStdString();
    closeWindow();
    EXPECT_EQ(finish(client), 0) << log().toStdString();
    EXPECT_TRUE(sanitizerReport(log()).isEmpty()) << sanitizerReport(log()).toStdString();
  }
  // A control request of the test service (POST), from inside the client namespace.
  void serviceControl(const QString &path) {
    QProcess curl;
    curl.start("ip", {"netns", "exec", stack.value("CLIENT_NS"), "curl", "-sk", "--max-time", "10", "-X", "POST",
                      "https://127.0.0.1" + path});
    ASSERT_TRUE(curl.waitForFinished(20000));
    ASSERT_EQ(curl.exitCode(), 0) << path.toStdString() << ": " << curl.readAllStandardError().toStdString();
    EXPECT_TRUE(curl.readAllStandardOutput().contains("\"armed\":1")) << path.toStdString();
  }
  // Where the picture is: the window's inside, the stream's aspect kept, centred.
  QRect videoRect() { return pictureRect(kWidth, kHeight); }
  static int counterOf(const QImage &shot, const QRect &video) {
    const int value = frameCounterOf(shot, video, kHeight);
    return value < kFrames ? value : -1;
  }
  // The PSNR in dB of the shown picture against the console's decoded frame of the counter it
  // shows, at the stream's size; the top rows, under the remaining-time box, are left out.
  double decibelsOfShown(const QImage &shot, int *counter) {
    const QRect video = videoRect();
    *counter = counterOf(shot, video);
    if (*counter < 0) return 0;
    const int top = 12;
    shot.copy(video).scaled(kWidth, kHeight, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
        .copy(0, top, kWidth, kHeight - top)
        .save(home.filePath("shown.png"));
    consoleFrames()[size_t(*counter)].copy(0, top, kWidth, kHeight - top).save(home.filePath("sent.png"));
    QProcess compare;
    compare.setProcessChannelMode(QProcess::MergedChannels);
    compare.start("compare", {"-metric", "PSNR", home.filePath("shown.png"), home.filePath("sent.png"), "null:"});
    if (!compare.waitForFinished(30000)) return 0;
    const QString text = QString::fromUtf8(compare.readAll()).trimmed();
    return text == "inf" ? 100 : text.section(' ', 0, 0).toDouble();
  }
  // Waits for the console's picture on the screen: a screenshot that shows a counter and matches
  // the console's frame of it above 30 dB. A screenshot can catch the renderer's blend of two
  // neighbouring frames, or a frame half drawn, which a loaded machine makes likelier; so it looks
  // again until one matches. The best PSNR seen and its counter (-1 when none showed one).
  double shownPicture(int *counter, int ms = 60000) {
    double best = 0;
    *counter = -1;
    const auto matched = [&] {
      int shown = -1;
      const double db = decibelsOfShown(screenshot(), &shown);
      if (shown >= 0 && (*counter < 0 || db > best)) {
        *counter = shown;
        best = db;
      }
      return best > 30.0;
    };
    waitFor(matched, ms);
    return best;
  }
  // A later picture than frame `first`: the best of the screenshots within 20 s that show
  // another counter (a screenshot can catch the renderer's blend of two neighbouring frames).
  void laterPicture(int first, int *counter, double *db) {
    *counter = -1;
    *db = 0;
    waitFor([&] {
      int shown = -1;
      const double d = decibelsOfShown(screenshot(), &shown);
      if (shown >= 0 && shown != first && d >= *db) {
        *counter = shown;
        *db = d;
      }
      return *db > 30.0;
    }, 20000);
  }
  // The console's picture on the screen, then a later frame of it.
  void expectTheMovingPicture() {
    int first = -1, second = -1;
    const double db = shownPicture(&first);
    ASSERT_GE(first, 0) << "no counter on the screen";
    EXPECT_GT(db, 30.0) << "frame " << first;
    double later = 0;
    laterPicture(first, &second, &later);
    EXPECT_NE(second, first) << "the counter did not advance";
    EXPECT_GT(later, 30.0) << "frame " << second;
  }
  // The loudest sample of the last half second SDL wrote (16-bit stereo at 48 kHz).
  int audioPeak() {
    QFile f(home.filePath("audio.raw"));
    if (!f.open(QIODevice::ReadOnly) || f.size() < 96000) return 0;
    f.seek(f.size() - 96000);
    const QByteArray tail = f.read(96000);
    int peak = 0;
    for (int i = 0; i + 1 < tail.size(); i += 2)
      peak = std::max(peak, std::abs(int(int16_t(uint8_t(tail[i]) | (uint8_t(tail[i + 1]) << 8)))));
    return peak;
  }
  // The share of the pixels of a row of the window's inside, `up` pixels above its bottom edge,
  // that are near a colour.
  double rowShare(const QImage &shot, int up, QColor color, int tolerance = 16) {
    const QRect w = insideOf(mainWindow());
    const int y = w.bottom() - up;
    int near_ = 0, all = 0;
    for (int x = w.left(); x <= w.right(); x += 4, ++all)
      if (shot.rect().contains(x, y) && near(shot.pixel(x, y), color, tolerance)) ++near_;
    return all ? double(near_) / all : 0;
  }
  // True when the four corners of the window's inside (10 pixels in) show a colour.
  bool cornersAre(const QImage &shot, QColor color) {
    const QRect w = insideOf(mainWindow()).adjusted(10, 10, -10, -10);
    for (const QPoint &p : {w.topLeft(), w.topRight(), w.bottomLeft(), w.bottomRight()})
      if (!shot.rect().contains(p) || !near(shot.pixel(p), color, 10)) return false;
    return true;
  }
  // The stream menu (F10), its stop button (left of the close button) and Return; then the
  // portal again (a close while the session still ends only ends the session).
  // With menuOpen, the menu is already open (openStreamMenu()) and only the stop is chosen.
  void quitFromTheStreamMenu(bool menuOpen = false) {
    const int portals = log().count("[VantroPortal] stage=ready");
    if (menuOpen)
      stopFromTheMenu();
    else
      quitKeys();
    EXPECT_TRUE(waitFor([&] { return log().count("[VantroPortal] stage=ready") > portals; }, 60000))
        << "the portal did not come back";
  }
  void quitKeys() {
    openStreamMenu();
    stopFromTheMenu();
  }
  void stopFromTheMenu() {
    xdotool({"key", "Left"});
    xdotool({"key", "Return"});
  }
  // F10 opens the stream menu along the window's bottom edge with its first button focused
  // (drawn in the accent colour); the menu's keys go to it only once that shows.
  void openStreamMenu() {
    xdotool({"key", "F10"});
    const QColor accent(0x00, 0xa7, 0xff);
    const auto menuFocused = [&] {
      const QImage shot = screenshot();
      const QRect w = insideOf(mainWindow());
      int lit = 0;
      for (int y = w.bottom() - 190; y <= w.bottom(); y += 2)
        for (int x = w.left(); x <= w.right(); x += 2)
          if (shot.rect().contains(x, y) && near(shot.pixel(x, y), accent, 40)) ++lit;
      return lit > 50;
    };
    EXPECT_TRUE(waitFor(menuFocused, 30000)) << "the stream menu did not open with a focused button";
  }

  Stack stack;
  QString link;
};

TEST_F(ProgramProductRoad, LaunchLinkStreamsTheConsoleAndTakesItsInput) {
  QProcess *client = start({link});
  ASSERT_TRUE(consoleHas("stream: connected")) << log().toStdString() << stack.consoleLog().toStdString();

  // The console's picture, and a later one of it.
  ASSERT_NO_FATAL_FAILURE(expectTheMovingPicture());
  // The console's tone reaches SDL's disk driver.
  EXPECT_TRUE(waitFor([&] { return audioPeak() > 1000; }, 10000)) << "silence in " << home.filePath("audio.raw").toStdString();

  // The controller: Cross held with the left stick out, then let go.
  setPad(1u << 0, 16000, -12000);
  EXPECT_TRUE(consoleHas("controller: buttons 0x00000001")) << stack.consoleLog().toStdString();
  EXPECT_TRUE(consoleHas("controller: left stick 16000,-12000 right stick 0,0")) << stack.consoleLog().toStdString();
  setPad(0, 0, 0);
  EXPECT_TRUE(consoleHas("controller: left stick 0,0 right stick 0,0"));
  // A mapped key: R is the third button of the default keyboard profile.
  xdotool({"mousemove", QString::number(videoRect().center().x()), QString::number(videoRect().center().y())});
  xdotool({"keydown", "r"});
  EXPECT_TRUE(consoleHas("controller: buttons 0x00000004")) << stack.consoleLog().toStdString();
  xdotool({"keyup", "r"});

  // The stream menu's stop ends the session; the client stays.
  quitFromTheStreamMenu();
  ASSERT_TRUE(consoleHas("session: ended by the client")) << log().toStdString();
  EXPECT_EQ(client->state(), QProcess::Running);

  // A second start hands its link over: a second session on the same program.
  QProcess *forward = start({link}, "second.log");
  EXPECT_EQ(finish(forward), 0) << log("second.log").toStdString();
  EXPECT_TRUE(logHas("[VantroShell] forwarded launch started"));
  ASSERT_TRUE(consoleHas("stream: connected", 2)) << log().toStdString();
  int again = -1;
  EXPECT_GT(shownPicture(&again), 30.0) << "frame " << again;
  quitFromTheStreamMenu();
  ASSERT_TRUE(consoleHas("session: ended by the client", 2)) << log().toStdString();

  closeWindow();
  EXPECT_EQ(finish(client), 0) << log().toStdString();
  EXPECT_TRUE(sanitizerReport(log()).isEmpty()) << sanitizerReport(log()).toStdString();
}

// A terminal's Ctrl+C and a session's logout (or a service manager's stop) end the program
// during a stream as the window's close does: the stream ends on the console's side, the shell
// is torn down in order (its settings stores written as they go), exit code 0. (The stack's
// service redeems at once and gives no status address, so no activity report is sent here.)
TEST_F(ProgramProductRoad, InterruptAndTerminateEndTheProgramInOrder) {
  int run = 0;
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    const QString logName = QStringLiteral("signal-%1.log").arg(++run);
    QProcess *client = start({link}, logName);
    ASSERT_TRUE(consoleHas("stream: connected", run)) << log(logName).toStdString();
    ASSERT_EQ(::kill(pid_t(client->processId()), sig), 0);
    EXPECT_EQ(finish(client, 30000), 0) << log(logName).toStdString();
    EXPECT_TRUE(consoleHas("session: ended by the client", run)) << stack.consoleLog().toStdString();
    const QString text = log(logName);
    EXPECT_TRUE(text.contains(QStringLiteral("[VantroShell] termination signal %1").arg(sig))) << text.toStdString();
    EXPECT_TRUE(text.contains("[VantroShell] event loop ended with 0")) << text.toStdString();
    EXPECT_TRUE(text.contains("[VantroShell] window gone")) << text.toStdString();
    EXPECT_TRUE(sanitizerReport(text).isEmpty()) << sanitizerReport(text).toStdString();
  }
}

// The stream menu (F10) and the keyboard mapping page (F9) over the console's picture, as the
// user sees them on the screen.
TEST_F(ProgramProductRoad, TheStreamMenuAndTheMappingPageShowOverThePicture) {
  QProcess *client = start({link});
  ASSERT_TRUE(consoleHas("stream: connected")) << log().toStdString() << stack.consoleLog().toStdString();
  int first = -1;
  EXPECT_GT(shownPicture(&first), 30.0) << "frame " << first;

  // The menu: the nearly opaque grey of its bar's backdrop along the window's bottom edge,
  // where the picture (or black) was before.
  const QColor barGrey(0x2b, 0x2b, 0x2b);
  EXPECT_LT(rowShare(screenshot(), 4, barGrey), 0.5) << "the picture already looks like the menu";
  xdotool({"key", "F10"});
  EXPECT_TRUE(waitFor([&] { return rowShare(screenshot(), 4, barGrey) > 0.9; }, 20000))
      << "the stream menu is not on the screen";
  xdotool({"key", "Escape"});
  EXPECT_TRUE(waitFor([&] { return rowShare(screenshot(), 4, barGrey) < 0.5; }, 20000)) << "the menu stayed";
  // The mapping page fills the window: its background in all four corners.
  const QColor pageBlue(0x08, 0x11, 0x1e);
  xdotool({"key", "F9"});
  EXPECT_TRUE(waitFor([&] { return cornersAre(screenshot(), pageBlue); }, 20000))
      << "the keyboard mapping page does not fill the window";
  xdotool({"key", "Escape"});
  EXPECT_TRUE(waitFor([&] { return !cornersAre(screenshot(), pageBlue); }, 20000)) << "the mapping page stayed";

  quitFromTheStreamMenu();
  closeWindow();
  EXPECT_EQ(finish(client), 0) << log().toStdString();
}

// A notice shown before the stream (the renderer's fall-back to OpenGL) stays over the console's
// picture: while it shows, the keys are its own and none reaches the console (Escape and P are the
// Options button there); Escape closes it, and then the console has the keys again.
TEST_F(ProgramProductRoad, ANoticeOverTheStreamTakesTheKeysUntilItCloses) {
  env.insert("VEXLIN_FORCE_VULKAN_FALLBACK", "1");
  QProcess *client = start({link});
  ASSERT_TRUE(consoleHas("stream: connected")) << log().toStdString() << stack.consoleLog().toStdString();
  // The picture under the notice, which covers its middle: its counter in the top left corner.
  waitFor([&] { return counterOf(screenshot(), videoRect()) >= 0; }, 60000);
  // The notice's dark blue around the window's centre, where the picture is otherwise.
  const QColor noticeBlue(0x10, 0x1e, 0x30);
  const auto noticeShown = [&] {
    const QImage shot = screenshot();
    const QPoint c = insideOf(mainWindow()).center();
    int blue = 0, all = 0;
    for (int y = c.y() - 30; y <= c.y() + 30; y += 3)
      for (int x = c.x() - 120; x <= c.x() + 120; x += 4, ++all)
        if (shot.rect().contains(x, y) && near(shot.pixel(x, y), noticeBlue, 10)) ++blue;
    return all > 0 && blue * 2 > all;
  };
  ASSERT_TRUE(waitFor(noticeShown, 30000)) << "the renderer notice is not over the picture";
  xdotool({"key", "p"});
  xdotool({"key", "Escape"});
  EXPECT_TRUE(waitFor([&] { return !noticeShown(); }, 20000)) << "Escape did not close the notice";
  // A mapped key after the notice: R is the third button of the default keyboard profile. The
  // console logs in order, so a key the notice let through would show before it.
  xdotool({"mousemove", QString::number(videoRect().center().x()), QString::number(videoRect().center().y())});
  xdotool({"keydown", "r"});
  EXPECT_TRUE(consoleHas("controller: buttons 0x00000004")) << stack.consoleLog().toStdString();
  xdotool({"keyup", "r"});
  EXPECT_FALSE(stack.consoleLog().contains("controller: buttons 0x00001000")) << "the notice's keys reached the console";

  quitFromTheStreamMenu();
  closeWindow();
  EXPECT_EQ(finish(client), 0) << log().toStdString();
}

// Links the service refuses, and one it never answers: the session error with the service's
// title (the client's own for the time-out), no session at the console, and the program still
// runs until it is closed.
TEST_F(ProgramProductRoad, RefusedAndExpiredLinksShowTheServicesMessage) {
  const struct {
    const char *token, *title;
  } cases[] = {{"expired-launch-token-0000", "Link expirado"},
               {"refused-launch-token-0000", "Acesso bloqueado"},
               // A service that never answers: the client's 10 s reply time-out, real time here.
               {"silent-launch-token-00000", "Falha de conexao: A API demorou para responder."}};
  QProcess *client = nullptr;
  int n = 0;
  for (const auto &c : cases) {
    const QString url = QStringLiteral("quorvel://iniciar?token=%1").arg(c.token);
    if (!client) {
      client = start({url});
    } else {
      QProcess *forward = start({url}, QStringLiteral("forward%1.log").arg(n));
      EXPECT_EQ(finish(forward), 0);
    }
    ++n;
    EXPECT_TRUE(waitFor([&] { return log().count("[VantroShell] session error: " + QString::fromUtf8(c.title)) == 1; },
                        60000))
        << c.token << "\n"
        << log().toStdString();
  }
  EXPECT_FALSE(stack.consoleLog().contains("session: request")) << stack.consoleLog().toStdString();
  EXPECT_EQ(client->state(), QProcess::Running);
  closeWindow();
  EXPECT_EQ(finish(client), 0) << log().toStdString();
}

// At the default log level the terminal holds what a user reads: the start, the stream's start
// with its codec and size and its end with the reason, and problems; neither the renderer's and
// decoders' information nor the session's steps, which verbose brings back.
TEST_F(ProgramProductRoad, TheDefaultLogShowsTheStreamAndNotTheLibrariesSteps) {
  env.remove("QT_LOGGING_RULES");
  QProcess *client = start({link});
  ASSERT_TRUE(consoleHas("stream: connected")) << log().toStdString() << stack.consoleLog().toStdString();
  int shown = -1;
  EXPECT_GT(shownPicture(&shown), 30.0) << "frame " << shown;
  quitKeys();
  ASSERT_TRUE(consoleHas("session: ended by the client")) << log().toStdString();
  EXPECT_TRUE(logHas("Stream ended: ", 30000)) << log().toStdString();
  closeWindow();
  EXPECT_EQ(finish(client), 0) << log().toStdString();
  // Up to the sanitizer's leak report of the libraries, which a release build does not print.
  QString text = log();
  text = text.left(text.indexOf("\n================================================================="));
  EXPECT_TRUE(text.contains("Vantro 0.6.17 starting")) << text.toStdString();
  EXPECT_TRUE(text.contains(QStringLiteral("Stream started: H.264 %1x%2").arg(kWidth).arg(kHeight))) << text.toStdString();
  EXPECT_TRUE(text.contains("Stream ended: Stopped")) << text.toStdString();
  // Warnings and errors show whatever part they come from (a loaded machine can make the
  // connection test warn); the steps must not show as anything else.
  QStringList steps_shown;
  for (const QString &line : text.split('\n'))
    if (!line.contains("[W] ") && !line.contains("[E] ")) steps_shown << line;
  const QString quiet = steps_shown.join('\n');
  for (const char *step : {"[libplacebo]", "[AVHWDeviceContext", "Senkusha", "Takion connected", "GL Type", "[VantroPortal]",
                           "[VantroShell]", "[VantroGraphics]", "Logging to file"})
    EXPECT_FALSE(quiet.contains(step)) << step << " in\n" << text.toStdString();
  EXPECT_TRUE(sanitizerReport(log()).isEmpty()) << sanitizerReport(log()).toStdString();
}

// The service hands the running session to another device: the stream stops, the client
// acknowledges the handoff with the generation it was given (the service checks its bytes), and
// the portal comes back while the program keeps running.
TEST_F(ProgramProductRoad, TheServiceTransfersTheSessionToAnotherDevice) {
  QProcess *client = start({link});
  ASSERT_TRUE(consoleHas("stream: connected")) << log().toStdString() << stack.consoleLog().toStdString();
  const int portals = log().count("[VantroPortal] stage=ready");
  ASSERT_NO_FATAL_FAILURE(serviceControl("/stack/transfer"));
  EXPECT_TRUE(serviceHas("handed off, access generation 7")) << serviceLog().toStdString() << log().toStdString();
  EXPECT_FALSE(serviceLog().contains("handoff refused")) << serviceLog().toStdString();
  EXPECT_TRUE(consoleHas("session: ended by the client")) << stack.consoleLog().toStdString();
  EXPECT_TRUE(waitFor([&] { return log().count("[VantroPortal] stage=ready") > portals; }, 60000))
      << "the portal did not come back\n" << log().toStdString();
  EXPECT_EQ(client->state(), QProcess::Running);
  closeWindow();
  EXPECT_EQ(finish(client), 0) << log().toStdString();
  EXPECT_TRUE(sanitizerReport(log()).isEmpty()) << sanitizerReport(log()).toStdString();
}

// The service reports the console resuming with a new generation: the client leaves the stream,
// polls the session again and streams the console's picture anew, without user input.
TEST_F(ProgramProductRoad, AResumeTheServiceReportsBringsTheStreamBack) {
  QProcess *client = start({link});
  ASSERT_TRUE(consoleHas("stream: connected")) << log().toStdString() << stack.consoleLog().toStdString();
  ASSERT_NO_FATAL_FAILURE(serviceControl("/stack/resume"));
  EXPECT_TRUE(serviceHas("polled again after the resume")) << serviceLog().toStdString() << log().toStdString();
  ASSERT_TRUE(consoleHas("stream: connected", 2)) << serviceLog().toStdString() << stack.consoleLog().toStdString();
  // The first stream ended when the client left it for the resume; the second by the user.
  pictureThenQuitAndClose(client, 2);
}

// A demo link: the program binds this machine to the service's demo queue, waits its turn and
// starts the session with the launch token the queue hands out.
TEST_F(ProgramProductRoad, ADemoLinkWaitsInTheQueueAndStreamsWhenCalled) {
  const QString demo = stack.value("DEMO_LINK");
  ASSERT_TRUE(demo.startsWith("quorvel://demo?token=")) << stack.output().toStdString();
  // The device signal: SHA-256 of the product's identity prefix and the machine id, 8-4-4-4-12.
  QFile id("/etc/machine-id");
  ASSERT_TRUE(id.open(QIODevice::ReadOnly));
  const QString digits = QString::fromLatin1(id.readAll()).trimmed().toLower();
  ASSERT_EQ(digits.size(), 32);
  const QString machine = digits.mid(0, 8) + "-" + digits.mid(8, 4) + "-" + digits.mid(12, 4) + "-" +
                          digits.mid(16, 4) + "-" + digits.mid(20);
  const QByteArray signal = QCryptographicHash::hash(QByteArray(kProductDemoIdentityPrefix) + machine.toUtf8(),
                                                     QCryptographicHash::Sha256).toHex();
  QProcess *client = start({demo});
  EXPECT_TRUE(serviceHas("demo: bound device " + QString::fromLatin1(signal))) << serviceLog().toStdString()
                                                                              << log().toStdString();
  EXPECT_TRUE(serviceHas("demo: called run-1")) << serviceLog().toStdString();
  ASSERT_TRUE(consoleHas("stream: connected")) << serviceLog().toStdString() << log().toStdString()
                                              << stack.consoleLog().toStdString();
  pictureThenQuitAndClose(client);
}

// The OpenGL fall-back chosen in the settings before the first start (with the graphics
// migration already done, so that the shell keeps the choice): the same picture on the screen.
TEST_F(ProgramProductRoad, TheOpenGlRendererShowsTheConsolesPicture) {
  {
    QSettings store(home.filePath("config/Marlesk Games/Vantro.conf"), QSettings::IniFormat);
    store.setValue("settings/render_backend", "opengl");
    store.setValue("vantro/migrations/windows_graphics_resilience_v2", true);
    store.sync();
    ASSERT_EQ(store.status(), QSettings::NoError);
  }
  QProcess *client = start({link});
  ASSERT_TRUE(consoleHas("stream: connected")) << log().toStdString() << stack.consoleLog().toStdString();
  EXPECT_TRUE(log().contains("QSG RHI Backend: OpenGL")) << log().toStdString();
  ASSERT_NO_FATAL_FAILURE(expectTheMovingPicture());
  quitFromTheStreamMenu();
  ASSERT_TRUE(consoleHas("session: ended by the client")) << log().toStdString();
  closeWindow();
  EXPECT_EQ(finish(client), 0) << log().toStdString();
  EXPECT_TRUE(sanitizerReport(log()).isEmpty()) << sanitizerReport(log()).toStdString();
  QSettings after(home.filePath("config/Marlesk Games/Vantro.conf"), QSettings::IniFormat);
  EXPECT_EQ(after.value("settings/render_backend").toString(), "opengl");
}

// A console that streams H.265 to a session that asked for H.264: the client cannot play it, and
// a new session would only meet the same stream. The stream ends with the error that names both
// codecs, shown once; the client does not reconnect, so the console sees one session.
class ProgramWrongCodec : public ProgramProductRoad {
 protected:
  QStringList consoleOptions() const override { return {"--stream-codec", "h265"}; }
};

TEST_F(ProgramWrongCodec, TheStreamEndsWithItsErrorNotAReconnect) {
  QProcess *client = start({link});
  ASSERT_TRUE(consoleHas("session: request")) << log().toStdString() << stack.consoleLog().toStdString();
  EXPECT_TRUE(logHas("[VantroShell] session error: Session has quit: Streaming session ended:\n"
                     "Unknown Error in Stream Connection\n"
                     "Reason: \"The console streams H.265, but this session asked for H.264\"",
                     60000))
      << log().toStdString();
  EXPECT_EQ(client->state(), QProcess::Running);
  closeWindow();
  EXPECT_EQ(finish(client), 0) << log().toStdString();
  // Read once the program has ended: a reconnect would have been heard by then.
  EXPECT_FALSE(serviceLog().contains("activity RECONNECTING")) << serviceLog().toStdString();
  EXPECT_EQ(stack.consoleLog().count("session: request"), 1) << stack.consoleLog().toStdString();
  EXPECT_EQ(log().count("[VantroShell] session error:"), 1) << log().toStdString();
  EXPECT_TRUE(sanitizerReport(log()).isEmpty()) << sanitizerReport(log()).toStdString();
}

// The stack keeps running when its console ends, and starts it again when asked.
class ProgramConsoleDeath : public ProgramProductRoad {
 protected:
  QStringList stackOptions() const override { return {"--keep-running"}; }

  // Starts the program with the link, checks the console's picture and kills the console.
  // beforeTheKill runs once the picture shows, just before the console is killed.
  void streamThenKillTheConsole(QProcess **client, const std::function<void()> &beforeTheKill = {}) {
    *client = start({link});
    ASSERT_TRUE(consoleHas("stream: connected")) << log().toStdString() << stack.consoleLog().toStdString();
    int first = -1;
    EXPECT_GT(shownPicture(&first), 30.0) << "frame " << first;
    if (beforeTheKill) beforeTheKill();
    const qint64 console = stack.consolePid();
    ASSERT_GT(console, 0);
    ASSERT_EQ(::kill(pid_t(console), SIGKILL), 0);
    ASSERT_TRUE(waitFor([&] { return stack.output().contains("console ended"); }, 60000)) << stack.output().toStdString();
  }

  // The client's own word on black in the middle of its window, which the stream view and the
  // home view both show while the stream is brought back: light text across the centre, black
  // corners (neither the frozen picture nor the portal's page).
  bool reconnectWordShown(const QImage &shot) {
    const QRect w = insideOf(mainWindow());
    if (w.isEmpty() || !cornersAre(shot, Qt::black)) return false;
    int light = 0;
    for (int y = w.center().y() - 20; y <= w.center().y() + 20; y += 2)
      for (int x = w.center().x() - 300; x <= w.center().x() + 300; x += 2)
        if (shot.rect().contains(x, y) && qGray(shot.pixel(x, y)) > 160) ++light;
    return light > 40;
  }
  // The stack's portal page: its blue launch button in the window.
  bool portalShown(const QImage &shot) {
    const QRect w = insideOf(mainWindow());
    int blue = 0;
    for (int y = w.top(); y <= w.bottom(); y += 4)
      for (int x = w.left(); x <= w.right(); x += 4)
        if (shot.rect().contains(x, y) && near(shot.pixel(x, y), QColor(0x2e, 0x6f, 0xe0), 30)) ++blue;
    return blue > 50;
  }

  void restartTheConsole() {
    stack.restartConsole();
    ASSERT_TRUE(waitFor([&] { return stack.output().contains("console restarted"); }, 60000)) << stack.output().toStdString();
  }

};

// A console that dies mid-stream: the user stops the stalled session from the stream menu before
// the client gives up on the silent console, the console is started again, and the next session
// shows the picture without a restart of the program.
TEST_F(ProgramConsoleDeath, AfterItTheNextSessionWorks) {
  QProcess *client = nullptr;
  // The menu is opened while the console still streams, so that the stop is chosen well inside
  // the 10 s the client waits on a silent console, however slow the machine is to show the menu.
  ASSERT_NO_FATAL_FAILURE(streamThenKillTheConsole(&client, [&] { openStreamMenu(); }));
  quitFromTheStreamMenu(true);
  EXPECT_FALSE(log().contains("received nothing from the console")) << "the stop came after the silence limit";
  ASSERT_NO_FATAL_FAILURE(restartTheConsole());
  QProcess *forward = start({link}, "second.log");
  EXPECT_EQ(finish(forward), 0) << log("second.log").toStdString();
  ASSERT_TRUE(consoleHas("stream: connected", 2)) << log().toStdString() << stack.consoleLog().toStdString();
  pictureThenQuitAndClose(client);
}

// A console that dies mid-stream while nobody touches the client: after 10 s of silence the
// client ends the dead stream with its quit reason, the service hears that it reconnects, and
// once the console is up again the client's recovery shows its picture, all without user input.
TEST_F(ProgramConsoleDeath, TheClientNoticesAndComesBackByItself) {
  QProcess *client = nullptr;
  ASSERT_NO_FATAL_FAILURE(streamThenKillTheConsole(&client));
  ASSERT_NO_FATAL_FAILURE(restartTheConsole());

  // The silence limit, then the recovery's first attempt after 3 s: real time here.
  EXPECT_TRUE(waitFor([&] { return serviceLog().contains("activity RECONNECTING"); }, 40000)) << serviceLog().toStdString();
  // The frozen picture is gone: the stream view gave way to the reconnect's word
  // (the recovery's first attempt comes 3 s after the service heard it; a loaded machine draws the
  // switch late, so the wait runs longer and ends as soon as the picture is seen gone).
  EXPECT_TRUE(waitFor([&] { int shown = -1; decibelsOfShown(screenshot(), &shown); return shown < 0; }, 10000));
  ASSERT_TRUE(consoleHas("stream: connected", 2, 60000)) << serviceLog().toStdString() << stack.consoleLog().toStdString();
  pictureThenQuitAndClose(client);
  EXPECT_TRUE(log().contains("received nothing from the console")) << log().toStdString();
}

// A console that dies mid-stream and stays away: attempt after attempt of the client's recovery,
// its window says on black that it reconnects, and the portal never shows between the attempts,
// until the recovery's window of time is used up and the client says so.
TEST_F(ProgramConsoleDeath, WhileTheClientReconnectsItsWindowSaysSoWithoutThePortal) {
  QProcess *client = nullptr;
  ASSERT_NO_FATAL_FAILURE(streamThenKillTheConsole(&client));
  EXPECT_TRUE(waitFor([&] { return serviceLog().contains("activity RECONNECTING"); }, 40000)) << serviceLog().toStdString();
  ASSERT_TRUE(waitFor([&] { return reconnectWordShown(screenshot()); }, 20000))
      << "no word of the reconnect in " << home.filePath("shot.png").toStdString();
  // Every screenshot until the recovery gives up; one taken as it gave up does not count.
  const QString gaveUp = "session error: Falha ao recuperar a conex";
  int shots = 0, without = 0, portal = 0;
  waitFor([&] {
    if (log().contains(gaveUp)) return true;
    const QImage shot = screenshot();
    if (log().contains(gaveUp)) return true;
    ++shots;
    if (!reconnectWordShown(shot)) {
      ++without;
      shot.save(home.filePath(QStringLiteral("without-%1.png").arg(without)));
    }
    if (portalShown(shot)) ++portal;
    return false;
  }, 150000);
  ASSERT_TRUE(log().contains(gaveUp)) << log().toStdString();
  EXPECT_GT(shots, 5);
  EXPECT_EQ(portal, 0) << "the portal showed in " << portal << " of " << shots << " screenshots";
  EXPECT_EQ(without, 0) << without << " of " << shots << " screenshots without the word (without-N.png)";
  EXPECT_EQ(client->state(), QProcess::Running);
  closeWindow();
  EXPECT_EQ(finish(client), 0) << log().toStdString();
}

}  // namespace
