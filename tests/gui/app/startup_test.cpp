// The start-up order with stand-ins for its outside steps: the exit codes and their lines, the
// launch-link choice, and the legacy settings copy on real settings files.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QSettings>
#include <QTemporaryDir>

#include <string>
#include <vector>

#include "productinstancebroker.h"
#include "productsessionrequest.h"
#include "productstartup.h"
#include "vulkanprobe.h"

namespace {

const QString kToken = QStringLiteral("abcdefghijklmnopqrstuv");  // 22 allowed characters

// Every step succeeds and records itself; runProduct answers 7.
struct Recorder {
  std::vector<std::string> steps;
  std::vector<std::string> boxes;
  QUrl launched;
  bool launchFlag = false;
  ProductStartupSteps make() {
    ProductStartupSteps s;
    s.coreInit = [this] { steps.push_back("core"); return 0; };
    s.audioInit = [this] { steps.push_back("audio"); return 0; };
    s.audioError = [] { return QStringLiteral("no audio device"); };
    s.startOrForward = [this](ProductInstanceBroker *, const QUrl &) { steps.push_back("broker"); return 0; };
    s.recovery = [this] { steps.push_back("recovery"); return false; };
    s.acquireGuard = [this] { steps.push_back("guard"); return true; };
    s.releaseGuard = [this] { steps.push_back("release"); };
    s.automaticUpdate = [this](const std::function<bool()> &) { steps.push_back("automatic"); return false; };
    s.prepareGraphics = [this](VulkanProbeResult &) { steps.push_back("graphics"); return true; };
    s.message = [this](ProductStartupSteps::Box, const QString &title, const QString &text) {
      boxes.push_back((title + " | " + text).toStdString());
    };
    s.runProduct = [this](QApplication &, Settings *settings, const ProductSessionRequest &request, bool launch,
                          ProductInstanceBroker *broker) {
      steps.push_back(settings && broker ? "shell" : "shell-without-parts");
      launched = request.url;
      launchFlag = launch;
      return 7;
    };
    return s;
  }
};

class Startup : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(config.isValid());
    qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, config.path());
  }
  int run(const ProductStartupSteps &steps, std::vector<std::string> args = {}) {
    args.insert(args.begin(), "Vantro");
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int argc = int(args.size());
    return real_main(argc, argv.data(), steps);
  }
  QTemporaryDir config;
};

TEST_F(Startup, ExitCodesOfEachEarlyEnd) {
  struct Case {
    const char *name;
    std::function<void(ProductStartupSteps &)> change;
    int code;
    const char *stderrText;  // or a box "title | text"
    const char *box;
    const char *lastStep;
  };
  const std::vector<Case> cases = {
      {"core", [](auto &s) { s.coreInit = [] { return 6; }; }, 1,
       "Streaming engine initialization failed: Network error\n", nullptr, ""},
      {"audio", [](auto &s) { s.audioInit = [] { return -1; }; }, 1, "SDL Audio init failed: no audio device\n",
       nullptr, "core"},
      {"forwarded", [](auto &s) { s.startOrForward = [](auto *, const QUrl &) { return 1; }; }, 0, "", nullptr,
       "audio"},
      {"unavailable", [](auto &s) { s.startOrForward = [](auto *, const QUrl &) { return 2; }; }, 1, "",
       "Vantro indisponivel | Nao foi possivel iniciar ou localizar a instancia do Vantro.", "audio"},
      {"recovery", [](auto &s) { s.recovery = [] { return true; }; }, 0, "", nullptr, "broker"},
      {"guard", [](auto &s) { s.acquireGuard = [] { return false; }; }, 1, "",
       "Vantro | Uma instalacao esta em andamento. Aguarde antes de iniciar o Vantro.", "recovery"},
      {"automatic", [](auto &s) { s.automaticUpdate = [](const auto &) { return true; }; }, 0, "", nullptr, "release"},
      {"graphics", [](auto &s) { s.prepareGraphics = [](VulkanProbeResult &) { return false; }; }, 1, "", nullptr,
       "release"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    ProductStartupSteps steps = rec.make();
    c.change(steps);
    testing::internal::CaptureStderr();
    const int code = run(steps);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, c.code);
    EXPECT_NE(err.find(c.stderrText), std::string::npos) << err;
    if (c.box) {
      ASSERT_EQ(rec.boxes.size(), 1u);
      EXPECT_EQ(rec.boxes[0], c.box);
    } else {
      EXPECT_TRUE(rec.boxes.empty());
    }
    // No shell (and so no window) in any early end; an acquired guard is released.
    EXPECT_EQ(std::count(rec.steps.begin(), rec.steps.end(), "shell"), 0);
    if (*c.lastStep) {
      ASSERT_FALSE(rec.steps.empty());
      EXPECT_EQ(rec.steps.back(), c.lastStep);
    } else {
      EXPECT_TRUE(rec.steps.empty());
    }
    EXPECT_EQ(QCoreApplication::instance(), nullptr);
  }
}

TEST_F(Startup, NormalRunInOrderWithTheShellsResult) {
  Recorder rec;
  const std::string link = "quorvel://iniciar?token=" + kToken.toStdString();
  EXPECT_EQ(run(rec.make(), {link}), 7);
  const std::vector<std::string> order = {"core",      "audio",    "broker", "recovery", "guard",
                                          "automatic", "graphics", "shell",  "release"};
  EXPECT_EQ(rec.steps, order);
  EXPECT_TRUE(rec.launchFlag);
  EXPECT_EQ(rec.launched, QUrl(QString::fromStdString(link)));
  EXPECT_EQ(QCoreApplication::instance(), nullptr);
}

TEST_F(Startup, ALinkForwardedDuringTheUpdateStepsReplacesThePendingOne) {
  Recorder rec;
  ProductStartupSteps steps = rec.make();
  const QUrl forwarded(QStringLiteral("quorvel://iniciar?token=") + kToken + QStringLiteral("xy"));
  ProductInstanceBroker *seen = nullptr;
  steps.startOrForward = [&seen](ProductInstanceBroker *broker, const QUrl &) {
    seen = broker;
    return 0;
  };
  bool pendingDuringUpdate = false;
  steps.automaticUpdate = [&](const std::function<bool()> &pending) {
    emit seen->launchRequested(forwarded);
    pendingDuringUpdate = pending();
    return false;
  };
  EXPECT_EQ(run(steps), 7);
  EXPECT_TRUE(pendingDuringUpdate);
  EXPECT_TRUE(rec.launchFlag);
  EXPECT_EQ(rec.launched, forwarded);
}

TEST(LaunchLink, OnlyTheFirstQuorvelUrlCounts) {
  const QString valid = QStringLiteral("quorvel://iniciar?token=") + kToken;
  const QString shortToken = QStringLiteral("QUORVEL://iniciar?token=abcdefghijklmnopqrs");  // 19
  struct Case {
    QStringList args;
    QString expected;
  };
  const std::vector<Case> cases = {
      {{"Vantro", valid}, valid},
      {{"Vantro", "QUORVEL://iniciar?token=" + kToken}, "QUORVEL://iniciar?token=" + kToken},
      {{"Vantro", shortToken, valid}, {}},
      {{"Vantro", "not a url at all", "https://example.invalid/x", valid}, valid},
      {{"Vantro", "quorvel://outro?token=" + kToken, valid}, {}},
      {{valid}, {}},  // the program path is never a link
      {{"Vantro"}, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args.join(' ').toStdString());
    const QUrl chosen = chooseProductLaunchLink(c.args);
    if (c.expected.isEmpty())
      EXPECT_FALSE(chosen.isValid());
    else
      EXPECT_EQ(chosen, QUrl(c.expected, QUrl::TolerantMode));
  }
}

class LegacyCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(config.isValid());
    qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, config.path());
  }
  QSettings store() { return QSettings(QStringLiteral("Marlesk Games"), QStringLiteral("Vantro")); }
  QSettings legacy() { return QSettings(QStringLiteral("Vexlin"), QStringLiteral("Vexlin")); }
  QTemporaryDir config;
};

TEST_F(LegacyCopy, EmptyStoreCopiesEveryKeyAndSetsTheMarker) {
  {
    QSettings old = legacy();
    old.setValue("settings/resolution", 1080);
    old.setValue("hosts/1/nickname", "Sala");
    old.setValue("a_first", true);
  }
  copyLegacyProductSettings();
  QSettings now = store();
  EXPECT_EQ(now.value("settings/resolution").toInt(), 1080);
  EXPECT_EQ(now.value("hosts/1/nickname").toString(), "Sala");
  EXPECT_TRUE(now.value("a_first").toBool());
  EXPECT_TRUE(now.value("vantro/legacy_settings_checked").toBool());
  EXPECT_TRUE(QFile::exists(config.filePath("Marlesk Games/Vantro.conf")));
}

TEST_F(LegacyCopy, StoreWithKeysIsNotFilledButMarked) {
  { legacy().setValue("settings/resolution", 1080); }
  { store().setValue("settings/bitrate", 15000); }
  copyLegacyProductSettings();
  QSettings now = store();
  EXPECT_FALSE(now.contains("settings/resolution"));
  EXPECT_EQ(now.value("settings/bitrate").toInt(), 15000);
  EXPECT_TRUE(now.value("vantro/legacy_settings_checked").toBool());
}

TEST_F(LegacyCopy, SetMarkerReadsNothing) {
  { legacy().setValue("settings/resolution", 1080); }
  { store().setValue("vantro/legacy_settings_checked", true); }
  copyLegacyProductSettings();
  // An empty store with the marker alone stays as it is.
  EXPECT_EQ(store().allKeys(), QStringList{"vantro/legacy_settings_checked"});
}

}  // namespace
