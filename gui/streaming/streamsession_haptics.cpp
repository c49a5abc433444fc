// The stream session's haptics face: the named slots and the core's frame callback forward to
// the session's HapticsOutput (hapticsoutput.h). GUI thread, except PushHapticsFrame (a core
// thread).
#include "controller.h"
#include "streamsession.h"

// The hooks read the session's state when they are called, so pad changes and new intensities take
// effect without setting them again. They capture this, so they must not be called after the
// session is gone.
HapticsOutput::Hooks StreamSession::HapticsHooks() {
  HapticsOutput::Hooks hooks;
  hooks.pads = [this] { return controllers_.values(); };
  // The same rule as in QueueRumble and PublishRumbleAcceptance: a handheld takes rumble only
  // while the balance is above zero. Change the three together.
  hooks.takes_rumble = [this](const Controller *c) { return handheld_balance_ > 0 || !c->IsHandheld(); };
  hooks.haptics_off = [this] { return haptics_intensity_.load() < 0; };
  hooks.rumble_pushed = [this](uint16_t strength) { emit RumbleHapticPushed(strength); };
  return hooks;
}

QStringList StreamSession::HapticsDeviceCandidates(const QStringList &playback_names) {
  return HapticsOutput::DeviceCandidates(playback_names);
}

void StreamSession::InitHaptics() { haptics_.Init(); }

void StreamSession::ConnectHaptics() { haptics_.Connect(); }

void StreamSession::DisconnectHaptics() { haptics_.Disconnect(); }

void StreamSession::WaitHaptics() { haptics_.Wait(); }

// Must run after any change to controllers_ or handheld_balance_, since HapticsOutput is handed
// the result and not the rule. An empty set gives false.
void StreamSession::PublishRumbleAcceptance() {
  bool any = false;
  for (const Controller *c : controllers_) any = any || handheld_balance_ > 0 || !c->IsHandheld();
  haptics_.SetPadsAcceptRumble(any);
}

void StreamSession::PushHapticsFrame(unsigned char *bytes, unsigned long long size) {
  haptics_.PushFrame(bytes, static_cast<size_t>(size));
}

// The signal is connected only if ConnectRumble succeeds. From then on a strength goes from the
// rumble_pushed hook through RumbleHapticPushed to QueueRumbleHaptics, which runs on the session's
// thread even when the signal comes from another.
void StreamSession::ConnectRumbleHaptics() {
  if (haptics_.ConnectRumble()) connect(this, &StreamSession::RumbleHapticPushed, this, &StreamSession::QueueRumbleHaptics);
}

void StreamSession::QueueRumbleHaptics(uint16_t strength) { haptics_.QueueRumble(strength); }

void StreamSession::RumbleHapticsTick() { haptics_.RumbleTick(); }
