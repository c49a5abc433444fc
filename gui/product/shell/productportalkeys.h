// The portal keys: which key events the portal hides from the page and the browser, and which
// of them become the controller's signals. One pure function; GUI thread or any.
#pragma once

#include "platform/web_view.h"

enum class ProductPortalKeySignal {
  None,
  InputProfile0,
  InputProfile1,
  InputProfile2,
  InputProfile3,
  InputProfile4,
  KeyboardMapping,
  Settings,
  FullscreenToggle,
  Chat,
};

struct ProductPortalKeyAction {
  bool suppress = false;
  ProductPortalKeySignal signal = ProductPortalKeySignal::None;
};

// kind and key as the view reports them (key: a Qt::Key); wasDown: an auto-repeat.
ProductPortalKeyAction productPortalKeyAction(platform::WebKeyEvent::Kind kind, int key, bool wasDown, bool alt,
                                              bool shift, bool ctrl);
