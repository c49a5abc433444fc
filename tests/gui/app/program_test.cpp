// The real program as a user meets it: its window, second starts, launch links, the install
// guard, full screen, its QML folder and the support chat over the portal.
#include "program_fixture.h"

namespace {

using namespace programtest;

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
