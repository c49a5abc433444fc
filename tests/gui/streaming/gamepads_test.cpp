// The stream session's controller set over SDL virtual pads: the merged send, the observation
// for the service, pad use on the test clock, the handheld balance, and the console's feedback
// reaching the pads.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <memory>
#include <thread>

#include "controller.h"
#include "controllermanager.h"
#include "platform/clock.h"
#include "stream_fixture.h"
#include "streamsession.h"
#include "virtual_pad.h"

using namespace streamtest;
using padtest::VirtualPad;

namespace {

// What jq reads from the observation as the service receives it (its JSON text).
QString Jq(const QJsonObject &o, const QString &filter) {
  // Runs the external jq program, which must be on the path, and returns its compact output
  // without the final newline.
  QProcess jq;
  jq.start(QStringLiteral("jq"), {QStringLiteral("-c"), filter});
  // A readable text instead of an empty one, so the failed comparison names the cause.
  if (!jq.waitForStarted(5000)) return QStringLiteral("(jq did not start)");
  jq.write(QJsonDocument(o).toJson(QJsonDocument::Compact));
  // jq reads up to the end of its input; without this it would wait until the timeout.
  jq.closeWriteChannel();
  jq.waitForFinished(5000);
  return QString::fromUtf8(jq.readAllStandardOutput()).trimmed();
}

// Holds everything a session over virtual pads needs. Pads are plugged through the shared manager,
// Make builds the session, and Fire plays the console's side from another thread. Results are read
// from the session's state or from a pad's log. Without a tunnel or SDL controllers the tests are
// skipped.
class GamepadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EnsureApp();
    ASSERT_TRUE(dir_.isValid());
    if (tunnel_.handle() == 0) GTEST_SKIP() << "no in-process tunnel: " << tunnel_.reply();
    manager_ = ControllerManager::GetInstance();
    if (!manager_->IsInitialised()) GTEST_SKIP() << "no SDL game controllers";
  }
  // The session goes first, to release its controllers while the pads still exist. Then the pads
  // are detached, the manager polls to notice it, and the deferred deletions run. The clock
  // returns to real time last, since some tests switch it to manual.
  void TearDown() override {
    session_.reset();
    pads_.clear();
    Poll();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    platform::clock_set_manual(false);
  }
  void Poll() {
    for (int i = 0; i < 3; ++i) manager_->HandleEvents();
  }
  // On return the manager has seen the pad. The pointer stays valid while pads_ grows, because the
  // vector holds unique_ptrs, and ends with pads_.clear().
  VirtualPad *Plug(uint16_t vendor, uint16_t product, const char *name = "Wireless Controller") {
    pads_.push_back(std::make_unique<VirtualPad>(vendor, product, name));
    Poll();
    return pads_.back().get();
  }
  void Make() { session_ = std::make_unique<StreamSession>(MakeInfo(dir_)); }
  vexlin_controller_state_t Sent() {
    return vexlin_session_controller_state(session_->GetCoreSession());
  }
  // Sends from a thread of its own, as the core does. The join comes before the return because the
  // thread refers to the local event; pumping then runs the calls that were queued to this thread.
  void Fire(vexlin_event_t e) {
    std::thread t([&] { vexlin_session_send_event(session_->GetCoreSession(), &e); });
    t.join();
    Pump(10);
  }
  QStringList Names() {
    QStringList out;
    for (const QJsonValue &v : session_->ControllerObservation().value(QStringLiteral("names")).toArray())
      out << v.toString();
    return out;
  }

  // Declared before the session, so it is destroyed after it.
  Tunnel tunnel_;
  QTemporaryDir dir_;
  ControllerManager *manager_ = nullptr;
  std::vector<std::unique_ptr<VirtualPad>> pads_;
  std::unique_ptr<StreamSession> session_;
};

TEST_F(GamepadsTest, ThePadsAreMergedAndObserved) {
  VirtualPad *haptic = Plug(0x054C, 0x0CE6);
  Plug(0x28DE, 0x11FF, "Steam Virtual Gamepad");
  Make();
  // Both pads are in use, but the virtual gamepad's name is left out of the observation.
  EXPECT_EQ(session_->GetControllerIds().size(), 2);
  const QJsonObject o = session_->ControllerObservation();
  EXPECT_EQ(Jq(o, QStringLiteral(".names")), QStringLiteral("[\"Wireless Controller\"]"));
  EXPECT_EQ(Jq(o, QStringLiteral("keys")), QStringLiteral("[\"names\",\"platform\"]"));
  EXPECT_EQ(o.value(QStringLiteral("platform")).toString(), QStringLiteral("WINDOWS"));
  // No input has arrived yet, so no age of use is given.
  EXPECT_FALSE(o.contains(QStringLiteral("usedAgeMs")));
  SDL_JoystickSetVirtualButton(haptic->js, SDL_CONTROLLER_BUTTON_A, 1);
  Poll();
  EXPECT_EQ(Sent().buttons, 0x1u);
  // Unplugged: released at the next list change.
  pads_.front()->Detach();
  Poll();
  EXPECT_EQ(session_->GetControllerIds().size(), 1);
  SDL_JoystickSetVirtualButton(pads_.back()->js, SDL_CONTROLLER_BUTTON_B, 1);
  Poll();
  // Exactly 0x2: the cross still held on the unplugged pad is gone from the merged state.
  EXPECT_EQ(Sent().buttons, 0x2u);
}

TEST_F(GamepadsTest, NamesOfSixPadsAndBlankOnes) {
  uint16_t product = 0x100;
  for (const char *name : {"delta", "Bravo", "alpha", "Echo", "charlie", "Foxtrot"}) Plug(0x1209, product++, name);
  Make();
  // Sorted by character code, capitals come before small letters: Bravo, Echo, Foxtrot, alpha,
  // charlie, delta. Only the first four are reported.
  EXPECT_EQ(Names(), (QStringList{"Bravo", "Echo", "Foxtrot", "alpha"}));
  // The session is released before its pads, as in TearDown.
  session_.reset();
  pads_.clear();
  Poll();
  Plug(0x1209, 0x200, "   ");
  // The cut at 60 characters falls into the blanks, which go too.
  const std::string longer = "A pad whose long name has its sixtieth character in a gap" + std::string(6, ' ') + "x";
  // The sentence has 57 characters; with six blanks and the x it is 64. The first 60 end in three
  // blanks, and trimming leaves the 57.
  Plug(0x1209, 0x201, longer.c_str());
  Make();
  const QStringList names = Names();
  ASSERT_EQ(names.size(), 2);
  EXPECT_EQ(names[0].toStdString(), "A pad whose long name has its sixtieth character in a gap");
  // A name of blanks only is replaced by this general one.
  EXPECT_EQ(names[1], QStringLiteral("Controle externo"));
}

TEST_F(GamepadsTest, WhatCountsAsUseAndHowLongItIsReported) {
  // Set before the session is built, so its times are taken from the test clock.
  platform::clock_set_manual(true);
  VirtualPad *pad = Plug(0x1209, 0x300, "Pad");
  Make();
  vexlin_event_t connected{};
  connected.type = VEXLIN_EVENT_CONNECTED;
  Fire(connected);
  auto used = [&] { return session_->ControllerObservation().contains(QStringLiteral("usedAgeMs")); };
  // Exact values as the pad's own events (a virtual axis would be rescaled by SDL's mapping).
  auto axis = [&](int which, int value) {
    SDL_Event e{};
    e.type = SDL_CONTROLLERAXISMOTION;
    e.caxis.which = pad->id;
    e.caxis.axis = static_cast<Uint8>(which);
    e.caxis.value = static_cast<Sint16>(value);
    SDL_PushEvent(&e);
    Poll();
  };
  // The highest raw value that still gives 30: (30 << 7) + 127 = 3967, and 3967 >> 7 = 30. One
  // more is 31 << 7 = 3968, which counts as use.
  axis(SDL_CONTROLLER_AXIS_TRIGGERLEFT, (30 << 7) + 127);  // 30
  // The stick's limit works on the magnitude: 4000 is still rest, while -4001 below is beyond it.
  axis(SDL_CONTROLLER_AXIS_LEFTX, 4000);
  SDL_Event g{};
  g.type = SDL_CONTROLLERBUTTONDOWN;
  g.cbutton.which = pad->id;
  // The guide button does not count as use.
  g.cbutton.button = SDL_CONTROLLER_BUTTON_GUIDE;
  SDL_PushEvent(&g);
  Poll();
  // Shows that the pad belongs to the session, so the missing age comes from the rule and not from
  // a missing pad.
  EXPECT_EQ(session_->GetControllerIds().size(), 1);
  EXPECT_FALSE(used());
  axis(SDL_CONTROLLER_AXIS_TRIGGERLEFT, 31 << 7);
  ASSERT_TRUE(used());
  axis(SDL_CONTROLLER_AXIS_TRIGGERLEFT, 0);
  axis(SDL_CONTROLLER_AXIS_LEFTX, -4001);
  ASSERT_TRUE(used());
  // One hour is the last age reported; one millisecond more and the field is gone. The ull suffix
  // keeps the product, 3,600,000,000, from overflowing an int.
  platform::clock_advance_us(3600000ull * 1000);
  EXPECT_EQ(session_->ControllerObservation().value(QStringLiteral("usedAgeMs")).toInteger(), 3600000);
  platform::clock_advance_us(1000);
  EXPECT_FALSE(used());
}

// The balance is 1 with only the handheld's own pad, drops to 0 when an external pad joins, and
// returns to 1 when that one leaves.
TEST_F(GamepadsTest, TheHandheldBalance) {
  Plug(0x28DE, 0x1205, "Handheld");
  Make();
  EXPECT_EQ(session_->GetHandheldBalance(), 1);
  Plug(0x1209, 0x300, "Pad");
  EXPECT_EQ(session_->GetHandheldBalance(), 0);
  pads_.back()->Detach();
  Poll();
  EXPECT_EQ(session_->GetHandheldBalance(), 1);
}

TEST_F(GamepadsTest, TheConsolesFeedbackReachesThePads) {
  VirtualPad *pad = Plug(0x1209, 0x300, "Pad");
  Make();
  vexlin_event_t e{};
  e.type = VEXLIN_EVENT_HAPTIC_INTENSITY;
  e.intensity = VEXLIN_INTENSITY_MEDIUM;  // rumble gain 0.5
  Fire(e);
  // Cleared between events, so no field of the last one carries over.
  e = {};
  e.type = VEXLIN_EVENT_RUMBLE;
  e.rumble.left = 200;
  e.rumble.right = 100;
  Fire(e);
  ASSERT_FALSE(pad->log.rumbles.empty());
  // The gain applies to the 8-bit strengths before the shift: 200 * 0.5 = 100 and 100 * 0.5 = 50,
  // each then moved to the high byte.
  EXPECT_EQ(pad->log.rumbles.back(), std::make_pair(Uint16{100 << 8}, Uint16{50 << 8}));
  e = {};
  e.type = VEXLIN_EVENT_HAPTIC_INTENSITY;
  e.intensity = VEXLIN_INTENSITY_OFF;
  Fire(e);
  // Remembered so that a rumble wrongly let through shows as a longer log.
  const size_t before = pad->log.rumbles.size();
  e = {};
  e.type = VEXLIN_EVENT_RUMBLE;
  e.rumble.left = 255;
  Fire(e);
  EXPECT_EQ(pad->log.rumbles.size(), before);  // haptics off: dropped
  e = {};
  e.type = VEXLIN_EVENT_LED_COLOR;
  e.led_state = {1, 2, 3};
  Fire(e);
  ASSERT_FALSE(pad->log.leds.empty());
  EXPECT_EQ(pad->log.leds.back(), (std::array<Uint8, 3>{1, 2, 3}));
  // Unplugging while the console's events arrive.
  std::thread core([&] {
    vexlin_event_t r{};
    r.type = VEXLIN_EVENT_PLAYER_INDEX;
    // Enough events for some to arrive while the pad is being removed below.
    for (int i = 0; i < 200; ++i) {
      r.player_index = static_cast<uint8_t>(i);
      vexlin_session_send_event(session_->GetCoreSession(), &r);
    }
  });
  pads_.back()->Detach();
  // Removal is handled on this thread, in between the calls queued by the core thread. That is the
  // interleaving under test.
  for (int i = 0; i < 20; ++i) {
    Poll();
    QCoreApplication::processEvents();
  }
  // Joined before anything it refers to ends; the pump then runs what was queued last.
  core.join();
  Pump(20);
  EXPECT_TRUE(session_->GetControllerIds().isEmpty());
}

// The session keeps the last colour and index and hands them to a pad one second after opening it.
// The manual clock makes that second exact.
TEST_F(GamepadsTest, LightAndPlayerIndexASecondAfterOpening) {
  platform::clock_set_manual(true);
  Make();
  // The console's light bar and player index arrive before any pad is there.
  vexlin_event_t e{};
  e.type = VEXLIN_EVENT_LED_COLOR;
  e.led_state = {4, 5, 6};
  Fire(e);
  e = {};
  e.type = VEXLIN_EVENT_PLAYER_INDEX;
  e.player_index = 3;
  Fire(e);
  VirtualPad *stays = Plug(0x1209, 0x300, "Pad");
  VirtualPad *goes = Plug(0x1209, 0x301, "Gone");
  ASSERT_EQ(session_->GetControllerIds().size(), 2);
  // Emptied, so that what appears from here on comes from the delayed call.
  stays->log = {};
  // Unplugged within the second: released, its delayed call skipped.
  goes->Detach();
  Poll();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(session_->GetControllerIds().size(), 1);
  // Releasing a pad may log effects too; clearing them leaves the log open for a late delivery
  // only.
  goes->log = {};
  // One millisecond short of the second: nothing may have arrived yet.
  platform::clock_advance_us(999000);
  Pump(20);
  EXPECT_TRUE(stays->log.players.empty());
  platform::clock_advance_us(1000);
  // The clock only makes the call due; the event loop still has to run it.
  ASSERT_TRUE(PumpUntil([&] { return !stays->log.players.empty() && !stays->log.leds.empty(); }, 1000));
  EXPECT_EQ(stays->log.players.back(), 3);
  EXPECT_EQ(stays->log.leds.back(), (std::array<Uint8, 3>{4, 5, 6}));
  Pump(20);
  EXPECT_TRUE(goes->log.players.empty());
}

TEST_F(GamepadsTest, AHapticPadLooksForItsAudioDeviceAfterOneAndFifteenSeconds) {
  platform::clock_set_manual(true);
  // The disk driver writes sound to files, so no hardware is needed. SDL reads the variable when
  // its audio starts, so it is set before SDL_InitSubSystem.
  setenv("SDL_AUDIODRIVER", "disk", 1);
  setenv("SDL_DISKAUDIOFILE", dir_.filePath(QStringLiteral("default.raw")).toLocal8Bit().constData(), 1);
  ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_AUDIO), 0);
  Plug(0x054C, 0x0CE6);
  StreamSessionConnectInfo info = MakeInfo(dir_);
  session_ = std::make_unique<StreamSession>(info);
  QStringList names;
  // The list is captured by reference, so changing it later changes what the next search finds.
  // The session therefore has to end before this function does, which the reset at the bottom
  // ensures.
  session_->SetHapticsDeviceNames([&names] { return names; });
  // The first search meets an empty list and only logs the failure.
  platform::clock_advance_us(1000000);
  ASSERT_TRUE(PumpUntil([&] {
    return ReadFile(info.log_file).contains(QStringLiteral("could not find the HapticPad audio device"));
  }));
  EXPECT_FALSE(session_->GetHapticsConnected());
  names = {dir_.filePath(QStringLiteral("Wireless Controller.raw"))};
  // 1 + 13.99 = 14.99 seconds: the device is listed by now, but the second search is not due until
  // the last 10 milliseconds pass.
  platform::clock_advance_us(13990000);
  Pump(20);
  EXPECT_FALSE(session_->GetHapticsConnected());
  platform::clock_advance_us(10000);
  ASSERT_TRUE(PumpUntil([&] { return session_->GetHapticsConnected(); }));
  // Unplugging the HapticPad closes its audio device.
  pads_.back()->Detach();
  Poll();
  EXPECT_FALSE(session_->GetHapticsConnected());
  // The session closes its devices before the audio subsystem is shut down.
  session_.reset();
  SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

// The light is set through the effect packet: byte 8 switches it and byte 9 carries the mute flag,
// 0x08. Both must change together with the session's muted state.
TEST_F(GamepadsTest, TheHapticPadsMuteLightFollowsTheMicrophone) {
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_AUDIO), 0);
  VirtualPad *pad = Plug(0x054C, 0x0CE6);
  Make();
  // Opened while muted: the light on.
  ASSERT_FALSE(pad->log.effects.empty());
  EXPECT_EQ(pad->log.effects.back()[1], 0x03);
  EXPECT_EQ(pad->log.effects.back()[8], 1);
  std::thread core([&] { session_->AudioSettingsArrived(2, 48000); });
  // Pumping comes before the join, so that work the call hands to this thread can run while it is
  // in progress.
  ASSERT_TRUE(PumpUntil([&] { return session_->GetAudioInitialised(); }));
  core.join();
  session_->SetMuted(false);
  ASSERT_FALSE(session_->GetMuted());
  EXPECT_EQ(pad->log.effects.back()[1], 0x03);
  EXPECT_EQ(pad->log.effects.back()[8], 0);
  EXPECT_EQ(pad->log.effects.back()[9], 0);
  session_->SetMuted(true);
  EXPECT_EQ(pad->log.effects.back()[8], 1);
  EXPECT_EQ(pad->log.effects.back()[9], 0x08);
  session_.reset();
  SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

// Builds interleaved 16-bit stereo in host byte order: four bytes a pair, left first. Copying
// bytes avoids writing int16_t through a byte buffer's pointer.
std::vector<uint8_t> HapticsFrame(int pairs, int16_t left, int16_t right) {
  std::vector<uint8_t> f(static_cast<size_t>(pairs) * 4);
  for (int i = 0; i < pairs; ++i) {
    memcpy(&f[4 * i], &left, 2);
    memcpy(&f[4 * i + 2], &right, 2);
  }
  return f;
}

// First the strength computed from one frame is checked for several intensities, then the tick
// that turns queued strengths into rumble.
TEST_F(GamepadsTest, HapticsAsRumble) {
  VirtualPad *pad = Plug(0x1209, 0x400, "Pad");
  const struct {
    RumbleHapticsIntensity intensity;
    int16_t left, right;
    // -1 marks a frame that must push nothing, such as silence.
    int emitted;
  } cases[] = {{RumbleHapticsIntensity::Normal, 150, 25, 300},
               {RumbleHapticsIntensity::VeryWeak, 150, 25, 512},
               {RumbleHapticsIntensity::VeryStrong, 10000, 0, 65535},
               {RumbleHapticsIntensity::Normal, 0, 0, -1}};
  for (const auto &c : cases) {
    session_.reset();
    StreamSessionConnectInfo info = MakeInfo(dir_);
    info.rumble_haptics_intensity = c.intensity;
    session_ = std::make_unique<StreamSession>(info);
    std::vector<int> pushed;
    // A direct connection runs the lambda on the pushing thread, so the value is there after the
    // join without pumping.
    QObject::connect(session_.get(), &StreamSession::RumbleHapticPushed, session_.get(),
                     [&](uint16_t v) { pushed.push_back(v); }, Qt::DirectConnection);
    std::vector<uint8_t> frame = HapticsFrame(30, c.left, c.right);
    std::thread core([&] { session_->PushHapticsFrame(frame.data(), frame.size()); });
    core.join();
    if (c.emitted < 0) {
      EXPECT_TRUE(pushed.empty());
    } else {
      ASSERT_EQ(pushed.size(), 1u);
      EXPECT_EQ(pushed[0], c.emitted);
    }
  }
  // The tick: 300, 600, 900 give one tick of 600; a single 900 gives 300, then 0 once.
  session_.reset();
  session_ = std::make_unique<StreamSession>(MakeInfo(dir_));
  pad->log.rumbles.clear();
  for (uint16_t v : {300, 600, 900}) session_->QueueRumbleHaptics(v);
  // The sum is divided by three however many values are queued: (300 + 600 + 900) / 3 = 600, and a
  // lone 900 gives 900 / 3 = 300.
  session_->RumbleHapticsTick();
  ASSERT_EQ(pad->log.rumbles.size(), 1u);
  EXPECT_EQ(pad->log.rumbles[0], std::make_pair(Uint16{600}, Uint16{600}));
  session_->RumbleHapticsTick();  // nothing queued: one 0
  session_->RumbleHapticsTick();  // idle: nothing
  // Three ticks, two rumbles: the closing 0 stops the motors once, and repeated idle ticks stay
  // silent.
  ASSERT_EQ(pad->log.rumbles.size(), 2u);
  EXPECT_EQ(pad->log.rumbles[1], std::make_pair(Uint16{0}, Uint16{0}));
  session_->QueueRumbleHaptics(900);
  session_->RumbleHapticsTick();
  session_->RumbleHapticsTick();
  session_->RumbleHapticsTick();
  ASSERT_EQ(pad->log.rumbles.size(), 4u);
  EXPECT_EQ(pad->log.rumbles[2], std::make_pair(Uint16{300}, Uint16{300}));
  EXPECT_EQ(pad->log.rumbles[3], std::make_pair(Uint16{0}, Uint16{0}));
  // Frames that are empty or not a multiple of 4 bytes only log.
  std::vector<uint8_t> odd(6, 1);
  session_->PushHapticsFrame(odd.data(), odd.size());
  session_->PushHapticsFrame(nullptr, 0);
}

TEST(HapticsDevice, TheChooserTakesWirelessControllers) {
  // Matches keep the order of the list, and a numbered second device counts as well.
  EXPECT_EQ(StreamSession::HapticsDeviceCandidates({"Speakers", "Wireless Controller", "HDMI", "Wireless Controller 2"}),
            (QStringList{"Wireless Controller", "Wireless Controller 2"}));
  // The match is case-sensitive.
  EXPECT_TRUE(StreamSession::HapticsDeviceCandidates({"wireless controller"}).isEmpty());
}

// Plays haptic frames through a device that is really a file, then reads the file back to check
// channels, gain and length. A second round closes the device in the middle of the pushes.
TEST_F(GamepadsTest, HapticsAsAudio) {
  setenv("SDL_AUDIODRIVER", "disk", 1);
  setenv("SDL_DISKAUDIOFILE", dir_.filePath(QStringLiteral("default.raw")).toLocal8Bit().constData(), 1);
  ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_AUDIO), 0);
  // Gain 2 doubles (the left clamped at 32767); a gain within 1 +- 0.01 leaves the samples as
  // they came. `tolerance`: the resampler's ripple around the expected level.
  const struct {
    float gain;
    int16_t left, right, want_left, want_right;
    // 20000 * 2 = 40000 is over the 16-bit limit and becomes 32767, while -1000 * 2 = -2000 fits.
    // The gain of 1.005 is within 0.01 of 1, so it changes nothing.
    int tolerance;
  } cases[] = {{2.0f, 20000, -1000, 32767, -2000, 300}, {1.005f, 30000, -20000, 30000, -20000, 60}};
  int n = 0;
  for (const auto &c : cases) {
    StreamSessionConnectInfo info = MakeInfo(dir_);
    info.haptic_override = c.gain;
    session_ = std::make_unique<StreamSession>(info);
    // The disk driver takes the device name as its output file.
    const QString device = dir_.filePath(QStringLiteral("Wireless Controller %1.raw").arg(n++));
    // The path contains the name the chooser looks for, while Speakers must be passed over. The
    // lambda holds a copy of the path, so it does not depend on this scope.
    session_->SetHapticsDeviceNames([device] { return QStringList{QStringLiteral("Speakers"), device}; });
    session_->ConnectHaptics();
    ASSERT_TRUE(session_->GetHapticsConnected());
    // 120 pairs of four bytes each; ten pushes make 1200 pairs.
    std::vector<uint8_t> frame = HapticsFrame(120, c.left, c.right);  // 480 bytes: four pieces
    std::thread core([&] {
      for (int i = 0; i < 10; ++i) session_->PushHapticsFrame(frame.data(), frame.size());
    });
    core.join();
    // Gives the driver time to write the queued sound before the device is closed.
    Pump(600);
    session_->DisconnectHaptics();
    EXPECT_FALSE(session_->GetHapticsConnected());
    QFile f(device);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray bytes = f.readAll();
    const auto *s = reinterpret_cast<const int16_t *>(bytes.constData());
    // A frame in the file has four 16-bit channels, 8 bytes. The first two must be silent; the
    // haptics are in the third and fourth.
    const size_t frames = static_cast<size_t>(bytes.size()) / 8;
    size_t level = 0;
    for (size_t i = 0; i < frames; ++i) {
      ASSERT_EQ(s[4 * i], 0);
      ASSERT_EQ(s[4 * i + 1], 0);
      // Counts the frames at the expected level. Silence and the edges of the sound do not match,
      // so a minimum is required and not a full match.
      if (std::abs(s[4 * i + 2] - c.want_left) <= c.tolerance && std::abs(s[4 * i + 3] - c.want_right) <= c.tolerance)
        ++level;
    }
    EXPECT_GT(level, 1000u) << "gain " << c.gain << ": " << frames << " frames; e.g. "
                            << (frames > 15000 ? s[4 * 15000 + 2] : 0) << "/" << (frames > 15000 ? s[4 * 15000 + 3] : 0);
    // Closing the device while a core thread pushes frames.
    session_->ConnectHaptics();
    ASSERT_TRUE(session_->GetHapticsConnected());
    std::thread pusher([&] {
      for (int i = 0; i < 300; ++i) session_->PushHapticsFrame(frame.data(), frame.size());
    });
    // A short wait, so the close is likely to fall between the first and the last push.
    QThread::msleep(3);
    // The remaining pushes find no device and must still return, so the join below can finish.
    session_->DisconnectHaptics();
    pusher.join();
    session_.reset();
  }
  SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

}  // namespace
