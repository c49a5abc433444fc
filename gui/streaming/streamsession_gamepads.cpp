// The stream session's game controllers: the controller set kept in step with the manager's
// list, each pad's state changes sent merged, the console's feedback for the pads (rumble,
// trigger effects, motion reset, light bar, player index), and the observation the service
// session client reports. GUI thread; the console's feedback arrives on core threads and is
// queued here.
#include <QJsonArray>
#include <QPointer>

#include <algorithm>
#include <array>
#include <cmath>

#include "clocktimer.h"
#include "controller.h"
#include "controllermanager.h"
#include "platform/clock.h"
#include "streamsession.h"

namespace {

// Used for the player index and light bar of a newly opened pad and for the wait for its haptics.
// Both timers start in UpdateGamepads.
constexpr int kLightDelayMs = 1000;
constexpr int64_t kObservationMaxAgeMs = 3600000;
constexpr uint32_t kShare = 0x2000, kGuide = 0x8000;
constexpr int kTriggerUse = 30;
constexpr int kAxisUse = 4000;
constexpr int kNameMax = 60;

int64_t SteadyMs() { return static_cast<int64_t>(platform::clock_now_us() / 1000); }

// Decides which pads count against handheld_balance_. PadStateChanged and ControllerObservation
// use a different test, IsSteamVirtual, so a pad can be treated differently there.
bool External(const Controller *c) { return !c->IsHandheld() && !c->IsSteamVirtualUnmasked(); }

}  // namespace

// Runs fn on the GUI thread for the pads held when the call runs, not when it was queued.
// controllers_ therefore needs no lock, but fn must own what it uses, because the event it came
// from may be gone by then.
template <typename Fn>
void StreamSession::ForEachPadLater(Fn fn) {
  QMetaObject::invokeMethod(this, [this, fn] {
    for (Controller *c : controllers_) fn(c);
  });
}

// ORs the pads' states into what the caller already has in state, so it must not be cleared here.
// With no pads, state stays as it was. StreamInput reaches this through its merge_pads hook.
void StreamSession::MergeControllerStates(vexlin_controller_state_t *state) {
  for (Controller *c : controllers_) {
    const vexlin_controller_state_t pad = c->GetState();
    vexlin_controller_state_or(state, state, &pad);
  }
}

// Drops the disconnected pads first, then opens the manager's new ones. Rumble acceptance and the
// merged state are published last, because both depend on the final set and balance.
void StreamSession::UpdateGamepads() {
  // The keys are copied because the loop removes entries from the map.
  const QList<int> ids = controllers_.keys();
  for (int id : ids) {
    Controller *c = controllers_.value(id);
    if (c->IsConnected()) continue;
    VEXLIN_LOGI(GetVexlinLog(), "Controller %d disconnected", c->GetDeviceID());
    // The pad leaves the map before haptics are disconnected, so the pads hook no longer returns
    // it. Unref comes last because the pointer is still used until then.
    controllers_.remove(id);
    if ((c->IsHapticPad() || c->IsHapticPadPro()) && haptics_.Connected()) DisconnectHaptics();
    if (External(c)) handheld_balance_ += 1;
    c->Unref();
  }
  ControllerManager *manager = ControllerManager::GetInstance();
  for (int id : manager->GetAvailableControllers()) {
    if (controllers_.contains(id)) continue;
    Controller *c = manager->OpenController(id);
    VEXLIN_LOGI(GetVexlinLog(), "Controller %d opened: \"%s\"", id, c->GetName().toLocal8Bit().constData());
    connect(c, &Controller::StateChanged, this, [this, c] { PadStateChanged(c); });
    connect(c, &Controller::MicButtonPush, this, &StreamSession::ToggleMute);
    controllers_.insert(id, c);
    // The balance decides whether handhelds rumble. A handheld alone gives 1 and rumbles; an
    // external pad joining makes it 0 and silences the handheld; unplugging that pad brings it
    // back to 1.
    if (c->IsHandheld()) handheld_balance_ += 1;
    if (External(c)) handheld_balance_ -= 1;
    // The timer can fire after the pad is gone. The QPointer turns null if the object was
    // destroyed, and the id check catches a pad that was dropped from the map.
    QPointer<Controller> pad(c);
    ClockSingleShot(this, kLightDelayMs, [this, pad, id] {
      if (!pad || !controllers_.contains(id)) return;  // unplugged meanwhile
      // Index and colour are read when the timer fires, so the pad gets the latest values,
      // including those the console sent before it was plugged in.
      pad->ChangePlayerIndex(player_index_.load());
      const uint8_t rgb[3] = {led_r_.load(), led_g_.load(), led_b_.load()};
      pad->ChangeLEDColor(rgb);
    });
    if (c->IsHapticPad() || c->IsHapticPadPro()) {
      c->SetHapticpadMic(GetMuted());
      if (!haptics_.Connected()) ClockSingleShot(this, kLightDelayMs, [this] { WaitHaptics(); });
    }
  }
  PublishRumbleAcceptance();
  SendFeedbackState();
}

// Records when an external pad was last really used, then sends the merged state in either case.
// Use is not recorded before the stream connects or while input is blocked.
void StreamSession::PadStateChanged(Controller *pad) {
  if (connected_.load() && !input_.Blocked() && !pad->IsHandheld() && !pad->IsSteamVirtual()) {
    const vexlin_controller_state_t s = pad->GetState();
    // Share and guide alone do not count as use. The limits are exclusive: a trigger at 30 or a
    // stick at 4000 is still rest, 31 or 4001 is use. This keeps small stick drift from looking
    // like a player.
    const bool used = (s.buttons & ~(kShare | kGuide)) != 0 || s.l2 > kTriggerUse || s.r2 > kTriggerUse ||
                      std::abs(s.left_x) > kAxisUse || std::abs(s.left_y) > kAxisUse ||
                      std::abs(s.right_x) > kAxisUse || std::abs(s.right_y) > kAxisUse;
    if (used) last_pad_input_ms_ = SteadyMs();
  }
  SendFeedbackState();
}

// Builds the names of up to four external pads and the age of the last input. usedAgeMs is left
// out when there was no input yet or it is more than an hour old.
QJsonObject StreamSession::ControllerObservation() const {
  QStringList names;
  for (const Controller *c : controllers_) {
    if (c->IsHandheld() || c->IsSteamVirtual()) continue;
    QString name;
    for (QChar ch : c->GetDisplayName())
      if (ch.category() != QChar::Other_Control) name.append(ch);
    name = name.trimmed();
    // Trimmed a second time because the cut at 60 characters can leave a space at the end.
    if (name.size() > kNameMax) name = name.left(kNameMax).trimmed();
    if (name.isEmpty()) name = QStringLiteral("Controle externo");
    names.append(name);
  }
  // Sorted before the cut to four, so the result does not depend on the map's order or on which
  // pad was plugged in first.
  std::sort(names.begin(), names.end());
  QJsonObject o;
  o.insert(QStringLiteral("names"), QJsonArray::fromStringList(names.mid(0, 4)));
  o.insert(QStringLiteral("platform"), QStringLiteral("WINDOWS"));
  if (last_pad_input_ms_ >= 0) {
    // As an unsigned number a negative age becomes huge, so the limit below rejects it as well.
    const auto age = static_cast<uint64_t>(SteadyMs() - last_pad_input_ms_);
    if (age <= static_cast<uint64_t>(kObservationMaxAgeMs)) o.insert(QStringLiteral("usedAgeMs"), static_cast<qint64>(age));
  }
  return o;
}

// The console's rumble, for each pad: unscaled on HapticPads, scaled by the rumble gain on others;
// handhelds only while an external pad is missing.
void StreamSession::QueueRumble(uint8_t left, uint8_t right) {
  if (haptics_intensity_.load() < 0) return;
  const float gain = rumble_gain_.load();
  // The fraction is cut off: 255 at gain 0.5 gives 127. The gain is read here, when the event
  // arrives, while the handheld balance is read later on the GUI thread, where it is kept.
  const auto scaled_left = static_cast<uint8_t>(static_cast<int>(left * gain));
  const auto scaled_right = static_cast<uint8_t>(static_cast<int>(right * gain));
  ForEachPadLater([this, left, right, scaled_left, scaled_right](Controller *c) {
    if (c->IsHandheld() && handheld_balance_ <= 0) return;
    if (c->IsHapticPad() || c->IsHapticPadPro()) {
      c->SetRumble(left, right);
    } else {
      c->SetRumble(scaled_left, scaled_right);
    }
  });
}

// Teardown: triggers off, rumble off, every pad released.
void StreamSession::ReleaseControllers() {
  const uint8_t off[10] = {};
  for (Controller *c : controllers_) {
    c->SetTriggerEffects(5, off, 5, off);
    c->SetRumble(0, 0);
    c->Unref();
  }
  // Once the map is empty, a light timer still pending finds no id and returns, and
  // PublishRumbleAcceptance reports that no pad takes rumble.
  controllers_.clear();
  PublishRumbleAcceptance();
}

// Core thread: the console's feedback for the pads, queued to the GUI thread.
void StreamSession::PadFeedbackEvent(const vexlin_event_t *event) {
  switch (event->type) {
    case VEXLIN_EVENT_RUMBLE:
      QueueRumble(event->rumble.left, event->rumble.right);
      break;
    case VEXLIN_EVENT_TRIGGER_EFFECTS: {
      if (trigger_intensity_.load() < 0) return;
      // The struct is copied so that the queued call does not read the event after this function
      // has returned.
      const auto t = event->trigger_effects;
      ForEachPadLater([t](Controller *c) { c->SetTriggerEffects(t.left_type, t.left, t.right_type, t.right); });
      break;
    }
    case VEXLIN_EVENT_MOTION_RESET:
      ForEachPadLater([](Controller *c) { c->resetMotionControls(); });
      break;
    case VEXLIN_EVENT_LED_COLOR: {
      // Kept for pads opened later, whose delayed setup in UpdateGamepads reads these values. The
      // present pads get the captured copy instead.
      led_r_.store(event->led_state.r);
      led_g_.store(event->led_state.g);
      led_b_.store(event->led_state.b);
      const std::array<uint8_t, 3> rgb{event->led_state.r, event->led_state.g, event->led_state.b};
      ForEachPadLater([rgb](Controller *c) { c->ChangeLEDColor(rgb.data()); });
      break;
    }
    case VEXLIN_EVENT_PLAYER_INDEX:
      player_index_.store(event->player_index);
      // Reads the stored index when it runs, so after two quick changes both queued calls set the
      // newest one.
      ForEachPadLater([this](Controller *c) { c->ChangePlayerIndex(player_index_.load()); });
      break;
    default:
      break;
  }
}
