// The stream session's local input: keyboard, mouse buttons and wheel, the mouse as a touchpad
// finger, touch screens, the mouse as the right stick, the key mapping, and the merge of every
// source with the pads' states into the one controller state that reaches the core (the input
// block, the D-pad touch chord and finger, the button filter).
//
// Threads: GUI thread only (events, timers, the settings' signals and the send).
//
// Locks: none. Every field below is read and written on the GUI thread only; the core gets the
// merged state through the send hook, which copies it.
#pragma once

#include <QElapsedTimer>
#include <QList>
#include <QMap>
#include <QObject>
#include <QTimer>

#include <cstdint>
#include <functional>

#include "mousecontroller.h"
#include "streamsessionconnectinfo.h"
#include "vexlin/controller.h"
#include "vexlin/log.h"

class Settings;
class QKeyEvent;
class QMouseEvent;
class QTouchEvent;
class QWheelEvent;

class StreamInput : public QObject {
  Q_OBJECT

 public:
  struct Hooks {
    // ORs the open pads' states into the merge.
    std::function<void(vexlin_controller_state_t *)> merge_pads;
    // The merged, filtered state for the core.
    std::function<void(const vexlin_controller_state_t *)> send;
  };

  StreamInput(vexlin_log_t *log, Hooks hooks, QObject *parent = nullptr);

  // The sources, timers, key mapping and chords of the connect info; follows its settings.
  void Init(const StreamSessionConnectInfo &info);

  void HandleKeyboardEvent(QKeyEvent *event);
  void ResetKeyboardControllerState();
  void HandleMouseControllerButtonEvent(QMouseEvent *event);
  void HandleMouseControllerWheelEvent(QWheelEvent *event);
  void ResetMouseControllerState();
  void HandleMousePressEvent(QMouseEvent *event);
  void HandleMouseReleaseEvent(QMouseEvent *event);
  void HandleMouseMoveEvent(QMouseEvent *event, double width, double height);
  void HandleTouchEvent(QTouchEvent *event, double width, double height);
  void HandleMouseControllerMove(double x, double y, int sensitivity);
  void PublishMouseControllerMotion(double elapsed_ms);
  void HandleDpadTouchEvent(vexlin_controller_state_t *state, bool repeat);
  void BlockInput(bool block);
  void LoadKeyboardMapping(Settings *settings);
  void SetKeyboardMapping(const QMap<Qt::Key, int> &key_map, int input_profile, int wheel_up, int wheel_down);
  void AdvanceMouseWheel();
  void SendFeedbackState();
  void DpadSendFeedbackState();

  // Whether input is blocked or its resume is still pending.
  bool Blocked() const { return input_block_ != 0; }
  int GetWheelQueueSize() const { return static_cast<int>(wheel_queue_.size()); }
  int GetWheelRemainder() const { return wheel_remainder_; }
  bool GetWheelPushActive() const { return wheel_push_active_; }
  bool GetDpadTouchOff() const { return dpad_off_; }

 private:
  void SendMerged(bool repeat);
  void MouseMotionTick();
  void MouseIdleTimeout();
  void DpadEndTimeout();
  const MouseResponse &ChosenMouseResponse() const;

  vexlin_log_t *log_;
  Hooks hooks_;
  bool restricted_input_ = false;

  // The key mapping and the wheel bindings.
  bool keyboard_enabled_ = true;
  QMap<Qt::Key, int> key_map_;
  QList<int> held_keys_;
  int input_profile_ = 0;
  int wheel_up_ = 0;
  int wheel_down_ = 0;

  // The sources merged at each send.
  vexlin_controller_state_t keyboard_state_{};
  vexlin_controller_state_t mouse_touch_state_{};
  vexlin_controller_state_t mouse_controller_state_{};
  vexlin_controller_state_t wheel_state_{};
  vexlin_controller_state_t touch_state_{};
  vexlin_controller_state_t dpad_touch_state_{};

  // The wheel's queued pushes.
  QList<int> wheel_queue_;
  bool wheel_push_active_ = false;
  int wheel_remainder_ = 0;
  QTimer *wheel_timer_ = nullptr;

  // The mouse as a finger and touch screens.
  bool mouse_touch_enabled_ = true;
  int8_t mouse_touch_id_ = -1;
  QMap<int, unsigned char> touch_map_;
  QElapsedTimer tap_clock_;
  float touchpad_width_ = 1919.0f;
  float touchpad_height_ = 1079.0f;

  // The mouse as the right stick.
  MouseControllerMotion mouse_motion_;
  MouseResponseChoice mouse_response_ = MouseResponseForGame(0);
  QElapsedTimer mouse_motion_clock_;
  QTimer *mouse_motion_timer_ = nullptr;
  QTimer *mouse_idle_timer_ = nullptr;

  // The block and the D-pad touch.
  int input_block_ = 0;  // 0 normal, 1 blocked, 2 resume pending
  uint16_t dpad_touch_increment_ = 0;
  uint32_t dpad_chord_[4] = {0, 0, 0, 0};
  bool dpad_off_ = true;
  bool dpad_chord_latch_ = false;
  int8_t dpad_touch_id_ = -1;
  uint16_t dpad_x_ = 0;
  uint16_t dpad_y_ = 0;
  QTimer *dpad_repeat_timer_ = nullptr;
  QTimer *dpad_end_timer_ = nullptr;
};
