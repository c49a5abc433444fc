// The portal key rules; pure.
#include "productportalkeys.h"

#include <Qt>

namespace {

bool isFunctionKey(int key) { return key >= Qt::Key_F1 && key <= Qt::Key_F24; }

bool isBrowserKey(int key) {
  switch (key) {
    case Qt::Key_Back:
    case Qt::Key_Forward:
    case Qt::Key_Refresh:
    case Qt::Key_Stop:
    case Qt::Key_Search:
    case Qt::Key_Favorites:
    case Qt::Key_HomePage:
      return true;
    default:
      return false;
  }
}

// F3, F5, F6, F7, F12 and the browser keys: the browser's own find, reload, focus and dev keys.
bool isBrowserShortcutKey(int key) {
  return key == Qt::Key_F3 || key == Qt::Key_F5 || key == Qt::Key_F6 || key == Qt::Key_F7 || key == Qt::Key_F12 ||
         isBrowserKey(key);
}

bool isAltNavigationKey(int key) { return key == Qt::Key_Home || key == Qt::Key_Left || key == Qt::Key_Right; }

bool isCtrlBrowserKey(int key) {
  switch (key) {
    case Qt::Key_0:
    case Qt::Key_B:
    case Qt::Key_D:
    case Qt::Key_E:
    case Qt::Key_F:
    case Qt::Key_G:
    case Qt::Key_H:
    case Qt::Key_I:
    case Qt::Key_J:
    case Qt::Key_K:
    case Qt::Key_L:
    case Qt::Key_N:
    case Qt::Key_O:
    case Qt::Key_P:
    case Qt::Key_R:
    case Qt::Key_S:
    case Qt::Key_T:
    case Qt::Key_U:
    case Qt::Key_W:
    case Qt::Key_Plus:
    case Qt::Key_Minus:
    case Qt::Key_Equal:  // the main plus key, unshifted
      return true;
    default:
      return false;
  }
}

ProductPortalKeySignal portalKeySignal(int key) {
  switch (key) {
    case Qt::Key_F4: return ProductPortalKeySignal::InputProfile0;
    case Qt::Key_F5: return ProductPortalKeySignal::InputProfile1;
    case Qt::Key_F6: return ProductPortalKeySignal::InputProfile2;
    case Qt::Key_F7: return ProductPortalKeySignal::InputProfile3;
    case Qt::Key_F8: return ProductPortalKeySignal::InputProfile4;
    case Qt::Key_F9: return ProductPortalKeySignal::KeyboardMapping;
    case Qt::Key_F10: return ProductPortalKeySignal::Settings;
    case Qt::Key_F11: return ProductPortalKeySignal::FullscreenToggle;
    case Qt::Key_F12: return ProductPortalKeySignal::Chat;
    default: return ProductPortalKeySignal::None;
  }
}

}  // namespace

ProductPortalKeyAction productPortalKeyAction(platform::WebKeyEvent::Kind kind, int key, bool wasDown, bool alt,
                                              bool shift, bool ctrl) {
  ProductPortalKeyAction action;
  if (!shift && !ctrl) {
    const ProductPortalKeySignal signal = portalKeySignal(key);
    if (!alt && signal != ProductPortalKeySignal::None) {
      action.suppress = true;
      const bool down = kind == platform::WebKeyEvent::KeyDown || kind == platform::WebKeyEvent::SystemKeyDown;
      if (down && !wasDown) action.signal = signal;
      return action;
    }
    action.suppress = isBrowserShortcutKey(key) || (alt && isAltNavigationKey(key));
    return action;
  }
  if (isFunctionKey(key) || isBrowserKey(key)) {
    action.suppress = isBrowserShortcutKey(key);
    return action;
  }
  if (alt && isAltNavigationKey(key)) {
    action.suppress = true;
  } else if (ctrl && isCtrlBrowserKey(key)) {
    action.suppress = true;
  }
  return action;
}
