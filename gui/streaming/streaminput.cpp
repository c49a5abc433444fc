// The stream session's local input and its merge (streaminput.h). GUI thread only.
#include "streaminput.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QTouchEvent>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

#include "settings/settings.h"
#include "vexlin/rpversion.h"

namespace {

// Events change the stored source states, and SendFeedbackState leads to SendMerged, which
// rebuilds the outgoing state from the pads and these sources, applies the input block, the chord
// and the D-pad finger, filters buttons and calls the send hook. Timers drive the rest: wheel
// pushes, stick updates and centring, D-pad repeats and the lifting of its finger. Init has to run
// before events arrive, because it creates those timers. ResetMouseControllerState sends by
// itself, while ResetKeyboardControllerState leaves that to its caller.
constexpr int kWheelStep = 120;
constexpr int kWheelMaxDelta = 960;
constexpr int kWheelQueueMax = 8;
constexpr int kWheelPushMs = 65;
constexpr int kWheelReleaseMs = 35;
constexpr int kMotionTickMs = 8;
constexpr int kIdleCurveMs = 18;
constexpr int kIdleLinearMs = 32;
constexpr int kDpadRepeatMs = 10;
constexpr int kDpadEndMs = 500;
constexpr qint64 kDoubleTapMs = 499;
constexpr float kEdge = 0.05f;
constexpr int16_t kFullAxis = 32767;

constexpr uint32_t kDpadLeft = 0x10, kDpadRight = 0x20, kDpadUp = 0x40, kDpadDown = 0x80;
constexpr uint32_t kL1 = 0x100, kR1 = 0x200, kR3 = 0x800, kOptions = 0x1000, kShare = 0x2000;
constexpr uint32_t kTouchpad = 0x4000, kGuide = 0x8000;
constexpr uint32_t kDpadBits = kDpadLeft | kDpadRight | kDpadUp | kDpadDown;
constexpr uint16_t kDpadMaxX = 1920, kDpadMaxY = 1079;

// One controller button value of the key map or the wheel bindings applied to a source state.
void ApplyButtonValue(vexlin_controller_state_t *s, int value) {
  // Values from 0x10000 up stand for a full trigger or stick direction, where up is negative y;
  // the rest are button bits and add up. Opposite stick directions overwrite each other, so the
  // value applied last wins.
  switch (value) {
    case 0x10000: s->l2 = 255; break;
    case 0x20000: s->r2 = 255; break;
    case 0x40000: s->left_x = kFullAxis; break;
    case 0x80000: s->left_x = -kFullAxis; break;
    case 0x100000: s->left_y = -kFullAxis; break;
    case 0x200000: s->left_y = kFullAxis; break;
    case 0x400000: s->right_x = kFullAxis; break;
    case 0x800000: s->right_x = -kFullAxis; break;
    case 0x1000000: s->right_y = -kFullAxis; break;
    case 0x2000000: s->right_y = kFullAxis; break;
    default: s->buttons |= static_cast<uint32_t>(value); break;
  }
}

// A window size that can scale a position: positive and finite.
bool UsableSize(double width, double height) {
  return std::isfinite(width) && std::isfinite(height) && width > 0 && height > 0;
}

// A position clamped to 0..limit; a value that is no number counts as 0.
double ClampTo(double v, double limit) {
  // std::clamp would pass NaN through, and the callers' later cast to an integer would then be
  // undefined.
  if (std::isnan(v)) return 0;
  return std::clamp(v, 0.0, limit);
}

void SetBit(vexlin_controller_state_t *s, uint32_t bit, bool on) {
  if (on) {
    s->buttons |= bit;
  } else {
    s->buttons &= ~bit;
  }
}

}  // namespace

StreamInput::StreamInput(vexlin_log_t *log, Hooks hooks, QObject *parent)
    : QObject(parent), log_(log), hooks_(std::move(hooks)) {}

void StreamInput::Init(const StreamSessionConnectInfo &info) {
  restricted_input_ = info.restricted_input;
  keyboard_enabled_ = info.keyboard_enabled;
  mouse_touch_enabled_ = info.mouse_touch_enabled;
  dpad_chord_[0] = info.dpad_touch_shortcut1;
  dpad_chord_[1] = info.dpad_touch_shortcut2;
  dpad_chord_[2] = info.dpad_touch_shortcut3;
  dpad_chord_[3] = info.dpad_touch_shortcut4;
  dpad_touch_increment_ = info.dpad_touch_increment;
  const bool gen5 = vexlin_target_is_gen5(info.target);
  // These are the factors for scaling a window position, so on Gen5 the right edge maps to 1919.
  touchpad_width_ = gen5 ? 1919.0f : 1920.0f;
  touchpad_height_ = gen5 ? 1079.0f : 942.0f;
  for (vexlin_controller_state_t *s :
       {&keyboard_state_, &mouse_touch_state_, &mouse_controller_state_, &wheel_state_, &touch_state_, &dpad_touch_state_})
    vexlin_controller_state_set_idle(s);
  // Other sessions keep the response for game 0 that the member was initialised with.
  if (info.product_session && !info.restricted_input) mouse_response_ = MouseResponseForGame(info.game_id);

  mouse_idle_timer_ = new QTimer(this);
  mouse_idle_timer_->setSingleShot(true);
  mouse_idle_timer_->setTimerType(Qt::PreciseTimer);
  connect(mouse_idle_timer_, &QTimer::timeout, this, &StreamInput::MouseIdleTimeout);
  mouse_motion_timer_ = new QTimer(this);
  mouse_motion_timer_->setInterval(kMotionTickMs);
  mouse_motion_timer_->setTimerType(Qt::PreciseTimer);
  connect(mouse_motion_timer_, &QTimer::timeout, this, &StreamInput::MouseMotionTick);
  wheel_timer_ = new QTimer(this);
  wheel_timer_->setSingleShot(true);
  connect(wheel_timer_, &QTimer::timeout, this, &StreamInput::AdvanceMouseWheel);
  dpad_repeat_timer_ = new QTimer(this);
  dpad_repeat_timer_->setInterval(kDpadRepeatMs);
  connect(dpad_repeat_timer_, &QTimer::timeout, this, &StreamInput::DpadSendFeedbackState);
  dpad_end_timer_ = new QTimer(this);
  dpad_end_timer_->setSingleShot(true);
  connect(dpad_end_timer_, &QTimer::timeout, this, &StreamInput::DpadEndTimeout);
  key_map_ = info.key_map;
  Settings *settings = info.settings;
  // Without settings the connect info's key map stays in use, with input profile 0 and an unbound
  // wheel. With settings, the load below replaces that map.
  if (!settings) return;
  LoadKeyboardMapping(settings);
  // Keys held under the old map are dropped, so no button stays pressed that the new map cannot
  // release. The mouse reset comes second because it also sends the cleared keyboard state.
  connect(settings, &Settings::KeyboardMappingUpdated, this, [this, settings] {
    LoadKeyboardMapping(settings);
    ResetKeyboardControllerState();
    ResetMouseControllerState();
  });
  connect(settings, &Settings::KeyboardEnabledUpdated, this, [this](bool enabled) {
    keyboard_enabled_ = enabled;
    if (enabled) return;
    ResetKeyboardControllerState();
    SendFeedbackState();
  });
}

void StreamInput::LoadKeyboardMapping(Settings *settings) {
  SetKeyboardMapping(settings->GetControllerMappingForDecoding(), settings->GetProductInputProfile(),
                     settings->GetWheelButton(1), settings->GetWheelButton(-1));
}

void StreamInput::SetKeyboardMapping(const QMap<Qt::Key, int> &key_map, int input_profile, int wheel_up,
                                       int wheel_down) {
  key_map_ = key_map;
  input_profile_ = input_profile;
  wheel_up_ = wheel_up;
  wheel_down_ = wheel_down;
}

// ---- Keyboard ----

void StreamInput::HandleKeyboardEvent(QKeyEvent *event) {
  // Auto-repeat can deliver release events for a key that is still down, which would let go of its
  // button.
  if (!keyboard_enabled_ || event->isAutoRepeat() || key_map_.isEmpty()) return;
  const int key = event->key();
  if (!key_map_.contains(static_cast<Qt::Key>(key))) return;
  if (event->type() == QEvent::KeyPress) {
    if (!held_keys_.contains(key)) held_keys_.append(key);
  } else {
    held_keys_.removeOne(key);
  }
  vexlin_controller_state_t state;
  vexlin_controller_state_set_idle(&state);
  // The state is rebuilt from the held keys in press order instead of undoing one key. With left
  // held and then right, left_x is 32767; releasing right brings back -32767. Two keys on one
  // button also release it only when both are up.
  for (int held : held_keys_) ApplyButtonValue(&state, key_map_.value(static_cast<Qt::Key>(held)));
  keyboard_state_ = state;
  SendFeedbackState();
}

// No send happens here: SendMerged calls this while input is blocked, and sending would recurse.
// The mouse's finger is dropped along with the keys.
void StreamInput::ResetKeyboardControllerState() {
  held_keys_.clear();
  vexlin_controller_state_set_idle(&keyboard_state_);
  vexlin_controller_state_set_idle(&mouse_touch_state_);
  mouse_touch_id_ = -1;
}

// ---- Mouse as controller buttons and wheel ----

void StreamInput::HandleMouseControllerButtonEvent(QMouseEvent *event) {
  // Qt can report the second press of a double click as its own event type, so that counts as down
  // too.
  const bool down = event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonDblClick;
  vexlin_controller_state_t *s = &mouse_controller_state_;
  switch (event->button()) {
    case Qt::LeftButton:
      // Profiles 1 and 4 put the left button on R1 and only profile 1 puts the right one on L1;
      // otherwise they are the triggers.
      if (input_profile_ == 1 || input_profile_ == 4) {
        SetBit(s, kR1, down);
      } else {
        s->r2 = down ? 255 : 0;
      }
      break;
    case Qt::RightButton:
      if (input_profile_ == 1) {
        SetBit(s, kL1, down);
      } else {
        s->l2 = down ? 255 : 0;
      }
      break;
    case Qt::MiddleButton: SetBit(s, kR3, down); break;
    case Qt::BackButton: SetBit(s, kL1, down); break;
    case Qt::ForwardButton: SetBit(s, kR1, down); break;
    default: return;
  }
  SendFeedbackState();
}

void StreamInput::HandleMouseControllerWheelEvent(QWheelEvent *event) {
  int delta = event->angleDelta().y();
  if (delta == 0) delta = event->pixelDelta().y() * 3;
  if (delta == 0) return;
  // Partial steps carry over to the next event. A remainder of 50 and a delta of 100 give 150: one
  // push, with 30 kept. Division and remainder both truncate towards zero, so scrolling down works
  // alike with negative values. The clamp limits one event to eight steps.
  const int sum = std::clamp(delta, -kWheelMaxDelta, kWheelMaxDelta) + wheel_remainder_;
  wheel_remainder_ = sum % kWheelStep;
  const int code = sum > 0 ? wheel_up_ : wheel_down_;
  if (code != 0) {
    // Steps that no longer fit in the queue are dropped, which bounds how long pushes continue
    // after the wheel stops.
    for (int n = std::abs(sum / kWheelStep); n > 0 && wheel_queue_.size() < kWheelQueueMax; --n) wheel_queue_.append(code);
  }
  // An active timer means a push or its gap is still running, and its timeout will take the next
  // entry.
  if (!wheel_timer_->isActive()) AdvanceMouseWheel();
}

// Calls alternate between push and release: 65 ms held, then 35 ms idle, so a step takes about 100
// ms and a full queue about 800 ms. The gap keeps equal steps apart as separate presses. With an
// empty queue the timer is not restarted and the chain ends.
void StreamInput::AdvanceMouseWheel() {
  if (wheel_push_active_) {
    wheel_push_active_ = false;
    vexlin_controller_state_set_idle(&wheel_state_);
    wheel_timer_->start(kWheelReleaseMs);
    SendFeedbackState();
    return;
  }
  if (wheel_queue_.isEmpty()) return;
  wheel_push_active_ = true;
  ApplyButtonValue(&wheel_state_, wheel_queue_.takeFirst());
  wheel_timer_->start(kWheelPushMs);
  SendFeedbackState();
}

void StreamInput::ResetMouseControllerState() {
  vexlin_controller_state_set_idle(&mouse_controller_state_);
  vexlin_controller_state_set_idle(&wheel_state_);
  mouse_motion_.Reset();
  wheel_queue_.clear();
  wheel_push_active_ = false;
  wheel_remainder_ = 0;
  mouse_motion_timer_->stop();
  mouse_idle_timer_->stop();
  // A timer left running would make the next wheel event wait for its timeout instead of pushing
  // at once.
  wheel_timer_->stop();
  SendFeedbackState();
}

// ---- Mouse as a touchpad finger ----

void StreamInput::HandleMousePressEvent(QMouseEvent *event) {
  if (!mouse_touch_enabled_) return;
  // A left press alone touches nothing yet; the finger starts with the first move while that
  // button is held.
  if (event->button() != Qt::LeftButton) mouse_touch_state_.buttons |= kTouchpad;
  SendFeedbackState();
}

void StreamInput::HandleMouseReleaseEvent(QMouseEvent *event) {
  if (!mouse_touch_enabled_) return;
  if (event->button() == Qt::LeftButton && mouse_touch_id_ != -1) {
    vexlin_controller_state_stop_touch(&mouse_touch_state_, static_cast<uint8_t>(mouse_touch_id_));
    mouse_touch_id_ = -1;
  }
  mouse_touch_state_.buttons &= ~kTouchpad;
  SendFeedbackState();
}

void StreamInput::HandleMouseMoveEvent(QMouseEvent *event, double width, double height) {
  if (!mouse_touch_enabled_ || !UsableSize(width, height)) return;
  // The left button must be the only one held, so the finger stays in place while another button
  // clicks the touchpad.
  if (event->buttons() == Qt::LeftButton) {
    const float x = static_cast<float>(ClampTo(event->scenePosition().x(), width));
    const float y = static_cast<float>(ClampTo(event->scenePosition().y(), height));
    // On Gen5, x = 640 in a window 1280 wide gives 959.5, truncated to 959.
    const auto tx = static_cast<uint16_t>(touchpad_width_ / static_cast<float>(width) * x);
    const auto ty = static_cast<uint16_t>(touchpad_height_ / static_cast<float>(height) * y);
    if (mouse_touch_id_ == -1) {
      mouse_touch_id_ = vexlin_controller_state_start_touch(&mouse_touch_state_, tx, ty);
    } else {
      vexlin_controller_state_set_touch_pos(&mouse_touch_state_, static_cast<uint8_t>(mouse_touch_id_), tx, ty);
    }
  }
  SendFeedbackState();
}

// ---- Touch screens ----

void StreamInput::HandleTouchEvent(QTouchEvent *event, double width, double height) {
  if (!UsableSize(width, height)) return;
  // The click is worked out afresh for each event from the points below.
  touch_state_.buttons &= ~kTouchpad;
  for (const QEventPoint &point : event->points()) {
    const int id = point.id();
    if (point.state() == QEventPoint::Released) {
      auto it = touch_map_.find(id);
      if (it == touch_map_.end()) continue;
      vexlin_controller_state_stop_touch(&touch_state_, it.value());
      touch_map_.erase(it);
      continue;
    }
    if (point.state() != QEventPoint::Pressed && point.state() != QEventPoint::Updated) continue;
    const float u = static_cast<float>(ClampTo(point.scenePosition().x() / width, 1.0));
    const float v = static_cast<float>(ClampTo(point.scenePosition().y() / height, 1.0));
    // The outer 5 percent on each side clicks the touchpad: in a window 1000 wide, x = 30 does and
    // x = 500, at mid-height, does not.
    if (u <= kEdge || u >= 1.0f - kEdge || v <= kEdge || v >= 1.0f - kEdge) {
      touch_state_.buttons |= kTouchpad;
    } else if (touch_map_.isEmpty()) {
      // Only a finger that lands while none is tracked counts as a tap, so further fingers of a
      // gesture cannot cause a double-tap click.
      if (tap_clock_.isValid() && tap_clock_.elapsed() <= kDoubleTapMs) touch_state_.buttons |= kTouchpad;
      tap_clock_.restart();
    }
    const auto tx = static_cast<uint16_t>(u * touchpad_width_);
    const auto ty = static_cast<uint16_t>(v * touchpad_height_);
    auto it = touch_map_.find(id);
    if (it != touch_map_.end()) {
      vexlin_controller_state_set_touch_pos(&touch_state_, it.value(), tx, ty);
    } else {
      const int8_t core_id = vexlin_controller_state_start_touch(&touch_state_, tx, ty);
      // A finger that gets no slot stays unmapped, so its next update tries again and its release
      // is ignored.
      if (core_id >= 0) touch_map_.insert(id, static_cast<unsigned char>(core_id));
    }
  }
  SendFeedbackState();
}

// ---- Mouse as the right stick ----

const MouseResponse &StreamInput::ChosenMouseResponse() const {
  // The aiming response follows L2 from the mouse or the keyboard; a pad's L2 has no influence
  // here.
  const bool aiming = input_profile_ == 0 && (mouse_controller_state_.l2 || keyboard_state_.l2);
  return aiming ? mouse_response_.aiming : mouse_response_.normal;
}

void StreamInput::HandleMouseControllerMove(double x, double y, int sensitivity) {
  mouse_motion_.AddDelta(x, y, sensitivity);
  mouse_idle_timer_->start(mouse_response_.curve ? kIdleCurveMs : kIdleLinearMs);
  if (mouse_motion_timer_->isActive()) return;
  mouse_motion_clock_.start();
  mouse_motion_timer_->start();
  if (mouse_response_.curve) {
    // The clock has only just started, so the nominal tick length stands in for the elapsed time.
    // With the linear mapping the first output waits for the first tick.
    const uint32_t axes = mouse_motion_.TakeAxes(kMotionTickMs, ChosenMouseResponse());
    mouse_controller_state_.right_x = MouseControllerAxisX(axes);
    mouse_controller_state_.right_y = MouseControllerAxisY(axes);
    SendFeedbackState();
  }
}

void StreamInput::MouseMotionTick() {
  // Stopping the ticks leaves the last axes in place; the idle timeout centres the stick.
  if (!mouse_motion_.HasPendingDelta()) {
    mouse_motion_timer_->stop();
    return;
  }
  // Measured time is used because a tick can come later than its 8 ms.
  const double elapsed = static_cast<double>(mouse_motion_clock_.nsecsElapsed()) / 1000000.0;
  mouse_motion_clock_.restart();
  PublishMouseControllerMotion(elapsed);
}

void StreamInput::PublishMouseControllerMotion(double elapsed_ms) {
  const uint32_t axes =
      mouse_response_.curve ? mouse_motion_.TakeAxes(elapsed_ms, ChosenMouseResponse()) : mouse_motion_.TakeAxes();
  mouse_controller_state_.right_x = MouseControllerAxisX(axes);
  mouse_controller_state_.right_y = MouseControllerAxisY(axes);
  if (!mouse_response_.curve) mouse_idle_timer_->start(kIdleLinearMs);
  SendFeedbackState();
}

// A mouse reports nothing when it stops moving, so without this timeout the stick would stay
// deflected.
void StreamInput::MouseIdleTimeout() {
  if (mouse_response_.curve) mouse_motion_.Reset();
  mouse_controller_state_.right_x = 0;
  mouse_controller_state_.right_y = 0;
  SendFeedbackState();
}

// ---- The merge ----

void StreamInput::SendFeedbackState() { SendMerged(false); }

void StreamInput::DpadSendFeedbackState() { SendMerged(true); }

void StreamInput::BlockInput(bool block) {
  if (block) {
    input_block_ = 1;
    ResetKeyboardControllerState();
    ResetMouseControllerState();
  } else {
    // Unblocking only asks for a resume: output stays neutral until a merge finds no button
    // pressed, so a button held across the change does not reach the core as a new press.
    input_block_ = 2;
    SendFeedbackState();
  }
}

void StreamInput::SendMerged(bool repeat) {
  vexlin_controller_state_t state;
  vexlin_controller_state_set_idle(&state);
  hooks_.merge_pads(&state);
  for (const vexlin_controller_state_t *source :
       {&keyboard_state_, &mouse_touch_state_, &mouse_controller_state_, &wheel_state_, &touch_state_})
    vexlin_controller_state_or(&state, &state, source);

  // Only the button bits are checked; triggers and sticks do not delay the resume. The merge that
  // finds no buttons is itself sent on unchanged.
  if (input_block_ == 2 && state.buttons == 0) {
    input_block_ = 0;
  } else if (input_block_ != 0) {
    vexlin_controller_state_set_idle(&state);
    // Clearing the stored keys means one that is still down needs a fresh press after the resume,
    // as its repeats are ignored.
    ResetKeyboardControllerState();
    vexlin_controller_state_set_idle(&mouse_controller_state_);
  }

  bool any_mask = false;
  bool held = true;
  for (uint32_t mask : dpad_chord_) {
    if (!mask) continue;
    any_mask = true;
    // Unset masks are skipped, and each remaining one needs at least one of its bits. With all
    // four unset the chord can never count as held.
    held = held && (state.buttons & mask);
  }
  held = held && any_mask;
  if (held && !dpad_chord_latch_) {
    // The latch allows one toggle per hold, however many sends happen meanwhile. The mode starts
    // off, so the D-pad acts normally until the first chord.
    dpad_off_ = !dpad_off_;
    dpad_chord_latch_ = true;
  } else if (!held) {
    dpad_chord_latch_ = false;
  }

  if (dpad_touch_increment_ != 0 && !dpad_off_ && (state.buttons & kDpadBits)) {
    HandleDpadTouchEvent(&state, repeat);
  } else if (dpad_touch_id_ != -1 && !dpad_end_timer_->isActive()) {
    // The finger outlives the D-pad by 500 ms, so another press continues from its position. The
    // check for a running timer keeps other sends from extending that wait.
    dpad_end_timer_->start(kDpadEndMs);
  }
  // This source is merged late because the call above may have just moved its finger.
  vexlin_controller_state_or(&state, &state, &dpad_touch_state_);

  // The filter runs last, so these buttons can still take part in the chord and hold back a
  // resume.
  state.buttons &= ~(kShare | kGuide);
  if (restricted_input_) state.buttons &= ~kOptions;
  hooks_.send(&state);
}

void StreamInput::HandleDpadTouchEvent(vexlin_controller_state_t *state, bool repeat) {
  // Only a send from outside the repeat timer restarts it; its own ticks leave the 10 ms rhythm
  // alone.
  if (!repeat) dpad_repeat_timer_->start();
  uint32_t bit = 0;
  for (uint32_t candidate : {kDpadLeft, kDpadRight, kDpadDown, kDpadUp}) {
    if (state->buttons & candidate) {
      bit = candidate;
      break;
    }
  }
  if (!bit) {
    VEXLIN_LOGW(log_, "Dpad Touch event called without dpad press, ignoring...");
    return;
  }
  // The direction leaves the outgoing buttons, because the finger's movement replaces it.
  state->buttons &= ~bit;
  const uint16_t inc = dpad_touch_increment_;
  if (dpad_touch_id_ != -1) {
    if (dpad_end_timer_->isActive() && !repeat) dpad_end_timer_->stop();
    switch (bit) {
      // Limits are tested before the step since the coordinates are unsigned. With an increment of
      // 30, x = 20 going left gives 0, and x = 1900 going right gives 1920.
      case kDpadLeft: dpad_x_ = dpad_x_ < inc ? 0 : static_cast<uint16_t>(dpad_x_ - inc); break;
      case kDpadRight: dpad_x_ = dpad_x_ > kDpadMaxX - inc ? kDpadMaxX : static_cast<uint16_t>(dpad_x_ + inc); break;
      case kDpadDown: dpad_y_ = dpad_y_ > kDpadMaxY - inc ? kDpadMaxY : static_cast<uint16_t>(dpad_y_ + inc); break;
      default: dpad_y_ = dpad_y_ < inc ? 0 : static_cast<uint16_t>(dpad_y_ - inc); break;
    }
    vexlin_controller_state_set_touch_pos(&dpad_touch_state_, static_cast<uint8_t>(dpad_touch_id_), dpad_x_, dpad_y_);
    return;
  }
  switch (bit) {
    // A new finger starts at the middle of the edge its direction points to. Holding that
    // direction keeps it there through the limits above, while the opposite one moves it inwards.
    case kDpadLeft: dpad_x_ = 0, dpad_y_ = 539; break;
    case kDpadRight: dpad_x_ = kDpadMaxX, dpad_y_ = 539; break;
    case kDpadDown: dpad_x_ = 960, dpad_y_ = kDpadMaxY; break;
    default: dpad_x_ = 960, dpad_y_ = 0; break;
  }
  dpad_touch_id_ = vexlin_controller_state_start_touch(&dpad_touch_state_, dpad_x_, dpad_y_);
  if (dpad_end_timer_->isActive() && !repeat) dpad_end_timer_->stop();
}

void StreamInput::DpadEndTimeout() {
  if (dpad_touch_id_ == -1) return;
  dpad_repeat_timer_->stop();
  vexlin_controller_state_stop_touch(&dpad_touch_state_, static_cast<uint8_t>(dpad_touch_id_));
  // The id must be cleared before the send, or SendMerged would see a finger without a D-pad press
  // and start the end timer again.
  dpad_touch_id_ = -1;
  SendFeedbackState();
}

