// One opened SDL game controller: its events become the core's controller state (buttons,
// triggers, sticks, two touchpad points, motion), raw presses become binding names while a
// mapping is captured, and effects go to the pad (rumble, the HapticPad's effect report, light
// and player index). Shared by reference count; created only by ControllerManager. GUI thread.
#pragma once

#include <QMap>
#include <QObject>
#include <QString>
#include <SDL.h>

#include <array>
#include <cstdint>
#include <utility>

#pragma push_macro("slots")
#undef slots
#include "vexlin/controller.h"
#include "vexlin/orientation.h"
#pragma pop_macro("slots")

class ControllerManager;

inline constexpr size_t kHapticPadEffectSize = 47;
using HapticPadEffect = std::array<uint8_t, kHapticPadEffectSize>;
enum class HapticPadEffectKind { Rumble, Trigger, Microphone };

// The HapticPad's 47-byte effect report. Rumble: `a` and `b` are the left and right motors.
// Trigger: types `a` (left) and `b` (right) with their ten parameter bytes. Microphone: `a` is
// the light switched on.
HapticPadEffect BuildHapticPadEffect(HapticPadEffectKind kind, uint8_t a, uint8_t b, const uint8_t *left_params,
                                     const uint8_t *right_params, uint16_t firmware, uint8_t intensity);

class Controller : public QObject {
  Q_OBJECT

 public:
  Controller(int device_id, ControllerManager *manager);
  ~Controller() override;

  void Ref() { ++ref_; }
  void Unref();
  int GetRefCount() const { return ref_; }

  bool IsConnected() const;
  int GetDeviceID() const { return device_id_; }
  bool IsConsolePad() const;
  vexlin_controller_state_t GetState() const { return state_; }
  QString GetDisplayName() const;
  QString GetType() const;
  QString GetName() const;
  QString GetGUIDString() const;
  QString GetVIDPIDString() const;
  bool IsHapticPad() const { return hapticpad_; }
  bool IsHapticPadPro() const { return hapticpad_pro_; }
  bool IsHandheld() const { return handheld_; }
  bool IsSteamVirtual() const { return steam_virtual_; }
  bool IsSteamVirtualUnmasked() const { return steam_virtual_unmasked_; }
  uint16_t GetFirmwareVersion() const { return firmware_; }

  void IsUpdatingMappingButton(bool on) { capture_button_ = on; }
  void EnableAnalogStickMapping(bool on) { stick_mapping_ = on; }
  void StartUpdatingMapping() { emit UpdatingControllerMapping(this); }

  void UpdateState(SDL_Event event);
  void resetMotionControls();

  void SetRumble(uint8_t left, uint8_t right);
  void SetHapticPadRumble(uint8_t left, uint8_t right);
  void SetHapticRumble(uint16_t left, uint16_t right);
  void SetTriggerEffects(uint8_t type_left, const uint8_t *data_left, uint8_t type_right, const uint8_t *data_right);
  void ChangeLEDColor(const uint8_t *rgb);
  void ChangePlayerIndex(uint8_t index);
  void SetHapticpadMic(bool on);

 signals:
  void StateChanged();
  void MicButtonPush();
  void NewButtonMapping(QString button);
  void UpdatingControllerMapping(Controller *controller);

 private:
  void Changed();
  void SendEffect(const HapticPadEffect &effect);
  bool AnyHapticPad() const { return hapticpad_ || hapticpad_pro_; }
  bool Usable() const;

  int ref_ = 0;
  ControllerManager *manager_;
  int device_id_;
  vexlin_orientation_tracker_t tracker_{};
  vexlin_controller_state_t state_{};
  bool capture_button_ = false;
  bool stick_mapping_ = false;
  bool hapticpad_ = false, handheld_ = false, steam_virtual_ = false, steam_virtual_unmasked_ = false;
  bool hapticpad_pro_ = false, light_ = false;
  bool mic_button_ = false;
  uint16_t firmware_ = 0;
  QMap<std::pair<qint64, qint64>, uint8_t> touches_;
  SDL_GameController *controller_ = nullptr;
  vexlin_accel_new_zero_t new_zero_{};
  vexlin_accel_new_zero_t last_accel_{};
  uint32_t motion_time_us_ = 0;
};
