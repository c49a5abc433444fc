// Keyboard, mouse, wheel and touch events into the stream input, read back from the controller
// state it sends after each event; the merge's input block, chord, D-pad finger and
// button filter. Timers do not run here (no events are processed), so every step is one send.
#include <gtest/gtest.h>

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPointingDevice>
#include <QTemporaryDir>
#include <QTouchEvent>
#include <QWheelEvent>

#include <cmath>
#include <memory>

#include "mousecontroller.h"
#include "stream_fixture.h"
#include "sessionlog.h"
#include "streaminput.h"

using namespace streamtest;

namespace {

constexpr uint32_t kCross = 0x1, kMoon = 0x2, kDpadLeft = 0x10, kDpadRight = 0x20, kDpadUp = 0x40;
constexpr uint32_t kL1 = 0x100, kR1 = 0x200, kR3 = 0x800, kOptions = 0x1000, kShare = 0x2000, kTouchpad = 0x4000,
                   kGuide = 0x8000;

class InputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EnsureApp();
    ASSERT_TRUE(dir_.isValid());
    info_ = MakeInfo(dir_);
    info_.key_map = {{Qt::Key_W, kCross},        {Qt::Key_Up, kCross},       {Qt::Key_A, 0x80000},
                     {Qt::Key_D, 0x40000},       {Qt::Key_G, kGuide},        {Qt::Key_S, kShare},
                     {Qt::Key_O, kOptions},      {Qt::Key_Q, kL1},           {Qt::Key_E, kR1},
                     {Qt::Key_I, kDpadUp},       {Qt::Key_J, kDpadLeft},     {Qt::Key_L, kDpadRight},
                     {Qt::Key_K, 0x80},         {Qt::Key_Z, 0x10000}};
  }
  void Make() {
    input_.reset();
    log_ = std::make_unique<SessionLog>(nullptr, info_.log_level_mask, info_.log_file, info_.log_sanitize);
    vexlin_controller_state_set_idle(&sent_);
    StreamInput::Hooks hooks;
    hooks.merge_pads = [](vexlin_controller_state_t *) {};
    hooks.send = [this](const vexlin_controller_state_t *state) { sent_ = *state; };
    input_ = std::make_unique<StreamInput>(log_->GetVexlinLog(), std::move(hooks));
    input_->Init(info_);
    input_->SetKeyboardMapping(info_.key_map, 0, kCross, 0);
  }

  vexlin_controller_state_t Sent() const { return sent_; }
  void Key(Qt::Key key, bool press, bool repeat = false) {
    QKeyEvent e(press ? QEvent::KeyPress : QEvent::KeyRelease, key, Qt::NoModifier, QString(), repeat);
    input_->HandleKeyboardEvent(&e);
  }
  void Button(Qt::MouseButton b, bool press) {
    QMouseEvent e(press ? QEvent::MouseButtonPress : QEvent::MouseButtonRelease, QPointF(5, 5), QPointF(5, 5),
                  QPointF(5, 5), b, press ? b : Qt::NoButton, Qt::NoModifier);
    input_->HandleMouseControllerButtonEvent(&e);
  }
  void Wheel(int angle, int pixel = 0) {
    QWheelEvent e(QPointF(5, 5), QPointF(5, 5), QPoint(0, pixel), QPoint(0, angle), Qt::NoButton, Qt::NoModifier,
                  Qt::NoScrollPhase, false);
    input_->HandleMouseControllerWheelEvent(&e);
  }
  void Drag(double x, double y, double w, double h) {
    QMouseEvent e(QEvent::MouseMove, QPointF(x, y), QPointF(x, y), QPointF(x, y), Qt::NoButton, Qt::LeftButton,
                  Qt::NoModifier);
    input_->HandleMouseMoveEvent(&e, w, h);
  }
  void Touch(QEvent::Type type, QList<QEventPoint> points, double w = 1000, double h = 500) {
    QTouchEvent e(type, device_.get(), Qt::NoModifier, points);
    input_->HandleTouchEvent(&e, w, h);
  }
  static QEventPoint Point(int id, QEventPoint::State state, double x, double y) {
    return QEventPoint(id, state, QPointF(x, y), QPointF(x, y));
  }

  QTemporaryDir dir_;
  StreamSessionConnectInfo info_;
  std::unique_ptr<SessionLog> log_;
  vexlin_controller_state_t sent_{};
  std::unique_ptr<StreamInput> input_;
  std::unique_ptr<QPointingDevice> device_ = std::make_unique<QPointingDevice>(
      QStringLiteral("touch"), 7, QInputDevice::DeviceType::TouchScreen, QPointingDevice::PointerType::Finger,
      QInputDevice::Capability::Position, 10, 0);
};

TEST_F(InputTest, KeyboardMouseAndWheel) {
  Make();
  // Two keys on one button.
  Key(Qt::Key_W, true);
  Key(Qt::Key_Up, true);
  Key(Qt::Key_W, false);
  EXPECT_EQ(Sent().buttons, kCross);
  Key(Qt::Key_Up, false);
  EXPECT_EQ(Sent().buttons, 0u);
  // Left then Right on one stick: the later wins, the earlier comes back.
  Key(Qt::Key_A, true);
  Key(Qt::Key_D, true);
  EXPECT_EQ(Sent().left_x, 32767);
  Key(Qt::Key_D, false);
  EXPECT_EQ(Sent().left_x, -32767);
  Key(Qt::Key_A, false);
  // Auto-repeats and unmapped keys change nothing.
  Key(Qt::Key_W, true, true);
  Key(Qt::Key_F, true);
  EXPECT_EQ(Sent().buttons, 0u);
  Key(Qt::Key_W, false);  // never pressed: nothing to remove

  // Wheel: the first push goes out at once, the rest wait in the queue.
  const struct {
    int angle, pixel, queue, remainder;
    bool push;
  } wheel[] = {{960, 0, 7, 0, true}, {1200, 0, 7, 0, true}, {100, 0, 0, 100, false},
               {0, 40, 0, 100, true}, {-250, 0, 0, -10, false}, {0, 0, 0, 0, false}};
  for (const auto &w : wheel) {
    input_->ResetMouseControllerState();
    if (w.angle == 0 && w.pixel == 40) Wheel(100);  // 100 then 3 x 40: one push, 100 + 120 - 120 left
    Wheel(w.angle, w.pixel);
    EXPECT_EQ(input_->GetWheelQueueSize(), w.queue) << w.angle << "/" << w.pixel;
    EXPECT_EQ(input_->GetWheelRemainder(), w.remainder) << w.angle << "/" << w.pixel;
    EXPECT_EQ(input_->GetWheelPushActive(), w.push) << w.angle << "/" << w.pixel;
    EXPECT_EQ(Sent().buttons & kCross, w.push ? kCross : 0u);
  }
  // A second full turn while the first push is held: the queue stops at 8 pushes.
  input_->ResetMouseControllerState();
  Wheel(960);
  Wheel(960);
  EXPECT_EQ(input_->GetWheelQueueSize(), 8);
  input_->ResetMouseControllerState();
  Wheel(100);
  Wheel(100);
  EXPECT_TRUE(input_->GetWheelPushActive());
  EXPECT_EQ(input_->GetWheelRemainder(), 80);
  input_->AdvanceMouseWheel();  // the push's 65 ms are over
  EXPECT_EQ(Sent().buttons, 0u);
  input_->ResetMouseControllerState();

  // Mouse buttons by input profile.
  const struct {
    int profile;
    Qt::MouseButton button;
    uint32_t bit;
    uint8_t l2, r2;
  } buttons[] = {{0, Qt::LeftButton, 0, 0, 255},  {0, Qt::RightButton, 0, 255, 0}, {1, Qt::LeftButton, kR1, 0, 0},
                 {1, Qt::RightButton, kL1, 0, 0}, {4, Qt::LeftButton, kR1, 0, 0},  {4, Qt::RightButton, 0, 255, 0},
                 {2, Qt::MiddleButton, kR3, 0, 0}, {3, Qt::BackButton, kL1, 0, 0}, {3, Qt::ForwardButton, kR1, 0, 0}};
  for (const auto &b : buttons) {
    input_->SetKeyboardMapping(info_.key_map, b.profile, kCross, 0);
    Button(b.button, true);
    const vexlin_controller_state_t s = Sent();
    EXPECT_EQ(s.buttons, b.bit) << b.profile << " " << b.button;
    EXPECT_EQ(s.l2, b.l2) << b.profile << " " << b.button;
    EXPECT_EQ(s.r2, b.r2) << b.profile << " " << b.button;
    Button(b.button, false);
    EXPECT_EQ(Sent().buttons, 0u);
  }
}

TEST_F(InputTest, TouchAndTheMouseAsAFinger) {
  info_.target = VEXLIN_TARGET_GEN4_10;
  Make();
  // A drag past the right edge of a Gen4 stream: x 1920; a window of width 0 or a position that
  // is no number never reaches the conversion.
  Drag(1300, 250, 1000, 500);
  vexlin_controller_state_t s = Sent();
  EXPECT_EQ(s.touches[0].x, 1920);
  EXPECT_EQ(s.touches[0].y, 471);
  Drag(100, 100, 0, 500);
  EXPECT_EQ(Sent().touches[0].x, 1920);
  Drag(NAN, NAN, 1000, 500);
  s = Sent();
  EXPECT_EQ(s.touches[0].x, 0);
  EXPECT_EQ(s.touches[0].y, 0);
  QMouseEvent release(QEvent::MouseButtonRelease, QPointF(), QPointF(), QPointF(), Qt::LeftButton, Qt::NoButton,
                      Qt::NoModifier);
  input_->HandleMouseReleaseEvent(&release);
  EXPECT_EQ(Sent().touches[0].id, -1);

  // A touch 3 % from the left edge clicks while it is touched there.
  Touch(QEvent::TouchBegin, {Point(1, QEventPoint::Pressed, 30, 250)});
  s = Sent();
  EXPECT_EQ(s.buttons, kTouchpad);
  EXPECT_EQ(s.touches[0].x, static_cast<uint16_t>(0.03f * 1920));
  Touch(QEvent::TouchUpdate, {Point(1, QEventPoint::Updated, 500, 250)});
  s = Sent();
  EXPECT_EQ(s.buttons, 0u);
  EXPECT_EQ(s.touches[0].x, 960);
  // Two more fingers: the third is not tracked, nor is its release.
  Touch(QEvent::TouchUpdate, {Point(2, QEventPoint::Pressed, 400, 200), Point(3, QEventPoint::Pressed, 600, 200)});
  s = Sent();
  EXPECT_NE(s.touches[0].id, -1);
  EXPECT_NE(s.touches[1].id, -1);
  Touch(QEvent::TouchUpdate, {Point(3, QEventPoint::Released, 600, 200)});
  EXPECT_NE(Sent().touches[1].id, -1);
  Touch(QEvent::TouchEnd, {Point(1, QEventPoint::Released, 0, 0), Point(2, QEventPoint::Released, 0, 0)});
  s = Sent();
  EXPECT_EQ(s.touches[0].id, -1);
  EXPECT_EQ(s.touches[1].id, -1);
  // A second first-finger touch-down soon after the first is a double tap.
  Touch(QEvent::TouchBegin, {Point(4, QEventPoint::Pressed, 500, 250)});
  EXPECT_EQ(Sent().buttons, 0u);
  Touch(QEvent::TouchEnd, {Point(4, QEventPoint::Released, 500, 250)});
  Touch(QEvent::TouchBegin, {Point(5, QEventPoint::Pressed, 520, 250)});
  EXPECT_EQ(Sent().buttons, kTouchpad);
  Touch(QEvent::TouchEnd, {Point(5, QEventPoint::Released, 500, 250)}, 0, 500);  // no size: ignored
  EXPECT_EQ(Sent().buttons, kTouchpad);
}

TEST_F(InputTest, TheMergeAndItsFilter) {
  Make();
  input_->SendFeedbackState();
  vexlin_controller_state_t s = Sent();
  EXPECT_EQ(s.buttons, 0u);
  EXPECT_EQ(s.left_x, 0);
  EXPECT_EQ(s.accel_y, 1.0f);
  EXPECT_EQ(s.orientation_w, 1.0f);
  EXPECT_EQ(s.touches[0].id, -1);
  EXPECT_EQ(s.touches[1].id, -1);
  for (Qt::Key k : {Qt::Key_G, Qt::Key_S, Qt::Key_O}) Key(k, true);
  EXPECT_EQ(Sent().buttons, kOptions);
  input_.reset();
  info_.restricted_input = true;
  Make();
  Key(Qt::Key_O, true);
  Key(Qt::Key_W, true);
  EXPECT_EQ(Sent().buttons, kCross);

  // The block: after BlockInput(false) a held button keeps every send idle until it is let go;
  // a finger on the touch screen (no button) does not hold it.
  input_->BlockInput(true);
  EXPECT_EQ(Sent().buttons, 0u);
  Touch(QEvent::TouchBegin, {Point(1, QEventPoint::Pressed, 10, 250)});  // the edge: Touchpad held
  EXPECT_EQ(Sent().buttons, 0u);
  EXPECT_EQ(Sent().touches[0].id, -1);
  input_->BlockInput(false);
  EXPECT_EQ(Sent().buttons, 0u);
  Key(Qt::Key_W, true);
  EXPECT_EQ(Sent().buttons, 0u);  // still held: idle, and the keyboard forgets the key
  Touch(QEvent::TouchUpdate, {Point(1, QEventPoint::Updated, 500, 250)});
  s = Sent();
  EXPECT_EQ(s.buttons, 0u);
  EXPECT_NE(s.touches[0].id, -1);  // released: the block is over, the finger passes
  Key(Qt::Key_W, true);
  EXPECT_EQ(Sent().buttons, kCross);
  Key(Qt::Key_W, false);
  // Nor does a deflected stick: the wheel bound to Left Stick Left, pushed while blocked.
  input_->SetKeyboardMapping(info_.key_map, 0, 0x80000, 0);
  input_->BlockInput(true);
  Wheel(120);
  EXPECT_EQ(Sent().left_x, 0);
  input_->BlockInput(false);
  EXPECT_EQ(Sent().left_x, -32767);
}

TEST_F(InputTest, DpadTouchMode) {
  info_.dpad_touch_increment = 30;
  Make();
  // The default chord L1 + R1 + Up switches the mode on and starts a finger at the top edge.
  Key(Qt::Key_Q, true);
  Key(Qt::Key_E, true);
  Key(Qt::Key_I, true);
  EXPECT_FALSE(input_->GetDpadTouchOff());
  vexlin_controller_state_t s = Sent();
  EXPECT_EQ(s.buttons, kL1 | kR1);
  EXPECT_EQ(s.touches[0].x, 960);
  EXPECT_EQ(s.touches[0].y, 0);
  // A further send while the chord is still held toggles nothing.
  Key(Qt::Key_W, true);
  EXPECT_FALSE(input_->GetDpadTouchOff());
  Key(Qt::Key_W, false);
  Key(Qt::Key_I, false);
  Key(Qt::Key_Q, false);
  Key(Qt::Key_E, false);
  // Left and Up together: the finger moves left only; Up reaches the console.
  Key(Qt::Key_J, true);
  Key(Qt::Key_I, true);
  s = Sent();
  EXPECT_EQ(s.buttons, kDpadUp);
  EXPECT_EQ(s.touches[0].x, 900);  // one step per send: Left, then Left again with Up
  Key(Qt::Key_I, false);
  Key(Qt::Key_J, false);
  // Moving right is clamped at 1920.
  for (int i = 0; i < 40; ++i) {
    Key(Qt::Key_L, true);
    Key(Qt::Key_L, false);
  }
  EXPECT_EQ(Sent().touches[0].x, 1920);
  // A step without a D-pad press only warns.
  vexlin_controller_state_t idle;
  vexlin_controller_state_set_idle(&idle);
  input_->HandleDpadTouchEvent(&idle, false);
  EXPECT_TRUE(ReadFile(info_.log_file).contains(QStringLiteral("Dpad Touch event called without dpad press, ignoring...")));

  // Edge points of a fresh finger, once the end timer (500 ms) has lifted the last one.
  const struct {
    Qt::Key key;
    uint16_t x, y;
  } edges[] = {{Qt::Key_J, 0, 539}, {Qt::Key_L, 1920, 539}, {Qt::Key_K, 960, 1079}};
  for (const auto &e : edges) {
    ASSERT_TRUE(PumpUntil([&] { return Sent().touches[0].id == -1; }, 2000));
    Key(e.key, true);
    s = Sent();
    EXPECT_EQ(s.touches[0].x, e.x) << e.key;
    EXPECT_EQ(s.touches[0].y, e.y) << e.key;
    EXPECT_EQ(s.buttons, 0u);
    Key(e.key, false);
  }
}

TEST_F(InputTest, ChordMasksZeroOrIncrementZero) {
  info_.dpad_touch_shortcut1 = info_.dpad_touch_shortcut2 = info_.dpad_touch_shortcut3 = info_.dpad_touch_shortcut4 = 0;
  Make();
  Key(Qt::Key_Q, true);
  Key(Qt::Key_E, true);
  Key(Qt::Key_I, true);
  EXPECT_TRUE(input_->GetDpadTouchOff());
  EXPECT_EQ(Sent().buttons, kL1 | kR1 | kDpadUp);
  input_.reset();
  info_ = MakeInfo(dir_);
  info_.key_map = {{Qt::Key_Q, kL1}, {Qt::Key_E, kR1}, {Qt::Key_I, kDpadUp}};
  info_.dpad_touch_increment = 0;
  Make();
  Key(Qt::Key_Q, true);
  Key(Qt::Key_E, true);
  Key(Qt::Key_I, true);
  EXPECT_FALSE(input_->GetDpadTouchOff());  // the chord toggles the flag
  const vexlin_controller_state_t s = Sent();
  EXPECT_EQ(s.buttons, kL1 | kR1 | kDpadUp);  // but the D-pad stays a D-pad
  EXPECT_EQ(s.touches[0].id, -1);
  (void)kMoon;
}

TEST_F(InputTest, TheMouseAsTheRightStick) {
  // Game 9 of a service session publishes the curve at once; the aiming response only while L2
  // is held (right button or a key) in input profile 0.
  info_.product_session = true;
  info_.game_id = 9;
  Make();
  const MouseResponseChoice game = MouseResponseForGame(9);
  auto curve = [](const MouseResponse &r) {
    MouseControllerMotion m;
    m.AddDelta(10, 0, 8);
    return MouseControllerAxisX(m.TakeAxes(8, r));
  };
  const struct {
    int profile;
    Qt::MouseButton button;
    Qt::Key key;
    bool aiming;
  } cases[] = {{0, Qt::NoButton, Qt::Key_unknown, false}, {0, Qt::RightButton, Qt::Key_unknown, true},
               {0, Qt::NoButton, Qt::Key_Z, true},        {1, Qt::RightButton, Qt::Key_unknown, false},
               {2, Qt::RightButton, Qt::Key_unknown, false}};
  for (const auto &c : cases) {
    input_->SetKeyboardMapping(info_.key_map, c.profile, kCross, 0);
    input_->ResetMouseControllerState();
    if (c.button != Qt::NoButton) Button(c.button, true);
    if (c.key != Qt::Key_unknown) Key(c.key, true);
    input_->HandleMouseControllerMove(10, 0, 8);
    EXPECT_EQ(Sent().right_x, curve(c.aiming ? game.aiming : game.normal)) << c.profile << " " << c.button;
    if (c.key != Qt::Key_unknown) Key(c.key, false);
  }
  EXPECT_NE(curve(game.aiming), curve(game.normal));
  // The idle timeout (18 ms with the curve) centres the stick.
  EXPECT_TRUE(PumpUntil([&] { return Sent().right_x == 0; }, 1000));

  // Another game, or a restricted-input session, maps linearly, and only with the motion tick.
  for (bool restricted : {false, true}) {
    input_.reset();
    info_.game_id = restricted ? 9 : 8;
    info_.restricted_input = restricted;
    Make();
    input_->HandleMouseControllerMove(1, -3, 8);
    EXPECT_EQ(Sent().right_x, 0);
    input_->PublishMouseControllerMotion(8);
    const vexlin_controller_state_t s = Sent();
    EXPECT_EQ(s.right_x, 5898) << restricted;
    EXPECT_EQ(s.right_y, -9994) << restricted;
  }
}

}  // namespace
