#include "qmlcontroller.h"

#include <QCoreApplication>
#include <QHash>
#include <QKeyEvent>

#include "qmlclocktimer.h"
#include "streaming/controller.h"
#include "vexlin/common.h"

const QmlController::KeyMapRow QmlController::key_map[13] = {
    {VEXLIN_CONTROLLER_BUTTON_DPAD_UP, Qt::Key_Up},
    {VEXLIN_CONTROLLER_BUTTON_DPAD_DOWN, Qt::Key_Down},
    {VEXLIN_CONTROLLER_BUTTON_DPAD_LEFT, Qt::Key_Left},
    {VEXLIN_CONTROLLER_BUTTON_DPAD_RIGHT, Qt::Key_Right},
    {VEXLIN_CONTROLLER_BUTTON_CROSS, Qt::Key_Return},
    {VEXLIN_CONTROLLER_BUTTON_MOON, Qt::Key_Escape},
    {VEXLIN_CONTROLLER_BUTTON_BOX, Qt::Key_No},
    {VEXLIN_CONTROLLER_BUTTON_PYRAMID, Qt::Key_Yes},
    {VEXLIN_CONTROLLER_BUTTON_L1, Qt::Key_PageUp},
    {VEXLIN_CONTROLLER_BUTTON_R1, Qt::Key_PageDown},
    {VEXLIN_CONTROLLER_BUTTON_OPTIONS, Qt::Key_Menu},
    {VEXLIN_CONTROLLER_BUTTON_L3, Qt::Key_F1},
    {VEXLIN_CONTROLLER_BUTTON_R3, Qt::Key_F2},
};

QmlController::QmlController(Controller *controller_, unsigned int stream_menu_buttons_, QObject *window_,
                             QObject *parent)
    : QObject(parent),
      window(window_),
      stream_menu_buttons(stream_menu_buttons_),
      controller(controller_),
      repeat_timer(new QmlClockTimer(this)) {
  // Made here, not by QML: complete from the start, so that each restart arms it at once.
  repeat_timer->componentComplete();
  connect(repeat_timer, &QmlClockTimer::triggered, this, &QmlController::repeatTick);
  connect(controller, &Controller::StateChanged, this, &QmlController::stateChanged);
}

QmlController::~QmlController() { controller->Unref(); }

bool QmlController::connected() const { return controller->IsConnected(); }
bool QmlController::isHapticPad() const { return connected() && controller->IsHapticPad(); }
bool QmlController::isHandheld() const { return connected() && controller->IsHandheld(); }
bool QmlController::isSteamVirtual() const { return connected() && controller->IsSteamVirtual(); }
bool QmlController::isHapticPadPro() const { return connected() && controller->IsHapticPadPro(); }
bool QmlController::isConsolePad() const { return connected() && controller->IsConsolePad(); }
QString QmlController::GetGUID() const { return connected() ? controller->GetGUIDString() : QString(); }
QString QmlController::GetVIDPID() const { return connected() ? controller->GetVIDPIDString() : QString(); }

void QmlController::stateChanged() {
  const vexlin_controller_state_t state = controller->GetState();
  uint32_t cur = state.buttons;
  if (state.left_x > kStickThreshold)
    cur |= VEXLIN_CONTROLLER_BUTTON_DPAD_RIGHT;
  else if (state.left_x < -kStickThreshold)
    cur |= VEXLIN_CONTROLLER_BUTTON_DPAD_LEFT;
  if (state.left_y > kStickThreshold)
    cur |= VEXLIN_CONTROLLER_BUTTON_DPAD_DOWN;
  else if (state.left_y < -kStickThreshold)
    cur |= VEXLIN_CONTROLLER_BUTTON_DPAD_UP;

  for (const KeyMapRow &row : key_map) {
    const bool now = cur & row.button;
    const bool before = previous_buttons & row.button;
    if (now && !before) {
      // A press takes over the repeat from whichever key held it. The repeat counts from the
      // press, so its timer starts before the key is handled, as each repeat's does.
      repeat_key = row.key;
      repeat_count = 0;
      repeat_timer->setInterval(kFirstRepeatMs);
      repeat_timer->restart();
      sendKey(row.key, Qt::NoModifier);
    } else if (!now && before && repeat_key == row.key) {
      repeat_timer->stop();
    }
  }

  if (stream_menu_buttons != 0 && (previous_buttons & stream_menu_buttons) == stream_menu_buttons &&
      (cur & stream_menu_buttons) != stream_menu_buttons)
    sendKey(Qt::Key_O, Qt::ControlModifier);

  previous_buttons = cur;
}

void QmlController::repeatTick() {
  // Each repeat counts from the tick before it, not from a fixed grid: a tick that a busy
  // machine delays never brings the next within the debounce, where it would be dropped.
  if (++repeat_count < kMaxRepeats) {
    repeat_timer->setInterval(kRepeatMs);
    repeat_timer->restart();
  }
  sendKey(repeat_key, Qt::NoModifier);
}

QString QmlController::debounceKey(const QString &vidpid, Qt::Key key) {
  return vidpid + QLatin1Char(':') + QString::number(int(key));
}

void QmlController::sendKey(Qt::Key key, Qt::KeyboardModifiers modifiers) {
  // Shared by every controller: two pads of one model count as one device. The steady clock
  // keeps a step of the wall clock from muting a device.
  static QHash<QString, int64_t> last_key_time_by_device;
  const QString id = debounceKey(controller->GetVIDPIDString(), key);
  const int64_t now = static_cast<int64_t>(vexlin_time_now_monotonic_us() / 1000);
  const auto it = last_key_time_by_device.constFind(id);
  if (it != last_key_time_by_device.constEnd() && now - it.value() <= kDebounceMs) return;
  last_key_time_by_device.insert(id, now);
  if (!window) return;
  QKeyEvent press(QEvent::KeyPress, key, modifiers, QString(), false, 1);
  QCoreApplication::sendEvent(window, &press);
  QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, QString(), false, 1);
  QCoreApplication::sendEvent(window, &release);
}
