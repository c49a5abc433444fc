// The controller manager and controllers over SDL virtual joysticks: listing and shared opening,
// events into the controller state, touchpad and sensor events, mapping capture, effects at the
// virtual pad's callbacks, the background rule, and the activity signal.
#include <gtest/gtest.h>

#include <QPointer>
#include <QSignalSpy>
#include <SDL.h>

#include <cmath>
#include <vector>

#include "controller.h"
#include "controllermanager.h"
#include "stream_fixture.h"
#include "virtual_pad.h"

using padtest::PadLog;
using padtest::VirtualPad;

namespace {

// The manager is one instance for the whole process, so what a test switches on it outlasts that
// test. SetUp therefore puts the switches back to a known state before each one. The tests drive
// SDL through a virtual pad, poll the manager, and then read the controller or the pad's log.
class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    streamtest::EnsureApp();
    manager_ = ControllerManager::GetInstance();
    if (!manager_->IsInitialised()) GTEST_SKIP() << "SDL game controllers unavailable: " << SDL_GetError();
    // With background events allowed, pad input gets through whatever the application's focus is.
    manager_->SetAllowJoystickBackgroundEvents(true);
    manager_->SetIsAppActive(true);
    // MappingCapture turns this mode on, and button input would then serve the capture.
    manager_->creatingControllerMapping(false);
  }
  // Several rounds, so that events queued while one round is handled still get their turn.
  void Poll() {
    for (int i = 0; i < 3; ++i) manager_->HandleEvents();
  }
  // SDL copies the event into its queue, so passing a local by address is enough.
  void Push(SDL_Event e) {
    SDL_PushEvent(&e);
    Poll();
  }

  ControllerManager *manager_ = nullptr;
};

TEST_F(ControllerTest, AHapticPadIsListedOpenedAndShared) {
  EXPECT_EQ(ControllerManager::GetInstance(), manager_);
  QSignalSpy updated(manager_, &ControllerManager::AvailableControllersUpdated);
  VirtualPad pad(0x054C, 0x0CE6);
  ASSERT_GE(pad.index, 0) << SDL_GetError();
  Poll();
  // Attaching one pad gives one signal, although Poll runs three rounds.
  EXPECT_EQ(updated.count(), 1);
  EXPECT_TRUE(manager_->GetAvailableControllers().contains(pad.id));
  manager_->UpdateAvailableControllers();  // nothing changed: no signal
  EXPECT_EQ(updated.count(), 1);
  Controller *a = manager_->OpenController(pad.id);
  Controller *b = manager_->OpenController(pad.id);
  // Opening the same pad twice hands out the same object and raises its count, so each
  // OpenController needs its own Unref.
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->GetRefCount(), 2);
  EXPECT_TRUE(a->IsHapticPad());
  EXPECT_TRUE(a->IsConnected());
  EXPECT_EQ(a->GetVIDPIDString(), QStringLiteral("0x054c:0x0ce6"));
  EXPECT_FALSE(a->IsHandheld());
  // A QPointer turns null when its object is destroyed, which makes the deletion visible without
  // touching freed memory.
  QPointer<Controller> alive(a);
  a->Unref();
  // No event loop runs here, so deferred deletions have to be delivered by hand. After the first
  // Unref the count is 1 and the controller must survive; after the second it must be gone.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(alive.isNull());
  b->Unref();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(alive.isNull());
  // The HapticPad was left with triggers off (byte 0 0x0C, types 5) and rumble off.
  ASSERT_GE(pad.log.effects.size(), 2u);
  // Closing sends two effects in a fixed order: the one before last resets the triggers, the last
  // stops the rumble.
  EXPECT_EQ(pad.log.effects[pad.log.effects.size() - 2][0], 0x0C);
  EXPECT_EQ(pad.log.effects[pad.log.effects.size() - 2][10], 5);
  EXPECT_EQ(pad.log.effects.back()[0], 0x03);
  pad.Detach();
  Poll();
  // One signal for the attach and one for the detach.
  EXPECT_EQ(updated.count(), 2);
  EXPECT_FALSE(manager_->GetAvailableControllers().contains(pad.id));
}

// Walks one open controller through each kind of input. The steps build on each other, so buttons,
// fingers and axes left by one step are the start of the next.
TEST_F(ControllerTest, EventsBecomeTheState) {
  VirtualPad pad(0x054C, 0x0CE6);
  ASSERT_GE(pad.index, 0);
  Poll();
  Controller *c = manager_->OpenController(pad.id);
  QSignalSpy mic(c, &Controller::MicButtonPush);
  SDL_JoystickSetVirtualAxis(pad.js, SDL_CONTROLLER_AXIS_LEFTX, -32768);
  SDL_JoystickSetVirtualAxis(pad.js, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 32767);
  Poll();
  EXPECT_EQ(c->GetState().left_x, -32768);
  // The trigger's 15-bit range is reduced to 8 bits: 32767 >> 7 = 255.
  EXPECT_EQ(c->GetState().r2, 255);
  // Cross while the microphone button is held stays clear; each release pushes the microphone.
  SDL_JoystickSetVirtualButton(pad.js, SDL_CONTROLLER_BUTTON_MISC1, 1);
  Poll();
  SDL_JoystickSetVirtualButton(pad.js, SDL_CONTROLLER_BUTTON_A, 1);
  Poll();
  // Bit 0x1 is the cross button.
  EXPECT_EQ(c->GetState().buttons & 0x1, 0u);
  SDL_JoystickSetVirtualButton(pad.js, SDL_CONTROLLER_BUTTON_A, 0);
  Poll();
  // Letting go of cross while the microphone button is down already counts as one push; letting go
  // of the microphone button itself is the second.
  EXPECT_EQ(mic.count(), 1);
  SDL_JoystickSetVirtualButton(pad.js, SDL_CONTROLLER_BUTTON_MISC1, 0);
  Poll();
  EXPECT_EQ(mic.count(), 2);
  SDL_JoystickSetVirtualButton(pad.js, SDL_CONTROLLER_BUTTON_A, 1);
  Poll();
  EXPECT_EQ(c->GetState().buttons & 0x1, 0x1u);

  // Touchpad: 1.0 gives 1920 and 1079; a third finger and its lift change nothing.
  auto touch = [&](Uint32 type, int finger, float x, float y) {
    SDL_Event e{};
    e.type = type;
    e.ctouchpad.which = pad.id;
    e.ctouchpad.touchpad = 0;
    e.ctouchpad.finger = finger;
    e.ctouchpad.x = x;
    e.ctouchpad.y = y;
    Push(e);
  };
  touch(SDL_CONTROLLERTOUCHPADDOWN, 0, 1.0f, 1.0f);
  vexlin_controller_state_t s = c->GetState();
  // The axes scale differently at the far edge: x gives 1920 and y gives 1079. Half way across, x
  // is 0.5 * 1920 = 960.
  EXPECT_EQ(s.touches[0].x, 1920);
  EXPECT_EQ(s.touches[0].y, 1079);
  touch(SDL_CONTROLLERTOUCHPADDOWN, 1, 0.5f, 0.5f);
  touch(SDL_CONTROLLERTOUCHPADDOWN, 2, 0.1f, 0.1f);
  touch(SDL_CONTROLLERTOUCHPADUP, 2, 0.1f, 0.1f);
  s = c->GetState();
  // There are two touch slots, so the third finger must not displace the second. An id of -1 marks
  // a free slot.
  EXPECT_NE(s.touches[1].id, -1);
  EXPECT_EQ(s.touches[1].x, 960);
  touch(SDL_CONTROLLERTOUCHPADUP, 0, 0, 0);
  EXPECT_EQ(c->GetState().touches[0].id, -1);

  // The accelerometer in m/s^2 is stored in g.
  SDL_Event e{};
  e.type = SDL_CONTROLLERSENSORUPDATE;
  e.csensor.which = pad.id;
  e.csensor.sensor = SDL_SENSOR_ACCEL;
  // One standard gravity on the y axis: 9.80665 / 9.80665 = 1.0 g.
  e.csensor.data[1] = 9.80665f;
  e.csensor.timestamp = 10;
  Push(e);
  s = c->GetState();
  EXPECT_FLOAT_EQ(s.accel_x, 0.0f);
  EXPECT_FLOAT_EQ(s.accel_y, 1.0f);
  EXPECT_FLOAT_EQ(s.accel_z, 0.0f);

  // Pad input gets through while the application is active or background events are allowed;
  // only with both off is it dropped. Device changes get through in every case.
  const struct {
    bool background, active, passes;
  } rules[] = {{true, true, true}, {true, false, true}, {false, true, true}, {false, false, false}};
  // The axis moves on with every rule, 2000, 3000, 4000, 5000, so an event that passes must change
  // left_x and an unchanged value means it was dropped.
  int16_t axis = 1000;
  for (const auto &r : rules) {
    manager_->SetAllowJoystickBackgroundEvents(r.background);
    manager_->SetIsAppActive(r.active);
    const int16_t before = c->GetState().left_x;
    axis = static_cast<int16_t>(axis + 1000);
    SDL_JoystickSetVirtualAxis(pad.js, SDL_CONTROLLER_AXIS_LEFTX, axis);
    Poll();
    EXPECT_EQ(c->GetState().left_x != before, r.passes) << r.background << r.active;
  }
  // The last rule left both switches off, so this attach shows that device changes pass even then.
  QSignalSpy updated(manager_, &ControllerManager::AvailableControllersUpdated);
  VirtualPad second(0x045E, 0x028E, "Other Pad");
  Poll();
  EXPECT_EQ(updated.count(), 1);
  manager_->SetIsAppActive(true);
  c->Unref();
}

// A capture has two parts: the manager enters mapping mode, then the controller is armed with
// IsUpdatingMappingButton and reports the next accepted input under SDL's mapping name (b for
// button, h for hat, a for axis).
TEST_F(ControllerTest, MappingCapture) {
  VirtualPad pad(0x054C, 0x0CE6);
  ASSERT_GE(pad.index, 0);
  Poll();
  Controller *c = manager_->OpenController(pad.id);
  QSignalSpy names(c, &Controller::NewButtonMapping);
  QSignalSpy capture(c, &Controller::UpdatingControllerMapping);
  manager_->creatingControllerMapping(true);
  SDL_JoystickSetVirtualAxis(pad.js, SDL_CONTROLLER_AXIS_LEFTY, 20000);  // sticks do not start capture
  Poll();
  EXPECT_EQ(capture.count(), 0);
  // Arms the controller for one input; the test repeats this before the next button it wants
  // named.
  c->IsUpdatingMappingButton(true);
  SDL_JoystickSetVirtualHat(pad.js, 0, SDL_HAT_UP);
  Poll();
  EXPECT_EQ(capture.count(), 1);
  ASSERT_EQ(names.count(), 1);
  // Hat 0 in position SDL_HAT_UP, whose value is 1.
  EXPECT_EQ(names.at(0).at(0).toString(), QStringLiteral("h0.1"));
  c->IsUpdatingMappingButton(true);
  SDL_JoystickSetVirtualButton(pad.js, 7, 1);
  Poll();
  EXPECT_EQ(capture.count(), 1) << "the first trigger ended the capture";
  ASSERT_EQ(names.count(), 2);
  EXPECT_EQ(names.at(1).at(0).toString(), QStringLiteral("b7"));
  c->IsUpdatingMappingButton(true);
  SDL_JoystickSetVirtualAxis(pad.js, SDL_CONTROLLER_AXIS_RIGHTX, 12000);
  Poll();
  // Stick movement is ignored until analog mapping is enabled. The ignored movement does not use
  // up the arming, since the next one is reported without arming again.
  EXPECT_EQ(names.count(), 2);
  c->EnableAnalogStickMapping(true);
  // The opposite direction, so that SDL sees a changed value and sends a new event.
  SDL_JoystickSetVirtualAxis(pad.js, SDL_CONTROLLER_AXIS_RIGHTX, -12000);
  Poll();
  ASSERT_EQ(names.count(), 3);
  EXPECT_TRUE(names.at(2).at(0).toString().startsWith(QLatin1Char('a')));
  c->Unref();
}

// Two pads take different routes: the haptic pad gets raw effect packets, the other one SDL's
// ordinary rumble. The logs show that neither gets what is meant for the other.
TEST_F(ControllerTest, EffectsReachThePad) {
  VirtualPad haptic(0x054C, 0x0CE6);
  VirtualPad other(0x045E, 0x028E, "Other Pad");
  ASSERT_GE(haptic.index, 0);
  ASSERT_GE(other.index, 0);
  Poll();
  manager_->SetHapticPadIntensity(0x93);
  Controller *h = manager_->OpenController(haptic.id);
  Controller *o = manager_->OpenController(other.id);
  EXPECT_EQ(h->GetFirmwareVersion(), 0);
  h->SetRumble(200, 100);
  // Exactly one: opening the pad has sent no effect of its own.
  ASSERT_EQ(haptic.log.effects.size(), 1u);
  // Use this reference only before the next effect is logged, because a growing log may move its
  // entries.
  const std::vector<uint8_t> &r = haptic.log.effects[0];
  ASSERT_EQ(r.size(), 47u);
  EXPECT_EQ(r[0], 0x03);
  EXPECT_EQ(r[1], 0x40);
  // Right comes before left and both are halved: 100 / 2 = 50 and 200 / 2 = 100.
  EXPECT_EQ(r[2], 50);
  EXPECT_EQ(r[3], 100);
  EXPECT_EQ(r[36], 0x93);
  const uint8_t params[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  h->SetTriggerEffects(0x21, params, 0x26, params);
  EXPECT_EQ(haptic.log.effects.back()[0], 0x0C);
  // The second effect's type is at byte 10 and the first one's at 21. Ten parameters follow a
  // type, so the last of the first set lands at 21 + 10 = 31.
  EXPECT_EQ(haptic.log.effects.back()[10], 0x26);
  EXPECT_EQ(haptic.log.effects.back()[21], 0x21);
  EXPECT_EQ(haptic.log.effects.back()[31], 10);
  h->SetHapticpadMic(true);
  EXPECT_EQ(haptic.log.effects.back()[1], 0x03);
  EXPECT_EQ(haptic.log.effects.back()[8], 1);
  EXPECT_EQ(haptic.log.effects.back()[9], 0x08);
  EXPECT_TRUE(haptic.log.rumbles.empty());
  o->SetRumble(200, 100);
  ASSERT_EQ(other.log.rumbles.size(), 1u);
  // The 8-bit strengths move into the high byte: 200 << 8 = 51200 and 100 << 8 = 25600.
  // SetHapticRumble already takes 16-bit values and passes them on unchanged.
  EXPECT_EQ(other.log.rumbles[0], std::make_pair(Uint16{51200}, Uint16{25600}));
  o->SetHapticRumble(0x8000, 0xFFFF);
  EXPECT_EQ(other.log.rumbles.back(), std::make_pair(Uint16{0x8000}, Uint16{0xFFFF}));
  o->SetTriggerEffects(0x21, params, 0x26, params);
  EXPECT_TRUE(other.log.effects.empty());
  const uint8_t rgb[3] = {10, 20, 30};
  h->ChangeLEDColor(rgb);
  h->ChangePlayerIndex(2);
  // The colour is checked only if one reached the callback, whereas the player index must have
  // arrived.
  if (!haptic.log.leds.empty()) {
    EXPECT_EQ(haptic.log.leds.back(), (std::array<Uint8, 3>{10, 20, 30}));
  }
  ASSERT_FALSE(haptic.log.players.empty());
  EXPECT_EQ(haptic.log.players.back(), 2);
  h->Unref();
  o->Unref();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST(HapticPadEffect, TheBuilderByFirmware) {
  // 0x0223 is the last firmware with the old layout: strengths are halved and byte 38 stays 0.
  // From 0x0224 on they go out in full, with other flags in bytes 0 and 38.
  HapticPadEffect old = BuildHapticPadEffect(HapticPadEffectKind::Rumble, 200, 100, nullptr, nullptr, 0x0223, 0);
  EXPECT_EQ(old[0], 0x03);
  EXPECT_EQ(old[2], 50);
  EXPECT_EQ(old[3], 100);
  EXPECT_EQ(old[38], 0);
  HapticPadEffect now = BuildHapticPadEffect(HapticPadEffectKind::Rumble, 200, 100, nullptr, nullptr, 0x0224, 0);
  EXPECT_EQ(now[0], 0x02);
  EXPECT_EQ(now[2], 100);
  EXPECT_EQ(now[3], 200);
  EXPECT_EQ(now[38], 0x04);
  // SetHapticRumble(0x8000, 0xFFFF) on new firmware: the high bytes.
  HapticPadEffect high = BuildHapticPadEffect(HapticPadEffectKind::Rumble, 0x80, 0xFF, nullptr, nullptr, 0x0224, 0);
  // 0x8000 >> 8 = 0x80 on the left and 0xFFFF >> 8 = 0xFF on the right, neither of them halved.
  EXPECT_EQ(high[3], 0x80);
  EXPECT_EQ(high[2], 0xFF);
}

// Both conditions are needed: a listed GUID and a count of exactly 0 buttons. With 13 buttons, an
// unlisted GUID or a false first argument, the device stays a pad.
TEST(ControllerMotionGuids, AListedGuidWithoutButtonsIsNoPad) {
  EXPECT_EQ(vexlin_motion_controller_guids.size(), 44);
  const QString listed = QStringLiteral("030000004c050000cc09000000010000");
  EXPECT_TRUE(ControllerIsMotionOnly(true, listed, 0));
  EXPECT_FALSE(ControllerIsMotionOnly(true, listed, 13));
  EXPECT_FALSE(ControllerIsMotionOnly(true, listed, -1));  // could not be opened: kept
  EXPECT_FALSE(ControllerIsMotionOnly(true, QStringLiteral("030000005e0400008e02000000000000"), 0));
  EXPECT_FALSE(ControllerIsMotionOnly(false, listed, 0));
}

TEST_F(ControllerTest, ActivityAtMostOncePerSecond) {
  VirtualPad pad(0x045E, 0x028E, "Other Pad");
  ASSERT_GE(pad.index, 0);
  Poll();
  Controller *c = manager_->OpenController(pad.id);
  QSignalSpy moved(manager_, &ControllerManager::ControllerMoved);
  // Takes up activity still pending, so the count that follows starts clean.
  manager_->CheckMoved();
  const int before = moved.count();  // whatever earlier tests left
  for (int v = 1; v < 20; ++v) {
    SDL_JoystickSetVirtualAxis(pad.js, SDL_CONTROLLER_AXIS_LEFTX, static_cast<Sint16>(v * 1000));
    Poll();
  }
  manager_->CheckMoved();
  manager_->CheckMoved();
  // Nineteen axis changes and two checks add a single signal.
  EXPECT_EQ(moved.count(), before + 1);
  c->Unref();
}

}  // namespace
