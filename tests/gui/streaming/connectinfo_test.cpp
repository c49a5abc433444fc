// The connect info's address test (which video profile a console address chooses) and the
// D-pad chord masks.
#include <gtest/gtest.h>

#include <QSettings>
#include <QTemporaryDir>

#include <climits>

#include "host.h"
#include "settings.h"
#include "stream_fixture.h"
#include "streamsessionconnectinfo.h"

TEST(ConnectInfo, PrivateAddressesChooseTheLocalProfile) {
  const struct {
    const char *host;
    bool local;
  } cases[] = {
      {"10.0.0.5", true},      {"192.168.1.20", true}, {"172.16.0.1", true},  {"172.31.255.1", true},
      {"172.15.0.1", false},   {"172.32.0.1", false},  {"100.64.0.1", false}, {"11.0.0.1", false},
      {"172.160.0.1", false},  {"fd12::1", true},      {"FC00::5", true},     {"fe80::1", false},
      {"2001:db8::1", false},  {"console", false},     {"", false},           {"::ffff:10.0.0.1", false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(StreamSessionHostIsLocal(QString::fromLatin1(c.host)), c.local) << c.host;
  }
}

// A chord value n from 1 to 32 becomes the mask with bit n - 1 set, so 9 gives 1 << 8 = 0x100.
// Values outside that range give 0, which means no chord.
TEST(ConnectInfo, ChordValuesBecomeButtonMasks) {
  EXPECT_EQ(StreamSessionDpadShortcutMask(1), 0x1u);
  EXPECT_EQ(StreamSessionDpadShortcutMask(9), 0x100u);
  EXPECT_EQ(StreamSessionDpadShortcutMask(0), 0u);
  // The upper edge: 32 sets the top bit of the 32-bit mask, and 33 would need a shift by the full
  // width, which C++ leaves undefined.
  EXPECT_EQ(StreamSessionDpadShortcutMask(32), 0x80000000u);
  EXPECT_EQ(StreamSessionDpadShortcutMask(33), 0u);
  EXPECT_EQ(StreamSessionDpadShortcutMask(-1), 0u);
}

namespace {

// A Settings object on stores in a private folder (config and data), the program's names set.
class ConnectInfoSettings : public ::testing::Test {
 protected:
  // The order matters: the folder must exist before the config home points at it, and the home
  // must be in place before Settings is built, or the stores would open elsewhere.
  void SetUp() override {
    streamtest::EnsureApp();
    ASSERT_TRUE(dir_.isValid());
    home_ = std::make_unique<streamtest::ConfigHome>(dir_.path());
    settings_ = std::make_unique<Settings>();
  }
  // Reverse order of SetUp: Settings goes while its private config home is still in force.
  void TearDown() override {
    settings_.reset();
    home_.reset();
  }
  // Builds the info from the settings as they stand at the call, so a test sets its values first.
  // An empty duid stands for a console reached by address; the four flags stay false.
  StreamSessionConnectInfo Info(const QString &host, VexlinTarget target = VEXLIN_TARGET_GEN5_1,
                                const QString &duid = QString()) {
    return StreamSessionConnectInfo(settings_.get(), target, host, QStringLiteral("nick"), QByteArray(16, 'k'),
                                    QByteArray(16, 'm'), QString(), duid, false, false, false, false);
  }

  // Declared first and so destroyed last, after the objects that use the folder.
  QTemporaryDir dir_;
  std::unique_ptr<streamtest::ConfigHome> home_;
  std::unique_ptr<Settings> settings_;
};

TEST_F(ConnectInfoSettings, TheProfileFollowsTheAddressAndTheConsole) {
  // The two bitrates differ, so the resulting number alone tells which profile was chosen.
  settings_->SetBitrateLocalGen5(15000);
  settings_->SetBitrateRemoteGen5(7000);
  const vexlin_connect_video_profile_t local5 = settings_->GetVideoProfileLocalGen5();
  const vexlin_connect_video_profile_t remote5 = settings_->GetVideoProfileRemoteGen5();
  const vexlin_connect_video_profile_t remote4 = settings_->GetVideoProfileRemoteGen4();
  StreamSessionConnectInfo a = Info(QStringLiteral("192.168.1.20"));
  EXPECT_EQ(a.video_profile.bitrate, local5.bitrate);
  EXPECT_EQ(a.bitrate, 15000u);
  StreamSessionConnectInfo b = Info(QStringLiteral("100.64.0.1"));
  EXPECT_EQ(b.video_profile.bitrate, remote5.bitrate);
  EXPECT_EQ(b.bitrate, 7000u);
  StreamSessionConnectInfo c = Info(QStringLiteral("10.0.0.5"), VEXLIN_TARGET_GEN5_1, QStringLiteral("00ab"));
  EXPECT_EQ(c.bitrate, 7000u);  // a console-account device id is always remote
  // Link-local is not in the local set and the target is a Gen4, so the remote Gen4 profile must
  // come out. This checks both choices at once.
  StreamSessionConnectInfo d = Info(QStringLiteral("fe80::1"), VEXLIN_TARGET_GEN4_10);
  EXPECT_EQ(d.video_profile.width, remote4.width);
  EXPECT_EQ(d.video_profile.bitrate, remote4.bitrate);
  // Defaults of the other fields.
  EXPECT_EQ(a.dpad_touch_shortcut1, 0x100u);
  // Read back through the mask rule, the defaults are chord values 9, 10, 7 and 0: 1 << 9 = 0x200
  // and 1 << 6 = 0x40, while the fourth is unset.
  EXPECT_EQ(a.dpad_touch_shortcut2, 0x200u);
  EXPECT_EQ(a.dpad_touch_shortcut3, 0x40u);
  EXPECT_EQ(a.dpad_touch_shortcut4, 0u);
  EXPECT_EQ(a.audio_buffer_size, 9600u);
  EXPECT_EQ(a.audio_volume, 128);
  EXPECT_TRUE(a.log_sanitize);
  EXPECT_EQ(a.haptic_override, 1.0f);
  EXPECT_EQ(a.rumble_haptics_intensity, RumbleHapticsIntensity::Normal);
  EXPECT_FALSE(a.product_session);
  EXPECT_EQ(a.quality_mode, 1);
  EXPECT_EQ(a.stream_capabilities.maxHeight, 720);
  EXPECT_EQ(a.nickname, QStringLiteral("nick"));
}

// One console-class rule for the stored host and the stream: only a target above 999999 is a
// Gen5; a negative stored target (a hand-edited or imported file) is a Gen4 in both.
TEST_F(ConnectInfoSettings, StoredHostAndStreamAgreeOnTheConsoleClass) {
  // Distinct remote bitrates again: 3000 shows that the stream took the target for a Gen4, 7000
  // for a Gen5.
  settings_->SetBitrateRemoteGen4(3000);
  settings_->SetBitrateRemoteGen5(7000);
  const struct {
    int target;
    // The pairs around the limit are 999999 and 1000000; INT_MIN and INT_MAX are the ends of what
    // a stored integer can hold.
    bool gen5;
  } cases[] = {{INT_MIN, false}, {-1, false}, {0, false}, {999999, false}, {1000000, true}, {INT_MAX, true}};
  for (const auto &c : cases) {
    vexlin_registered_host_t record{};
    record.target = static_cast<VexlinTarget>(c.target);
    EXPECT_EQ(RegisteredHost(record).IsGen4(), !c.gen5) << c.target;
    const StreamSessionConnectInfo info = Info(QStringLiteral("100.64.0.1"), static_cast<VexlinTarget>(c.target));
    EXPECT_EQ(info.bitrate, c.gen5 ? 7000u : 3000u) << c.target;
  }
}

TEST_F(ConnectInfoSettings, ChordsTheDpadSwitchAndTwoLogFiles) {
  settings_->SetDpadTouchShortcut1(1);
  settings_->SetDpadTouchShortcut2(9);
  settings_->SetDpadTouchShortcut3(0);
  settings_->SetDpadTouchIncrement(45);
  // The switch overrides the stored increment: 45 stays in the settings, but the info carries 0
  // until the switch is on again.
  settings_->SetDpadTouchEnabled(false);
  settings_->GetProfileStore()->setValue(QStringLiteral("settings/start_mic_unmuted"), true);
  StreamSessionConnectInfo a = Info(QStringLiteral("10.0.0.5"));
  EXPECT_EQ(a.dpad_touch_shortcut1, 0x1u);
  EXPECT_EQ(a.dpad_touch_shortcut2, 0x100u);
  EXPECT_EQ(a.dpad_touch_shortcut3, 0u);
  EXPECT_EQ(a.dpad_touch_increment, 0u);
  EXPECT_TRUE(a.start_mic_unmuted);
  settings_->SetDpadTouchEnabled(true);
  StreamSessionConnectInfo b = Info(QStringLiteral("10.0.0.5"));
  EXPECT_EQ(b.dpad_touch_increment, 45u);
  EXPECT_FALSE(a.log_file.isEmpty());
  // Each constructed info gets a log file name of its own, so two sessions do not write into one
  // file.
  EXPECT_NE(a.log_file, b.log_file);
  // Back to back, within one millisecond as likely as not.
  for (int i = 0; i < 5; ++i) {
    StreamSessionConnectInfo x = Info(QStringLiteral("10.0.0.5"));
    StreamSessionConnectInfo y = Info(QStringLiteral("10.0.0.5"));
    // A name built from a millisecond time alone would collide here.
    EXPECT_NE(x.log_file, y.log_file);
  }
  // A copy shares everything.
  StreamSessionConnectInfo copy = b;
  // Copying must keep the name, unlike constructing anew: the copy belongs to the same session.
  // The settings pointer is shared, not cloned.
  EXPECT_EQ(copy.log_file, b.log_file);
  EXPECT_EQ(copy.settings, b.settings);
}

}  // namespace
