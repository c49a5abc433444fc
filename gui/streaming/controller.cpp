// One game controller; see controller.h.
#include "controller.h"

#include <QTimer>

#include <cstring>

#include "controllermanager.h"

namespace {

// Turns the SDL events of one pad into the core's controller state, and effect requests into SDL
// calls or raw reports. The constructor finds and opens the pad and fills the identity flags;
// after that UpdateState edits `state_` and reports through Changed. The public output methods
// first ask Usable, so an object whose pad failed to open stays alive and ignores requests.
// Reports for the HapticPad are laid out by BuildHapticPadEffect and sent by SendEffect. The last
// Unref takes the object out of the manager and schedules its deletion.
constexpr uint16_t kNewFirmware = 0x0224;
// SDL ends a rumble by itself after this time, so a steady one has to be set again within five
// seconds; a new call replaces the running one.
constexpr Uint32 kRumbleMs = 5000;
constexpr double kGravity = 9.80665;
constexpr float kTouchWidth = 1920.0f;
constexpr float kTouchHeight = 1079.0f;
constexpr int kMicButton = SDL_CONTROLLER_BUTTON_MISC1;

// The core button bit of an SDL button; 0 for the microphone button and buttons without one.
uint32_t ButtonBit(int button) {
  switch (button) {
    case SDL_CONTROLLER_BUTTON_A: return 0x1;
    case SDL_CONTROLLER_BUTTON_B: return 0x2;
    case SDL_CONTROLLER_BUTTON_X: return 0x4;
    case SDL_CONTROLLER_BUTTON_Y: return 0x8;
    case SDL_CONTROLLER_BUTTON_BACK: return 0x2000;
    case SDL_CONTROLLER_BUTTON_GUIDE: return 0x8000;
    case SDL_CONTROLLER_BUTTON_START: return 0x1000;
    case SDL_CONTROLLER_BUTTON_LEFTSTICK: return 0x400;
    case SDL_CONTROLLER_BUTTON_RIGHTSTICK: return 0x800;
    case SDL_CONTROLLER_BUTTON_LEFTSHOULDER: return 0x100;
    case SDL_CONTROLLER_BUTTON_RIGHTSHOULDER: return 0x200;
    case SDL_CONTROLLER_BUTTON_DPAD_UP: return 0x40;
    case SDL_CONTROLLER_BUTTON_DPAD_DOWN: return 0x80;
    case SDL_CONTROLLER_BUTTON_DPAD_LEFT: return 0x10;
    case SDL_CONTROLLER_BUTTON_DPAD_RIGHT: return 0x20;
    case SDL_CONTROLLER_BUTTON_TOUCHPAD: return 0x4000;
    default: return 0;
  }
}

// Scales SDL's 0 to 1 touch position and truncates: 0.5 gives 960 across the width and 539 down
// the height. The limits are tested before the cast because converting a float outside the
// uint16_t range is undefined behaviour.
uint16_t TouchCoord(float v, float scale) {
  const float scaled = v * scale;
  if (!(scaled > 0)) return 0;  // also no number
  if (scaled >= 65535.0f) return 65535;
  return static_cast<uint16_t>(scaled);
}

}  // namespace

HapticPadEffect BuildHapticPadEffect(HapticPadEffectKind kind, uint8_t a, uint8_t b, const uint8_t *left_params,
                                     const uint8_t *right_params, uint16_t firmware, uint8_t intensity) {
  // Zeroes the whole report, so each kind writes just the bytes it uses and a null parameter
  // pointer leaves ten zeros.
  HapticPadEffect e{};
  switch (kind) {
    case HapticPadEffectKind::Rumble: {
      // Firmware 0x0224 itself counts as new. For older firmware a left strength of 200 goes out
      // as 100, with 0x03 in byte 0 and zero in byte 38; newer firmware gets the full 200, with
      // 0x02 and 0x04 there.
      const bool old = firmware < kNewFirmware;
      e[0] = static_cast<uint8_t>(0x02 | (old ? 0x01 : 0x00));
      e[1] = 0x40;
      // The right motor comes before the left one in the report, the reverse of the argument
      // order.
      e[2] = old ? static_cast<uint8_t>(b >> 1) : b;
      e[3] = old ? static_cast<uint8_t>(a >> 1) : a;
      e[36] = intensity;
      e[38] = old ? 0x00 : 0x04;
      break;
    }
    case HapticPadEffectKind::Trigger:
      e[0] = 0x0C;
      e[1] = 0x40;
      // The right trigger again comes first: its type at 10 and parameters at 11 to 20, then the
      // left type at 21 and parameters at 22 to 31. A non-null pointer must offer ten readable
      // bytes.
      e[10] = b;
      if (right_params) std::memcpy(&e[11], right_params, 10);
      e[21] = a;
      if (left_params) std::memcpy(&e[22], left_params, 10);
      e[36] = intensity;
      break;
    // `a` is reduced to on or off; `b`, the firmware and the intensity have no effect on this
    // kind, and byte 0 stays zero.
    case HapticPadEffectKind::Microphone:
      e[1] = 0x03;
      e[8] = a ? 1 : 0;
      e[9] = a ? 0x08 : 0;
      break;
  }
  return e;
}

Controller::Controller(int device_id, ControllerManager *manager)
    : QObject(manager), manager_(manager), device_id_(device_id) {
  vexlin_orientation_tracker_init(&tracker_);
  vexlin_accel_new_zero_set_inactive(&new_zero_, false);
  vexlin_accel_new_zero_set_inactive(&last_accel_, true);
  vexlin_controller_state_set_idle(&state_);
  int index = -1;
  // `device_id` is SDL's instance ID, which stays with a pad while it is connected, but SDL opens
  // by list index, which shifts as pads come and go.
  for (int i = 0; i < SDL_NumJoysticks(); ++i) {
    if (SDL_JoystickGetDeviceInstanceID(i) == device_id) {
      index = i;
      break;
    }
  }
  // The pad may already be gone. The object then keeps a null `controller_` and false identity
  // flags.
  if (index < 0) return;
  controller_ = SDL_GameControllerOpen(index);
  if (!controller_) return;
  // SDL leaves sensors off after opening a pad; without this step no sensor updates would arrive
  // and the motion state would stay idle.
  for (SDL_SensorType sensor : {SDL_SENSOR_ACCEL, SDL_SENSOR_GYRO}) {
    if (SDL_GameControllerHasSensor(controller_, sensor)) SDL_GameControllerSetSensorEnabled(controller_, sensor, SDL_TRUE);
  }
  light_ = SDL_GameControllerHasLED(controller_);
  const std::pair<uint16_t, uint16_t> id{SDL_GameControllerGetVendor(controller_), SDL_GameControllerGetProduct(controller_)};
  hapticpad_ = vexlin_hapticpad_controller_ids.contains(id);
  handheld_ = vexlin_handheld_controller_ids.contains(id);
  hapticpad_pro_ = vexlin_hapticpad_pro_controller_ids.contains(id);
  steam_virtual_unmasked_ = vexlin_steam_virtual_controller_ids.contains(id);
  firmware_ = SDL_GameControllerGetFirmwareVersion(controller_);
  Uint16 vendor = 0, product = 0;
  // The IDs inside the GUID can differ from those SDL reports for the controller, so the same set
  // is tested against both sources and the answers are kept in separate flags.
  SDL_GetJoystickGUIDInfo(SDL_JoystickGetGUID(SDL_GameControllerGetJoystick(controller_)), &vendor, &product, nullptr,
                          nullptr);
  steam_virtual_ = vexlin_steam_virtual_controller_ids.contains({vendor, product});
}

Controller::~Controller() {
  // The manager is the QObject parent, and its destructor gives up SDL before the base class
  // deletes the children, so this can run when no SDL call may be made any more.
  if (controller_ && SDL_WasInit(SDL_INIT_GAMECONTROLLER)) {
    if (AnyHapticPad()) {
      const uint8_t off[10] = {};
      SendEffect(BuildHapticPadEffect(HapticPadEffectKind::Trigger, 5, 5, off, off, firmware_,
                                      manager_->GetHapticPadIntensity()));
    }
    // The motors are stopped while the handle is still open; after the close there is nothing left
    // to send through.
    SetRumble(0, 0);
    SDL_GameControllerClose(controller_);
  }
  controller_ = nullptr;
}

// Each call answers one earlier Ref. The manager's entry goes first, so the next OpenController
// for this ID builds a new object. Deletion waits for the event loop, because the last Unref may
// come from a slot that one of this object's own signals has called.
void Controller::Unref() {
  if (--ref_ > 0) return;
  manager_->ControllerClosed(this);
  deleteLater();
}

// The pointer alone is not enough: quitting the game-controller subsystem closes the pads and
// leaves `controller_` dangling.
bool Controller::Usable() const { return controller_ && SDL_WasInit(SDL_INIT_GAMECONTROLLER); }

bool Controller::IsConnected() const { return Usable() && SDL_GameControllerGetAttached(controller_); }

bool Controller::IsConsolePad() const {
  if (!Usable()) return false;
  const SDL_GameControllerType t = SDL_GameControllerGetType(controller_);
  return t == SDL_CONTROLLER_TYPE_PS3 || t == SDL_CONTROLLER_TYPE_PS4 || t == SDL_CONTROLLER_TYPE_PS5;
}

QString Controller::GetDisplayName() const {
  return Usable() ? QString::fromUtf8(SDL_GameControllerName(controller_)) : QString();
}

QString Controller::GetType() const {
  return Usable() ? QString::fromUtf8(SDL_JoystickName(SDL_GameControllerGetJoystick(controller_))) : QString();
}

QString Controller::GetGUIDString() const {
  if (!Usable()) return QString();
  char text[256] = {};
  SDL_JoystickGetGUIDString(SDL_JoystickGetGUID(SDL_GameControllerGetJoystick(controller_)), text, sizeof text);
  return QString::fromUtf8(text);
}

QString Controller::GetName() const {
  if (!Usable()) return QString();
  // The two-argument `arg` fills both places at once, so a "%2" inside the joystick's name is not
  // replaced by the GUID.
  return QStringLiteral("%1 (%2)").arg(GetType(), GetGUIDString());
}

QString Controller::GetVIDPIDString() const {
  if (!Usable()) return QString();
  // Pads each ID to four lowercase hex digits: vendor 0x054C with product 0x0CE6 gives
  // "0x054c:0x0ce6".
  return QStringLiteral("0x%1:0x%2")
      .arg(SDL_GameControllerGetVendor(controller_), 4, 16, QLatin1Char('0'))
      .arg(SDL_GameControllerGetProduct(controller_), 4, 16, QLatin1Char('0'));
}

void Controller::Changed() {
  emit StateChanged();
  manager_->SetMoved();
}

// Expects events of this pad only: the manager has picked the object by instance ID, and `which`
// is not checked again here.
void Controller::UpdateState(SDL_Event event) {
  switch (event.type) {
    case SDL_CONTROLLERAXISMOTION: {
      const int16_t v = event.caxis.value;
      switch (event.caxis.axis) {
        case SDL_CONTROLLER_AXIS_LEFTX: state_.left_x = v; break;
        case SDL_CONTROLLER_AXIS_LEFTY: state_.left_y = v; break;
        case SDL_CONTROLLER_AXIS_RIGHTX: state_.right_x = v; break;
        case SDL_CONTROLLER_AXIS_RIGHTY: state_.right_y = v; break;
        // SDL's trigger axes run from 0 to 32767, so dropping seven bits gives the core's 0 to
        // 255: 16384 becomes 128 and 32767 becomes 255.
        case SDL_CONTROLLER_AXIS_TRIGGERLEFT: state_.l2 = static_cast<uint8_t>(v >> 7); break;
        case SDL_CONTROLLER_AXIS_TRIGGERRIGHT: state_.r2 = static_cast<uint8_t>(v >> 7); break;
        default: return;
      }
      Changed();
      return;
    }
    case SDL_CONTROLLERBUTTONDOWN:
    case SDL_CONTROLLERBUTTONUP: {
      const bool down = event.type == SDL_CONTROLLERBUTTONDOWN;
      const int button = event.cbutton.button;
      if (button == kMicButton) {
        mic_button_ = down;
        if (down) {
          Changed();
        } else {
          emit MicButtonPush();
        }
        return;
      }
      const uint32_t bit = ButtonBit(button);
      // Buttons without a core bit, such as paddles, end here without a signal.
      if (!bit) return;
      if (down) {
        // While the microphone button is held, a press of another button is kept out of `state_`,
        // though listeners are still signalled.
        if (!mic_button_) state_.buttons |= bit;
        Changed();
      } else if (mic_button_) {
        mic_button_ = false;
        emit MicButtonPush();
      } else {
        state_.buttons &= ~bit;
        Changed();
      }
      return;
    }
    case SDL_CONTROLLERTOUCHPADDOWN:
    case SDL_CONTROLLERTOUCHPADMOTION:
    case SDL_CONTROLLERTOUCHPADUP: {
      // SDL numbers fingers separately for each touchpad, so it takes both numbers to identify a
      // point; the map leads from them to the core's touch ID.
      const std::pair<qint64, qint64> key{event.ctouchpad.touchpad, event.ctouchpad.finger};
      const uint16_t x = TouchCoord(event.ctouchpad.x, kTouchWidth);
      const uint16_t y = TouchCoord(event.ctouchpad.y, kTouchHeight);
      if (event.type == SDL_CONTROLLERTOUCHPADDOWN) {
        // With two points tracked, a further finger is ignored; its later motion and release find
        // no key in the map and return early too.
        if (touches_.size() >= 2) return;
        const int8_t id = vexlin_controller_state_start_touch(&state_, x, y);
        // A negative ID means the core took no touch, so nothing is stored that a later motion or
        // release could refer to.
        if (id >= 0) touches_.insert(key, static_cast<uint8_t>(id));
        Changed();
        return;
      }
      auto it = touches_.find(key);
      if (it == touches_.end()) return;
      if (event.type == SDL_CONTROLLERTOUCHPADMOTION) {
        vexlin_controller_state_set_touch_pos(&state_, it.value(), x, y);
      } else {
        vexlin_controller_state_stop_touch(&state_, it.value());
        touches_.erase(it);
      }
      Changed();
      return;
    }
    case SDL_CONTROLLERSENSORUPDATE: {
      // Milliseconds become microseconds in 32 bits, so the value wraps to zero after about 71.6
      // minutes.
      const uint32_t time = static_cast<uint32_t>(event.csensor.timestamp) * 1000u;
      const float *d = event.csensor.data;
      if (event.csensor.sensor == SDL_SENSOR_ACCEL) {
        // SDL reports m/s², and the division makes it multiples of g: 9.80665 becomes 1.0. The
        // reading is kept unmodified by the tracker so that resetMotionControls can take it as the
        // new zero.
        vexlin_accel_new_zero_set_active(&last_accel_, static_cast<float>(d[0] / kGravity),
                                         static_cast<float>(d[1] / kGravity), static_cast<float>(d[2] / kGravity), true);
        // The tracker takes both sensors in each update while SDL delivers them one at a time, so
        // the gyro values here, and the acceleration in the branch below, are the ones last
        // applied to `state_`.
        vexlin_orientation_tracker_update(&tracker_, state_.gyro_x, state_.gyro_y, state_.gyro_z, last_accel_.x,
                                          last_accel_.y, last_accel_.z, &new_zero_, false, time);
      } else if (event.csensor.sensor == SDL_SENSOR_GYRO) {
        vexlin_orientation_tracker_update(&tracker_, d[0], d[1], d[2], state_.accel_x, state_.accel_y, state_.accel_z,
                                          &new_zero_, true, time);
      } else {
        return;
      }
      motion_time_us_ = time;
      vexlin_orientation_tracker_apply_to_controller_state(&tracker_, &state_);
      Changed();
      return;
    }
    case SDL_JOYHATMOTION:
      if (!capture_button_) return;
      // Cleared before the signal, so one press yields one binding and a slot may arm the next
      // capture at once. Hat 0 with value 1 gives "h0.1".
      capture_button_ = false;
      emit NewButtonMapping(QStringLiteral("h%1.%2").arg(event.jhat.hat).arg(event.jhat.value));
      return;
    case SDL_JOYBUTTONDOWN:
      if (!capture_button_) return;
      capture_button_ = false;
      emit NewButtonMapping(QStringLiteral("b%1").arg(event.jbutton.button));
      return;
    case SDL_JOYAXISMOTION:
      // Axes count only while stick mapping is on, so a drifting stick cannot end a capture that
      // waits for a button.
      if (!capture_button_ || !stick_mapping_) return;
      capture_button_ = false;
      emit NewButtonMapping(QStringLiteral("a%1").arg(event.jaxis.axis));
      return;
    default:
      return;
  }
}

// Makes the pad's present position the neutral one: the last raw acceleration becomes the zero,
// and the tracker starts afresh. The update with the stored readings and time gives `state_` an
// orientation from the new start without waiting for a sensor event. No StateChanged is emitted.
void Controller::resetMotionControls() {
  if (!controller_) return;
  vexlin_accel_new_zero_set_active(&new_zero_, last_accel_.x, last_accel_.y, last_accel_.z, false);
  vexlin_orientation_tracker_init(&tracker_);
  vexlin_orientation_tracker_update(&tracker_, state_.gyro_x, state_.gyro_y, state_.gyro_z, last_accel_.x,
                                    last_accel_.y, last_accel_.z, &new_zero_, false, motion_time_us_);
  vexlin_orientation_tracker_apply_to_controller_state(&tracker_, &state_);
}

// Callers must have checked the handle. The result is dropped, so a pad that refuses the report
// goes unnoticed.
void Controller::SendEffect(const HapticPadEffect &effect) {
  SDL_GameControllerSendEffect(controller_, effect.data(), static_cast<int>(effect.size()));
}

void Controller::SetRumble(uint8_t left, uint8_t right) {
  if (!Usable()) return;
  if (AnyHapticPad()) {
    SendEffect(BuildHapticPadEffect(HapticPadEffectKind::Rumble, left, right, nullptr, nullptr, firmware_,
                                    manager_->GetHapticPadIntensity()));
    return;
  }
  // Widens 8-bit strengths to SDL's 16 bits by filling the high byte: 255 becomes 65280, and 0 for
  // both sides stops the motors.
  SDL_GameControllerRumble(controller_, static_cast<Uint16>(left << 8), static_cast<Uint16>(right << 8), kRumbleMs);
}

// Unlike SetRumble, this does nothing on other pads instead of falling back to SDL's rumble.
void Controller::SetHapticPadRumble(uint8_t left, uint8_t right) {
  if (!Usable() || !AnyHapticPad()) return;
  SetRumble(left, right);
}

void Controller::SetHapticRumble(uint16_t left, uint16_t right) {
  if (!Usable()) return;
  if (AnyHapticPad()) {
    // The report has one byte per motor, so the low byte is lost: 0x8040 becomes 0x80, and
    // anything below 0x0100 becomes 0.
    SetRumble(static_cast<uint8_t>(left >> 8), static_cast<uint8_t>(right >> 8));
    return;
  }
  SDL_GameControllerRumble(controller_, left, right, kRumbleMs);
}

void Controller::SetTriggerEffects(uint8_t type_left, const uint8_t *data_left, uint8_t type_right,
                                   const uint8_t *data_right) {
  if (!Usable() || !AnyHapticPad()) return;
  SendEffect(BuildHapticPadEffect(HapticPadEffectKind::Trigger, type_left, type_right, data_left, data_right,
                                  firmware_, manager_->GetHapticPadIntensity()));
}

void Controller::ChangeLEDColor(const uint8_t *rgb) {
  if (!Usable() || !light_ || !rgb) return;
  SDL_GameControllerSetLED(controller_, rgb[0], rgb[1], rgb[2]);
}

void Controller::ChangePlayerIndex(uint8_t index) {
  if (!Usable()) return;
  SDL_GameControllerSetPlayerIndex(controller_, index);
}

void Controller::SetHapticpadMic(bool on) {
  if (!Usable() || !AnyHapticPad()) return;
  SendEffect(BuildHapticPadEffect(HapticPadEffectKind::Microphone, on ? 1 : 0, 0, nullptr, nullptr, firmware_, 0));
}
