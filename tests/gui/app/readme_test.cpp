// The README's road as a newcomer follows it: its try-it commands, read from the README itself,
// run as written on a display of the test's own (Xvfb with openbox), for the console's H.264 and
// H.265 stream: the client's window shows the console's picture with an advancing frame number,
// the README's end command ends the session, Ctrl+C takes everything down. Needs root and
// namespaces: skipped outside CI when they are missing, failed in CI.
#include "program_fixture.h"

#include <QRegularExpression>

#include <csignal>

namespace {

using namespace programtest;

// vantro-console's default picture, which the README's commands leave as it is.
constexpr int kStreamWidth = 1280, kStreamHeight = 720, kStreamFrames = 300;

// The README's try-it commands: the lines of its indented blocks that start with the script,
// without their comments.
QStringList readmeCommands() {
  QFile f(QStringLiteral(VANTRO_SOURCE_DIR "/README.md"));
  if (!f.open(QIODevice::ReadOnly)) return {};
  QStringList out;
  for (const QString &line : QString::fromUtf8(f.readAll()).split('\n')) {
    if (!line.startsWith("    tests/tools/try-it")) continue;
    out << line.section(" #", 0, 0).trimmed();
  }
  return out;
}

class ReadmeRoad : public Program {
 protected:
  bool withFakePortal() const override { return false; }
  void SetUp() override {
    QProcess check;
    check.start(QStringLiteral(VANTRO_SOURCE_DIR "/tests/harness/netns.sh"), {"check"});
    check.waitForFinished(30000);
    if (check.exitCode() != 0) {
      const std::string why = QString::fromUtf8(check.readAll()).trimmed().toStdString();
      if (qgetenv("CI") == "true") FAIL() << "the namespaces cannot run: " << why;
      GTEST_SKIP() << "the namespaces cannot run here: " << why;
    }
    Program::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The README's commands build into the test's own build; its display has no cookie.
    env.insert("VANTRO_BUILD_DIR", VANTRO_BUILD_DIR);
    env.remove("XAUTHORITY");
    commands = readmeCommands();
    for (const QString &c : commands) {
      if (c.contains("--end")) end = c;
      else if (c.contains("--launch")) launch = c;
      else if (!c.contains("--restart-console")) starts << c;
    }
    ASSERT_FALSE(end.isEmpty()) << "the README has no end command: " << commands.join('\n').toStdString();
    ASSERT_EQ(starts.size(), 2) << commands.join('\n').toStdString();
  }
  void TearDown() override {
    if (HasFailure()) {
      home.setAutoRemove(false);
      std::fprintf(stderr, "try-it said:\n%s\nkept %s\n", qPrintable(output), qPrintable(home.path()));
    }
    stop();
    Program::TearDown();
  }

  // Runs one README command as a shell would, from the clone's top.
  void begin(const QString &command) {
    output.clear();
    tryIt.setProcessEnvironment(env);
    tryIt.setWorkingDirectory(VANTRO_SOURCE_DIR);
    tryIt.setProcessChannelMode(QProcess::MergedChannels);
    tryIt.start("bash", {"-c", "exec " + command});
    ASSERT_TRUE(tryIt.waitForStarted(5000));
  }
  int runToEnd(const QString &command, QString *said) {
    QProcess p;
    p.setProcessEnvironment(env);
    p.setWorkingDirectory(VANTRO_SOURCE_DIR);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start("bash", {"-c", "exec " + command});
    if (!p.waitForFinished(60000)) return -100;
    *said = QString::fromUtf8(p.readAll());
    return p.exitCode();
  }
  QString said() {
    tryIt.waitForReadyRead(0);
    output += QString::fromUtf8(tryIt.readAll());
    return output;
  }
  void stop() {
    if (tryIt.state() == QProcess::NotRunning) return;
    ::kill(pid_t(tryIt.processId()), SIGINT);
    if (!tryIt.waitForFinished(90000)) tryIt.kill();
  }
  QString consoleLog() {
    const QRegularExpression line(QStringLiteral("console (/\\S+)"));
    QFile f(line.match(said()).captured(1));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
  }
  QString clientLog() {
    const QRegularExpression line(QStringLiteral("client (/\\S+)"));
    QFile f(line.match(said()).captured(1));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
  }
  int counterOnScreen() {
    const int value = frameCounterOf(screenshot(), pictureRect(kStreamWidth, kStreamHeight), kStreamHeight);
    return value < kStreamFrames ? value : -1;
  }
  // Waits for the console's picture, then for another frame number of it.
  void expectTheMovingPicture(const QString &what) {
    int first = -1, second = -1;
    EXPECT_TRUE(waitFor([&] { return (first = counterOnScreen()) >= 0; }, 180000))
        << what.toStdString() << ": no frame number on the screen\n" << consoleLog().toStdString();
    if (first < 0) return;
    EXPECT_TRUE(waitFor([&] { second = counterOnScreen(); return second >= 0 && second != first; }, 30000))
        << what.toStdString() << ": the frame number stayed " << first;
  }

  QStringList commands, starts;
  QString end, launch;
  QProcess tryIt;
  QString output;
};

TEST_F(ReadmeRoad, ItsCommandsShowTheMovingPictureInBothCodecsAndEndTheSession) {
  for (const QString &start : starts) {
    SCOPED_TRACE(start.toStdString());
    const char *codec = start.contains("h265") ? "H.265" : "H.264";
    ASSERT_NO_FATAL_FAILURE(begin(start));
    // The first start may build; later ones find everything built.
    ASSERT_TRUE(waitFor([&] { return said().contains("try-it: client started") || tryIt.state() == QProcess::NotRunning; },
                        1200000))
        << said().toStdString();
    ASSERT_TRUE(said().contains("try-it: client started")) << said().toStdString();
    expectTheMovingPicture(start);
    EXPECT_TRUE(consoleLog().contains(QStringLiteral("sending 1280x720 %1").arg(codec))) << consoleLog().toStdString();

    QString ended;
    EXPECT_EQ(runToEnd(end, &ended), 0) << ended.toStdString();
    // The client closes its control channel, or takes its tunnel down first and falls silent.
    const QRegularExpression ended_at_console(QStringLiteral("session: ended|ending the session"));
    EXPECT_TRUE(waitFor([&] { return consoleLog().contains(ended_at_console); }, 120000)) << consoleLog().toStdString();
    stop();
    EXPECT_EQ(tryIt.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(tryIt.exitCode(), 0) << said().toStdString();
  }
}

// Ten rounds of launch, picture and end on one client (run on demand: about ten minutes). Each
// round's time from the launch to the picture is printed; each must be within 15 s.
TEST_F(ReadmeRoad, DISABLED_TenLaunchEndRoundsEachReachAPicture) {
  ASSERT_FALSE(launch.isEmpty());
  ASSERT_NO_FATAL_FAILURE(begin(starts.front()));
  ASSERT_TRUE(waitFor([&] { return said().contains("try-it: client started"); }, 1200000)) << said().toStdString();
  for (int round = 1; round <= 10; round++) {
    QElapsedTimer t;
    t.start();
    if (round > 1) {
      QString handed;
      ASSERT_EQ(runToEnd(launch, &handed), 0) << handed.toStdString();
    }
    int first = -1;
    ASSERT_TRUE(waitFor([&] { return (first = counterOnScreen()) >= 0; }, 120000)) << "round " << round;
    std::printf("round %d: picture after %.1f s\n", round, t.elapsed() / 1000.0);
    EXPECT_LE(t.elapsed(), 15000 + (round == 1 ? 60000 : 0))
        << "round " << round << "\n" << consoleLog().toStdString() << clientLog().right(6000).toStdString();
    QString ended;
    ASSERT_EQ(runToEnd(end, &ended), 0) << ended.toStdString();
    ASSERT_TRUE(waitFor([&] { return counterOnScreen() < 0; }, 60000)) << "round " << round << ": the picture stayed";
  }
}

}  // namespace
