// The stream session's input face: the named handlers forward to the session's StreamInput
// (streaminput.h), which merges them with the pads' states. GUI thread only.
#include "streamsession.h"

// Gives StreamInput its two ways back into the session: merge_pads adds the pads' states to the
// state it is given, and send passes a state to the core. session_ is read at each send and not
// captured by value, so a retry that renews the core session needs no new hooks. Both lambdas
// capture this and must not outlive the session.
StreamInput::Hooks StreamSession::InputHooks() {
  StreamInput::Hooks hooks;
  hooks.merge_pads = [this](vexlin_controller_state_t *state) { MergeControllerStates(state); };
  hooks.send = [this](const vexlin_controller_state_t *state) {
    vexlin_session_set_controller_state(session_, state);
  };
  return hooks;
}

void StreamSession::HandleKeyboardEvent(QKeyEvent *event) { input_.HandleKeyboardEvent(event); }

void StreamSession::ResetKeyboardControllerState() { input_.ResetKeyboardControllerState(); }

void StreamSession::HandleMouseControllerButtonEvent(QMouseEvent *event) {
  input_.HandleMouseControllerButtonEvent(event);
}

void StreamSession::HandleMouseControllerWheelEvent(QWheelEvent *event) {
  input_.HandleMouseControllerWheelEvent(event);
}

void StreamSession::AdvanceMouseWheel() { input_.AdvanceMouseWheel(); }

void StreamSession::ResetMouseControllerState() { input_.ResetMouseControllerState(); }

void StreamSession::HandleMousePressEvent(QMouseEvent *event) { input_.HandleMousePressEvent(event); }

void StreamSession::HandleMouseReleaseEvent(QMouseEvent *event) { input_.HandleMouseReleaseEvent(event); }

void StreamSession::HandleMouseMoveEvent(QMouseEvent *event, double width, double height) {
  input_.HandleMouseMoveEvent(event, width, height);
}

void StreamSession::HandleTouchEvent(QTouchEvent *event, double width, double height) {
  input_.HandleTouchEvent(event, width, height);
}

void StreamSession::HandleMouseControllerMove(double x, double y, int sensitivity) {
  input_.HandleMouseControllerMove(x, y, sensitivity);
}

void StreamSession::PublishMouseControllerMotion(double elapsed_ms) { input_.PublishMouseControllerMotion(elapsed_ms); }

// The pad code sends through here too: PadStateChanged after a change, and UpdateGamepads after
// the set changed, so that a button held on an unplugged pad does not stay in the merged state.
void StreamSession::SendFeedbackState() { input_.SendFeedbackState(); }

void StreamSession::DpadSendFeedbackState() { input_.DpadSendFeedbackState(); }

// The block also reaches the pad code: PadStateChanged asks input_.Blocked() and records no pad
// use meanwhile, though it still calls SendFeedbackState.
void StreamSession::BlockInput(bool block) { input_.BlockInput(block); }

void StreamSession::LoadKeyboardMapping(Settings *settings) { input_.LoadKeyboardMapping(settings); }

void StreamSession::SetKeyboardMapping(const QMap<Qt::Key, int> &key_map, int input_profile, int wheel_up,
                                       int wheel_down) {
  input_.SetKeyboardMapping(key_map, input_profile, wheel_up, wheel_down);
}

void StreamSession::HandleDpadTouchEvent(vexlin_controller_state_t *state, bool repeat) {
  input_.HandleDpadTouchEvent(state, repeat);
}
