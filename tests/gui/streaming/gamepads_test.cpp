// The stream session's controller set over SDL virtual pads: the merged send, the observation
// for the service, pad use on the test clock, the handheld balance, and the console's feedback
// reaching the pads.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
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

class GamepadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EnsureApp();
    ASSERT_TRUE(dir_.isValid());
    if (tunnel_.handle() == 0) GTEST_SKIP() << "no in-process tunnel: " << tunnel_.reply();
    manager_ = ControllerManager::GetInstance();
    if (!manager_->IsInitialised()) GTEST_SKIP() << "no SDL game controllers";
  }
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
  VirtualPad *Plug(uint16_t vendor, uint16_t product, const char *name = "Wireless Controller") {
    pads_.push_back(std::make_unique<VirtualPad>(vendor, product, name));
    Poll();
    return pads_.back().get();
  }
  void Make() { session_ = std::make_unique<StreamSession>(MakeInfo(dir_)); }
  vexlin_controller_state_t Sent() {
    vexlin_session_t *s = session_->GetCoreSession();
    vexlin_mutex_lock(&s->controller_mutex);
    vexlin_controller_state_t state = s->controller_state;
    vexlin_mutex_unlock(&s->controller_mutex);
    return state;
  }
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
  EXPECT_EQ(session_->GetControllerIds().size(), 2);
  EXPECT_EQ(Names(), QStringList{QStringLiteral("Wireless Controller")});
  const QJsonObject o = session_->ControllerObservation();
  EXPECT_EQ(o.value(QStringLiteral("platform")).toString(), QStringLiteral("WINDOWS"));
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
  EXPECT_EQ(Sent().buttons, 0x2u);
}

TEST_F(GamepadsTest, NamesOfSixPadsAndBlankOnes) {
  uint16_t product = 0x100;
  for (const char *name : {"delta", "Bravo", "alpha", "Echo", "charlie", "Foxtrot"}) Plug(0x1209, product++, name);
  Make();
  EXPECT_EQ(Names(), (QStringList{"Bravo", "Echo", "Foxtrot", "alpha"}));
  session_.reset();
  pads_.clear();
  Poll();
  Plug(0x1209, 0x200, "   ");
  Plug(0x1209, 0x201, "A pad with a name much longer than sixty characters in all of it   surely x");
  Make();
  const QStringList names = Names();
  ASSERT_EQ(names.size(), 2);
  const QString longer = QStringLiteral("A pad with a name much longer than sixty characters in all of it   surely x");
  EXPECT_EQ(names[0].toStdString(), longer.left(60).trimmed().toStdString());
  EXPECT_LE(names[0].size(), 60);
  EXPECT_EQ(names[1], QStringLiteral("Controle externo"));
}

TEST_F(GamepadsTest, WhatCountsAsUseAndHowLongItIsReported) {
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
  axis(SDL_CONTROLLER_AXIS_TRIGGERLEFT, (30 << 7) + 127);  // 30
  axis(SDL_CONTROLLER_AXIS_LEFTX, 4000);
  SDL_Event g{};
  g.type = SDL_CONTROLLERBUTTONDOWN;
  g.cbutton.which = pad->id;
  g.cbutton.button = SDL_CONTROLLER_BUTTON_GUIDE;
  SDL_PushEvent(&g);
  Poll();
  EXPECT_EQ(session_->GetControllerIds().size(), 1);
  EXPECT_FALSE(used());
  axis(SDL_CONTROLLER_AXIS_TRIGGERLEFT, 31 << 7);
  ASSERT_TRUE(used());
  axis(SDL_CONTROLLER_AXIS_TRIGGERLEFT, 0);
  axis(SDL_CONTROLLER_AXIS_LEFTX, -4001);
  ASSERT_TRUE(used());
  platform::clock_advance_us(3600000ull * 1000);
  EXPECT_EQ(session_->ControllerObservation().value(QStringLiteral("usedAgeMs")).toInteger(), 3600000);
  platform::clock_advance_us(1000);
  EXPECT_FALSE(used());
}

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
  e = {};
  e.type = VEXLIN_EVENT_RUMBLE;
  e.rumble.left = 200;
  e.rumble.right = 100;
  Fire(e);
  ASSERT_FALSE(pad->log.rumbles.empty());
  EXPECT_EQ(pad->log.rumbles.back(), std::make_pair(Uint16{100 << 8}, Uint16{50 << 8}));
  e = {};
  e.type = VEXLIN_EVENT_HAPTIC_INTENSITY;
  e.intensity = VEXLIN_INTENSITY_OFF;
  Fire(e);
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
  if (!pad->log.leds.empty()) {
    EXPECT_EQ(pad->log.leds.back(), (std::array<Uint8, 3>{1, 2, 3}));
  }
  // Unplugging while the console's events arrive.
  std::thread core([&] {
    vexlin_event_t r{};
    r.type = VEXLIN_EVENT_PLAYER_INDEX;
    for (int i = 0; i < 200; ++i) {
      r.player_index = static_cast<uint8_t>(i);
      vexlin_session_send_event(session_->GetCoreSession(), &r);
    }
  });
  pads_.back()->Detach();
  for (int i = 0; i < 20; ++i) {
    Poll();
    QCoreApplication::processEvents();
  }
  core.join();
  Pump(20);
  EXPECT_TRUE(session_->GetControllerIds().isEmpty());
}

}  // namespace
