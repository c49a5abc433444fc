// The game-controller manager; see controllermanager.h.
#include "controllermanager.h"

#include <QCoreApplication>
#include <QTimer>

#include "controller.h"

// Keeps the list of usable pads, shares opened Controller objects and feeds them SDL's events. One
// timer drains SDL's queue: input goes to the Controller opened for its instance ID, and a device
// change triggers a new scan. A slower timer condenses movement into one signal. OpenController
// counts a reference for each caller, and the last Unref comes back through ControllerClosed,
// which drops the map entry. The ID sets below also serve Controller's constructor, which
// classifies a pad by them.
const ControllerIdSet vexlin_hapticpad_controller_ids = {{0x054C, 0x0CE6}};
const ControllerIdSet vexlin_hapticpad_pro_controller_ids = {{0x054C, 0x0DF2}};
// Each pair is vendor ID, then product ID, the order in which Controller's constructor builds its
// lookup key.
const ControllerIdSet vexlin_handheld_controller_ids = {
    {0x28DE, 0x1205}, {0x0B05, 0x1ABE}, {0x17EF, 0x6182}, {0x0DB0, 0x1901}};
const ControllerIdSet vexlin_steam_virtual_controller_ids = {{0x28DE, 0x11FF}};
// Compared as text with SDL's GUID strings, so entries must be lowercase hex. A string listed
// twice counts once.
const QSet<QString> vexlin_motion_controller_guids = {
    "03000000341a00003608000011010000", "030000004c0500006802000010010000", "030000004c0500006802000010810000",
    "030000004c0500006802000011010000", "030000004c0500006802000011810000", "030000006f0e00001402000011010000",
    "030000008f0e00000300000010010000", "050000004c0500006802000000010000", "050000004c0500006802000000800000",
    "050000004c0500006802000000810000", "05000000504c415953544154494f4e00", "060000004c0500006802000000010000",
    "030000004c050000a00b000011010000", "030000004c050000a00b000011810000", "030000004c050000c405000011010000",
    "030000004c050000c405000011810000", "030000004c050000cc09000000010000", "030000004c050000cc09000011010000",
    "030000004c050000cc09000011810000", "03000000c01100000140000011010000", "050000004c050000c405000000010000",
    "050000004c050000c405000000810000", "050000004c050000c405000001800000", "050000004c050000cc09000000010000",
    "050000004c050000cc09000000810000", "050000004c050000cc09000001800000", "050000004c050000cc090000df070000",
    "050000004c05000068020000dfff3f00", "030000004c050000cc09000000006800", "050000004c050000c4050000fffe3f00",
    "050000004c050000cc090000fffe3f00", "050000004c050000cc090000ffff3f00", "35643031303033326130316330353564",
    "030000004c050000cc09000000000000", "030000004c0500006802000000000000", "030000004c0500006802000000010000",
    "030000004c050000a00b000000010000", "030000004c050000c405000000000000", "030000004c050000c405000000010000",
    "030000004c050000cc09000000010000", "03000000c01100000140000000010000", "030000004c050000a00b000000000000",
    "030000004c050000c405000000000000", "030000004c050000cc09000000000000", "03000000250900000500000000000000",
    "030000004c0500006802000000000000", "03000000632500007505000000000000", "03000000888800000803000000000000"};

namespace {

// Input can wait about this long in SDL's queue before a Controller sees it.
constexpr int kPollMs = 4;
constexpr int kMovedCheckMs = 1000;

// Decides what the focus rule in HandleEvents applies to. Device arrivals and removals are left
// out, so the list stays current while the application is inactive.
bool IsInputEvent(Uint32 type) {
  switch (type) {
    case SDL_JOYAXISMOTION:
    case SDL_JOYHATMOTION:
    case SDL_JOYBUTTONDOWN:
    case SDL_JOYBUTTONUP:
    case SDL_CONTROLLERAXISMOTION:
    case SDL_CONTROLLERBUTTONDOWN:
    case SDL_CONTROLLERBUTTONUP:
    case SDL_CONTROLLERTOUCHPADDOWN:
    case SDL_CONTROLLERTOUCHPADMOTION:
    case SDL_CONTROLLERTOUCHPADUP:
    case SDL_CONTROLLERSENSORUPDATE:
      return true;
    default:
      return false;
  }
}

// The joystick instance of an input event (the `which` field of each kind).
SDL_JoystickID EventWhich(const SDL_Event &e) {
  // Sensor updates take the default branch, so the caller must have passed IsInputEvent first, and
  // a new type accepted there needs its own case here.
  switch (e.type) {
    case SDL_JOYAXISMOTION: return e.jaxis.which;
    case SDL_JOYHATMOTION: return e.jhat.which;
    case SDL_JOYBUTTONDOWN:
    case SDL_JOYBUTTONUP: return e.jbutton.which;
    case SDL_CONTROLLERAXISMOTION: return e.caxis.which;
    case SDL_CONTROLLERBUTTONDOWN:
    case SDL_CONTROLLERBUTTONUP: return e.cbutton.which;
    case SDL_CONTROLLERTOUCHPADDOWN:
    case SDL_CONTROLLERTOUCHPADMOTION:
    case SDL_CONTROLLERTOUCHPADUP: return e.ctouchpad.which;
    default: return e.csensor.which;
  }
}

}  // namespace

// The GUID alone is not proof: a listed device is left out only when it has no buttons at all. An
// unknown count of -1 keeps it in.
bool ControllerIsMotionOnly(bool is_game_controller, const QString &guid, int buttons) {
  return is_game_controller && vexlin_motion_controller_guids.contains(guid) && buttons == 0;
}

ControllerManager *ControllerManager::GetInstance() {
  // Built on the first call, which must come after the application object exists: that object
  // becomes the parent and deletes the manager at its own end.
  static ControllerManager *instance = new ControllerManager(QCoreApplication::instance());
  return instance;
}

ControllerManager::ControllerManager(QObject *parent) : QObject(parent) {
  // SDL's own main wrapper is not in use here, and on some platforms SDL_Init fails unless told
  // that startup has been taken care of.
  SDL_SetMainReady();
  // The hints come before SDL_Init because the joystick drivers read them while starting.
  SDL_SetHint("SDL_JOYSTICK_HIDAPI_PS4_RUMBLE", "1");
  SDL_SetHint("SDL_JOYSTICK_HIDAPI_PS5_RUMBLE", "1");
  // Lets SDL deliver input without a focused SDL window; whether it is used is then decided in
  // HandleEvents.
  SDL_SetHint("SDL_JOYSTICK_ALLOW_BACKGROUND_EVENTS", "1");
  SDL_SetHint("SDL_JOYSTICK_HIDAPI_STEAMDECK", "0");  // no such hint in SDL 2.26; harmless
  // On failure there are no timers and no scan, the list stays empty, and the destructor leaves
  // SDL alone.
  if (SDL_Init(SDL_INIT_GAMECONTROLLER) < 0) return;
  initialised_ = true;
  auto *poll = new QTimer(this);
  poll->setInterval(kPollMs);
  connect(poll, &QTimer::timeout, this, &ControllerManager::HandleEvents);
  poll->start();
  auto *moved = new QTimer(this);
  moved->setInterval(kMovedCheckMs);
  connect(moved, &QTimer::timeout, this, &ControllerManager::CheckMoved);
  moved->start();
  // Finds pads that are already attached. The signal from this scan goes out before anyone can
  // connect to it.
  UpdateAvailableControllers();
}

ControllerManager::~ControllerManager() {
  // Empties the map without deleting the Controllers; as children they go later, in QObject's
  // destructor.
  open_.clear();
  if (initialised_) SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
}

// With labels off, SDL names the face buttons by position, so A is the bottom one whatever is
// printed on it.
void ControllerManager::SetButtonsByPos() { SDL_SetHint("SDL_GAMECONTROLLER_USE_BUTTON_LABELS", "0"); }

void ControllerManager::UpdateAvailableControllers() {
  QSet<int> found;
  for (int i = 0; i < SDL_NumJoysticks(); ++i) {
    if (!SDL_IsGameController(i)) continue;
    char guid_text[256] = {};
    SDL_JoystickGetGUIDString(SDL_JoystickGetDeviceGUID(i), guid_text, sizeof guid_text);
    const QString guid = QString::fromUtf8(guid_text);
    if (vexlin_motion_controller_guids.contains(guid)) {
      int buttons = -1;
      // The button count can be read only from an opened joystick, so just the listed GUIDs pay
      // for an open. If that fails, -1 remains and the device is kept.
      if (SDL_Joystick *js = SDL_JoystickOpen(i)) {
        buttons = SDL_JoystickNumButtons(js);
        SDL_JoystickClose(js);
      }
      if (ControllerIsMotionOnly(true, guid, buttons)) continue;
    }
    // Stores instance IDs, the key OpenController expects; the index `i` is valid only for this
    // scan.
    found.insert(SDL_JoystickGetDeviceInstanceID(i));
  }
  // Several device events in a row may lead to the same set, and listeners hear only of a real
  // difference.
  if (found == available_) return;
  available_ = found;
  emit AvailableControllersUpdated();
}

void ControllerManager::HandleEvents() {
  SDL_Event e;
  // Empties the queue on each tick. Input that may not be used now is discarded rather than held
  // back, and other event kinds are consumed here as well.
  while (SDL_PollEvent(&e)) {
    if (IsInputEvent(e.type)) {
      if (background_events_ || app_active_) ControllerEvent(e);
    } else if (e.type == SDL_JOYDEVICEADDED || e.type == SDL_JOYDEVICEREMOVED) {
      UpdateAvailableControllers();
    }
  }
}

void ControllerManager::ControllerEvent(SDL_Event evt) {
  if (!IsInputEvent(evt.type)) return;
  // Input from a pad that nobody has opened has no entry and is dropped.
  Controller *c = open_.value(EventWhich(evt), nullptr);
  if (!c) return;
  // The first hat or button press tells listeners which pad is to be mapped. The same event then
  // goes on to UpdateState, so a slot that arms the capture directly gets this press as its first
  // binding.
  if (capture_ && (evt.type == SDL_JOYHATMOTION || evt.type == SDL_JOYBUTTONDOWN)) {
    capture_ = false;
    emit c->UpdatingControllerMapping(c);
  }
  c->UpdateState(evt);
}

// Callers asking for the same ID share one object, and each owes it one Unref: after two opens the
// count is 2, and the second Unref releases it. The result is non-null even when SDL could not
// open the pad.
Controller *ControllerManager::OpenController(int instance_id) {
  Controller *c = open_.value(instance_id, nullptr);
  if (!c) {
    c = new Controller(instance_id, this);
    open_.insert(instance_id, c);
  }
  c->Ref();
  return c;
}

void ControllerManager::ControllerClosed(Controller *controller) { open_.remove(controller->GetDeviceID()); }

void ControllerManager::CheckMoved() {
  // However many changes came since the last tick, they yield one signal, so listeners hear at
  // most about one a second.
  if (!moved_) return;
  moved_ = false;
  emit ControllerMoved();
}
