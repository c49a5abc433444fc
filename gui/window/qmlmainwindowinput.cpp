// QmlMainWindow's input (declared in qmlmainwindow.h): key presses and releases, the window
// shortcuts and the product's function keys with the input-profile cycle, mouse, wheel and touch
// routing between the stream session and the QML scene, the pointer's tracking, activation, the
// interface's input grab and the pointer confinement. GUI thread, the raw-motion filter included.
#include "qmlmainwindow.h"

#include "streaming/mousecontroller.h"
#include "settings/productindicatorpreferences.h"
#include "backend/qmlbackend.h"
#include "settings/settingskeymapstore.h"
#include "settings/settingsprefs.h"
#include "streaming/streamsession.h"

#include "platform/pointer_capture.h"

#include <QAbstractNativeEventFilter>
#include <QCursor>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPointingDevice>
#include <QQuickWindow>
#include <QTouchEvent>
#include <QWheelEvent>

#include <algorithm>
#include <vector>

namespace {

// The native handle of the window whose rectangle confines the pointer, 0 when none.
WId raw_mouse_clip_owner = 0;

// Looks the X connection up at each call. The result is null before the application object exists
// and when Qt runs on a platform other than X11.
void *x11Connection() {
  auto *x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  return x11 ? x11->connection() : nullptr;
}

// Hands the raw pointer records of the display to the main windows.
class RawMouseFilter : public QAbstractNativeEventFilter {
 public:
  // Returns false on every path, so Qt goes on to process the event and normal mouse events still
  // arrive beside the raw ones.
  bool nativeEventFilter(const QByteArray &type, void *message, qintptr *) override {
    if (type != "xcb_generic_event_t") return false;
    platform::RawPointerMotion motion;
    if (!platform::pointer_capture_decode(x11Connection(), message, &motion)) return false;
    // A raw record names no target window, so each registered window gets the motion and decides
    // by the pointer's position whether it applies.
    for (QmlMainWindow *window : windows) window->handleRawMouse(motion.dx, motion.dy, motion.absolute);
    return false;
  }
  // Plain pointers, not owned. A window must leave the list through endRawInput before it is
  // destroyed, or the next motion would call into a dead object.
  std::vector<QmlMainWindow *> windows;
};

// Built on first use and kept for the rest of the process, so the capture is registered and the
// filter installed once however many windows there are. It dereferences qGuiApp, which is why both
// callers check that first.
RawMouseFilter *rawMouseFilter() {
  static RawMouseFilter *filter = [] {
    auto *made = new RawMouseFilter;
    platform::pointer_capture_register(x11Connection());
    qGuiApp->installNativeEventFilter(made);
    return made;
  }();
  return filter;
}

bool isFunctionKey(int key, int first, int last) { return key >= first && key <= last; }

}  // namespace

void QmlMainWindow::initRawInput() {
  if (!qGuiApp) return;
  rawMouseFilter()->windows.push_back(this);
}

// Undoes initRawInput. A window that is not in the list is simply not found, and the confinement
// is given up only if this window holds it.
void QmlMainWindow::endRawInput() {
  if (!qGuiApp) return;
  auto &windows = rawMouseFilter()->windows;
  windows.erase(std::remove(windows.begin(), windows.end(), this), windows.end());
  releaseMouseCursorConfinement();
}

bool QmlMainWindow::productMode() const { return backend_ && backend_->productMode(); }

// The scene lives in a separate quick window, so the event is sent there by hand. The result comes
// from the base class handler; calling this class's own event() here would route the same event
// again without end.
bool QmlMainWindow::sendToScene(QEvent *event) {
  if (quickWindow_) QCoreApplication::sendEvent(quickWindow_, event);
  return QWindow::event(event);
}

// ---- Keys ----

bool QmlMainWindow::routeKey(QKeyEvent *event) {
  // Without a session, or while the interface holds the input, keys belong to the scene.
  if (!session_ || grabInputCount_ != 0) return sendToScene(event);
  // Events made inside the application are not spontaneous. During a session they reach the scene
  // but are kept from the stream.
  if (!event->spontaneous()) {
    sendToScene(event);
    return true;
  }
  // A window-system key without a time stamp is dropped here: neither the session nor the scene
  // sees it.
  if (event->timestamp() == 0) return true;
  session_->HandleKeyboardEvent(event);
  return true;
}

// Example: keyRelease stores a key with time 5000; a press of the same key at 5000 is a repeat,
// one at 5030 is a new press. Time 0 is excluded because two events without a stamp would match by
// accident.
bool QmlMainWindow::keyRepeats(const QKeyEvent *event) const {
  // X repeats a held key as a release and a press with one time stamp; when Qt misses the pair
  // (a busy event queue) the press still counts as a repeat.
  return event->isAutoRepeat() || (event->timestamp() != 0 && lastKeyRelease_.first == event->key() &&
                                   lastKeyRelease_.second == event->timestamp());
}

// Shortcuts come before routing, so a press that handleShortcut consumes reaches neither the
// session nor the scene.
bool QmlMainWindow::keyPress(QKeyEvent *event) {
  if (productMode() && !session_ && !event->spontaneous() && event->key() == Qt::Key_Escape) return true;
  if (handleShortcut(event)) return true;
  return routeKey(event);
}

bool QmlMainWindow::keyRelease(QKeyEvent *event) {
  // Stored before any return below, because keyRepeats needs the last release of the cycle key
  // too.
  lastKeyRelease_ = {event->key(), event->timestamp()};
  if (productMode()) {
    // The press was consumed as a shortcut, so its release must not reach the session alone. An
    // auto-repeat release leaves cycleKeyDown_ set, since the key is still physically held.
    if (event->key() == cycleKey_ && cycleKeyDown_) {
      if (!event->isAutoRepeat()) cycleKeyDown_ = false;
      return true;
    }
    if (!event->isAutoRepeat()) {
      int modifier = 0;
      switch (event->key()) {
        case Qt::Key_Shift: modifier = Qt::ShiftModifier; break;
        case Qt::Key_Control: modifier = Qt::ControlModifier; break;
        case Qt::Key_Alt: modifier = Qt::AltModifier; break;
        default: break;
      }
      // Letting go of any one modifier of the cycle shortcut ends the hold of the card. With
      // Ctrl+Shift as modifiers, releasing Shift is enough. The modifier's release itself still
      // goes on to routeKey.
      if (modifier && (cycleModifiers_ & modifier)) {
        const bool wasHeld = inputProfileCardHeld_;
        inputProfileCardHeld_ = false;
        if (wasHeld) emit inputProfileCardReleased();
      }
    }
  }
  return routeKey(event);
}

// Runs on key presses, so a changed preference takes effect without a restart. The hold state is
// reset only when the shortcut really differs; otherwise each press would end a running hold.
void QmlMainWindow::readCycleShortcut() {
  if (!prefs_) return;
  ProductIndicatorPreferences preferences;
  preferences.read(*prefs_->GetProfileStore());
  if (preferences.cycleKey == cycleKey_ && preferences.cycleModifiers == cycleModifiers_) return;
  cycleKey_ = preferences.cycleKey;
  cycleModifiers_ = preferences.cycleModifiers;
  inputProfileCardHeld_ = false;
  cycleKeyDown_ = false;
}

// Does no range check: handleShortcut, its caller here, passes 0 to 4. The card signal is sent
// even when there is no key map to store the profile in.
void QmlMainWindow::selectProfile(int profile) {
  if (!productMode() || grabInputCount_ != 0) return;
  if (key_map_) key_map_->SetProductInputProfile(profile);
  emit inputProfileCardRequested(profile, inputProfileCardHeld_);
}

// Unlike selectProfile, it checks the range and takes the hold state from the caller instead of
// the keyboard's own flag.
void QmlMainWindow::selectInputProfile(int profile, bool held) {
  if (!productMode() || grabInputCount_ != 0 || profile < 0 || profile > 4) return;
  if (key_map_) key_map_->SetProductInputProfile(profile);
  emit inputProfileCardRequested(profile, held);
}

// Returns true when the press is consumed. During a mapping capture it consumes nothing, so
// function keys can arrive like ordinary keys.
bool QmlMainWindow::handleShortcut(QKeyEvent *event) {
  if (productMappingCapture_) return false;
  const int key = event->key();
  // Later comparisons with this value are exact: Shift+F12 is not F12, and the keypad flag also
  // makes a difference.
  const int modifiers = int(event->modifiers());
  const bool repeat = keyRepeats(event);
  const bool product = productMode();
  const bool grab = grabInputCount_ != 0;
  const bool profileKey = isFunctionKey(key, Qt::Key_F4, Qt::Key_F8);
  const bool repeatedMenuKey = repeat && isFunctionKey(key, Qt::Key_F9, Qt::Key_F11);

  if (product) {
    // Plain F12 is consumed even when repeated or during a grab, but just a first press outside a
    // grab sends the signal.
    if (key == Qt::Key_F12 && modifiers == Qt::NoModifier) {
      if (!repeat && !grab) emit chatRequested();
      return true;
    }
    if (grab) {
      if (repeatedMenuKey) return true;
    } else if (session_ || profileKey) {
      // Reached outside a grab, with a session or for F4 to F8. A cycle key outside that range
      // therefore works only during a session.
      readCycleShortcut();
      if (key == cycleKey_ && modifiers == cycleModifiers_) {
        if (repeat) return true;
        cycleKeyDown_ = true;
        // Must be set before selectProfile, which passes the flag on with the signal. A shortcut
        // without modifiers has nothing to hold, so its card is not held.
        inputProfileCardHeld_ = cycleModifiers_ != 0;
        // Wraps over five profiles: 3 gives 4, and 4 gives (4 + 1) % 5 = 0. Without a key map the
        // count starts from 0 and requests 1.
        selectProfile(((key_map_ ? key_map_->GetProductInputProfile() : 0) + 1) % 5);
        return true;
      }
      // Catches the case where the modifiers were released first while the key stays down. Its
      // repeats no longer match the shortcut and would otherwise reach the session as plain key
      // presses.
      if (key == cycleKey_ && cycleKeyDown_ && repeat) return true;
      if (profileKey && modifiers == Qt::NoModifier) {
        // The distance from F4 is the profile: F4 gives 0, F6 gives 2, F8 gives 4.
        if (!repeat) selectProfile(key - Qt::Key_F4);
        return true;
      }
      if (repeatedMenuKey) return true;
    } else if (repeatedMenuKey) {
      return true;
    }
  }

  // In product mode key combinations are left to the session or the scene; the Ctrl shortcuts
  // exist outside it.
  if (modifiers != Qt::NoModifier) return product ? false : controlShortcut(key, modifiers);
  switch (key) {
    case Qt::Key_F10:
      if (!product) break;
      emit menuRequested();
      return true;
    case Qt::Key_F11:
      if (windowStates() & Qt::WindowFullScreen)
        normalTime();
      else
        fullscreenTime();
      return true;
    case Qt::Key_F9:
      if (!product) break;
      emit keyboardMappingRequested();
      return true;
    default:
      break;
  }
  return product ? false : controlShortcut(key, modifiers);
}

bool QmlMainWindow::controlShortcut(int key, int modifiers) {
  // A bit test, not an exact match, so Ctrl+Shift+M works like Ctrl+M.
  if (!(modifiers & Qt::ControlModifier)) return false;
  switch (key) {
    case Qt::Key_M:
      // The session's microphone toggle; a session without a microphone has nothing to mute.
      if (session_ && session_->GetMicrophone()) session_->SetMuted(!session_->GetMuted());
      return true;
    case Qt::Key_O:
      emit menuRequested();
      return true;
    case Qt::Key_Q:
      // Goes through the Close branch of event(), where the backend may still refuse.
      close();
      return true;
    case Qt::Key_S:
      if (hasVideo()) setVideoMode(videoMode_ == Stretch ? Normal : Stretch);
      return true;
    case Qt::Key_Z:
      if (hasVideo()) setVideoMode(videoMode_ == Zoom ? Normal : Zoom);
      return true;
    default:
      return false;
  }
}

// ---- Mouse, wheel, touch ----

void QmlMainWindow::setMouseInside(bool inside) {
  if (inside) {
    mouseInside_ = true;
    setCursor(Qt::BlankCursor);
    return;
  }
  // Only the change from inside to outside resets the controller state, so repeated moves outside
  // cost nothing.
  if (!mouseInside_) return;
  mouseInside_ = false;
  setCursor(Qt::ArrowCursor);
  if (session_) session_->ResetMouseControllerState();
}

bool QmlMainWindow::mouseEvent(QMouseEvent *event) {
  const QPointingDevice *device = event->pointingDevice();
  // Mouse events from a touch device stop here; touch has its own route in inputEvent.
  if (device && (device->type() == QInputDevice::DeviceType::TouchScreen ||
                 device->type() == QInputDevice::DeviceType::TouchPad))
    return true;
  if (!session_ || grabInputCount_ != 0) return sendToScene(event);
  // A move only updates the inside state and the cursor. The motion itself reaches the session
  // through handleRawMouse, so forwarding it here would count it twice.
  if (event->type() == QEvent::MouseMove) {
    const QPointF at = event->position();
    if (MouseControllerPositionInside(at.x(), at.y(), geometry().width(), geometry().height()))
      setMouseInside(true);
    else
      setMouseInside(false);
  } else {
    session_->HandleMouseControllerButtonEvent(event);
  }
  return true;
}

void QmlMainWindow::handleRawMouse(double dx, double dy, bool absolute) {
  // Comes before the checks, so the confinement is brought up to date with each motion even when
  // the motion is then dropped.
  updateMouseCursorConfinement();
  if (!session_ || grabInputCount_ != 0 || !prefs_ || !prefs_->GetMouseControllerEnabled()) return;
  const QPoint at = mapFromGlobal(QCursor::pos());
  if (!MouseControllerPositionInside(at.x(), at.y(), geometry().width(), geometry().height())) {
    setMouseInside(false);
    return;
  }
  // Absolute records are positions, not distances, and cannot be used as a movement.
  if (absolute || (dx == 0 && dy == 0)) return;
  setMouseInside(true);
  rawMotionSum_ += QPointF(dx, dy);
  session_->HandleMouseControllerMove(dx, dy, prefs_->GetMouseControllerSensitivity());
}

void QmlMainWindow::windowActivation(bool active) {
  if (active) {
    updateMouseCursorConfinement();
    return;
  }
  // Key releases may go to another window once focus is lost, so held keys are forgotten here and
  // the card is released without waiting for them.
  inputProfileCardHeld_ = false;
  cycleKeyDown_ = false;
  emit inputProfileCardReleased();
  mouseInside_ = false;
  inSizeMove_ = false;
  releaseMouseCursorConfinement();
  if (!session_) return;
  if (productMode()) session_->ResetKeyboardControllerState();
  session_->ResetMouseControllerState();
}

// The return value counts only when *handled is true. Leave and focus changes are acted on but
// reported as unhandled, so event() still passes them to the base class.
bool QmlMainWindow::inputEvent(QEvent *event, bool *handled) {
  *handled = true;
  switch (event->type()) {
    case QEvent::KeyPress:
      return keyPress(static_cast<QKeyEvent *>(event));
    case QEvent::KeyRelease:
      return keyRelease(static_cast<QKeyEvent *>(event));
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
      return mouseEvent(static_cast<QMouseEvent *>(event));
    case QEvent::Wheel:
      if (!session_ || grabInputCount_ != 0) return sendToScene(event);
      session_->HandleMouseControllerWheelEvent(static_cast<QWheelEvent *>(event));
      return true;
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
      if (!session_ || grabInputCount_ != 0) return sendToScene(event);
      session_->HandleTouchEvent(static_cast<QTouchEvent *>(event), width(), height());
      return true;
    case QEvent::Leave:
      if (mouseInside_ && session_) setMouseInside(false);
      break;
    case QEvent::FocusIn:
    case QEvent::FocusOut:
      windowActivation(event->type() == QEvent::FocusIn);
      break;
    default:
      break;
  }
  *handled = false;
  return false;
}

// ---- Input grab and confinement ----

void QmlMainWindow::grabInput() {
  setCursor(Qt::ArrowCursor);
  // Grabs are counted: after two grabs, one release leaves the input blocked. The count changes
  // before the confinement update, which reads it.
  grabInputCount_++;
  mouseInside_ = false;
  updateMouseCursorConfinement();
  if (session_) session_->BlockInput(true);
}

void QmlMainWindow::releaseInput() {
  // A surplus release is ignored, so the count cannot go below zero.
  if (grabInputCount_ == 0) return;
  mouseInside_ = false;
  grabInputCount_--;
  updateMouseCursorConfinement();
  if (grabInputCount_ == 0 && hasVideo()) setCursor(Qt::BlankCursor);
  if (session_) session_->BlockInput(grabInputCount_ != 0);
}

void QmlMainWindow::setProductMappingCapture(bool active) { productMappingCapture_ = active; }

void QmlMainWindow::updateMouseCursorConfinement() {
  // Missing preferences count as an enabled mouse controller here, whereas handleRawMouse needs
  // them to be present.
  const int mode = MouseControllerConfinementMode(sessionAttached_, !prefs_ || prefs_->GetMouseControllerEnabled(),
                                                  isActive(), inSizeMove_, grabInputCount_ != 0);
  if (mode == 0) {
    releaseMouseCursorConfinement();
    return;
  }
  // X keeps a confinement on the window as it moves: a held one of the same kind stays.
  if (raw_mouse_clip_owner == winId() && confinementMode_ == mode) return;
  // The owner and mode are recorded only on success, so a refused confinement is tried again at
  // the next update.
  if (platform::pointer_capture_confine(x11Connection(), uint32_t(winId()), mode)) {
    raw_mouse_clip_owner = winId();
    confinementMode_ = mode;
  }
}

void QmlMainWindow::releaseMouseCursorConfinement() {
  // Only the owner may release. handle() is tested before winId(), because winId() would create a
  // native window where none exists.
  if (raw_mouse_clip_owner == 0 || !handle() || raw_mouse_clip_owner != winId()) return;
  platform::pointer_capture_release(x11Connection());
  raw_mouse_clip_owner = 0;
  confinementMode_ = 0;
}

bool QmlMainWindow::holdsPointerConfinement() const {
  return raw_mouse_clip_owner != 0 && handle() && raw_mouse_clip_owner == winId();
}
