// The update helper's error message: one line on standard error, and, when a display can be
// reached, a small X window with the text and an OK button that blocks until the user closes
// it (OK, Return, Escape, space or the window manager's close). Drawn with the core protocol
// and the server's built-in "fixed" font, so the helper needs no toolkit. Calling thread.
#include "platform/messagebox.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace platform {
namespace {

constexpr int kMargin = 16;
constexpr int kLineHeight = 16;
constexpr int kCharWidth = 6;  // "fixed" is 6x13
constexpr size_t kWrapColumns = 64;
constexpr int kButtonWidth = 72;
constexpr int kButtonHeight = 24;
constexpr uint8_t kKeyReturn = 36, kKeyEscape = 9, kKeySpace = 65, kKeyPadEnter = 104;  // X keycodes of a PC keyboard

// Greedy wrapping at spaces only. A 60-character line takes a 3-character word (60 + 1 + 3 = 64),
// while a 4-character word starts a new line. A word longer than 64 gets a line to itself, which
// may then be wider than the limit.
std::vector<std::string> wrap(const std::string &text) {
  std::vector<std::string> lines;
  std::string line;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = std::min(text.find(' ', at), text.size());
    const std::string word = text.substr(at, end - at);
    if (!line.empty() && line.size() + 1 + word.size() > kWrapColumns) {
      lines.push_back(line);
      line.clear();
    }
    if (!line.empty()) line += ' ';
    // Box::text passes the length in one byte, so a line may not exceed 255. A word this long
    // always starts on an empty line, so cutting the word bounds the whole line.
    line += word.substr(0, 255);
    at = end + 1;
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

// Waits for the server's reply, one round trip per name. The 0 makes the server create a name it
// does not know yet. xcb allocates the reply and the caller frees it; a failed request gives
// XCB_ATOM_NONE.
xcb_atom_t atom(xcb_connection_t *c, const char *name) {
  xcb_intern_atom_reply_t *r =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
  const xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
  std::free(r);
  return a;
}

struct Box {
  xcb_connection_t *c = nullptr;
  xcb_window_t window = 0;
  xcb_gcontext_t gc = 0;
  xcb_atom_t deleteWindow = XCB_ATOM_NONE;
  std::vector<std::string> lines;
  int width = 0, height = 0;
  int buttonX = 0, buttonY = 0;

  void text(int x, int y, const std::string &s) const {
    xcb_image_text_8(c, static_cast<uint8_t>(s.size()), window, gc, static_cast<int16_t>(x), static_cast<int16_t>(y),
                     s.c_str());
  }
  void draw() const {
    // The y of X text is its baseline, not its top: the first line sits at 16 + 12 = 28, the next
    // at 44.
    for (size_t i = 0; i < lines.size(); ++i) text(kMargin, kMargin + 12 + int(i) * kLineHeight, lines[i]);
    const xcb_rectangle_t button{static_cast<int16_t>(buttonX), static_cast<int16_t>(buttonY), kButtonWidth,
                                 kButtonHeight};
    xcb_poly_rectangle(c, window, gc, 1, &button);
    // Centres two characters: (72 - 12) / 2 = 30 pixels in from the button's left edge.
    text(buttonX + (kButtonWidth - 2 * kCharWidth) / 2, buttonY + 17, "OK");
    xcb_flush(c);
  }
  bool onButton(int x, int y) const {
    return x >= buttonX && x < buttonX + kButtonWidth && y >= buttonY && y < buttonY + kButtonHeight;
  }
};

void create(Box *b, const std::string &title) {
  xcb_connection_t *c = b->c;
  const xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  // The least width is 16 columns, so that the button fits under a short text: 16 * 6 + 32 = 128
  // pixels, with the button starting at 128 - 16 - 72 = 40.
  size_t columns = 2 * 8;
  for (const std::string &l : b->lines) columns = std::max(columns, l.size());
  b->width = int(columns) * kCharWidth + 2 * kMargin;
  // Three lines give 16 + 48 + 16 + 24 + 16 = 120, which puts the button's top at 80.
  b->height = kMargin + int(b->lines.size()) * kLineHeight + kMargin + kButtonHeight + kMargin;
  b->buttonX = b->width - kMargin - kButtonWidth;
  b->buttonY = b->height - kMargin - kButtonHeight;

  b->window = xcb_generate_id(c);
  // The values must stand in the order of their mask bits, background pixel before event mask. An
  // event left out of this mask, such as a key press, would never reach waitForClose.
  const uint32_t values[] = {screen->white_pixel, XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_KEY_PRESS |
                                                      XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
  // A box larger than the screen starts at 0, so its top left corner stays visible.
  const int16_t x = static_cast<int16_t>(std::max(0, (screen->width_in_pixels - b->width) / 2));
  const int16_t y = static_cast<int16_t>(std::max(0, (screen->height_in_pixels - b->height) / 2));
  xcb_create_window(c, XCB_COPY_FROM_PARENT, b->window, screen->root, x, y, static_cast<uint16_t>(b->width),
                    static_cast<uint16_t>(b->height), 1, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);

  xcb_change_property(c, XCB_PROP_MODE_REPLACE, b->window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                      static_cast<uint32_t>(title.size()), title.c_str());
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, b->window, atom(c, "_NET_WM_NAME"), atom(c, "UTF8_STRING"), 8,
                      static_cast<uint32_t>(title.size()), title.c_str());
  const xcb_atom_t dialog = atom(c, "_NET_WM_WINDOW_TYPE_DIALOG");
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, b->window, atom(c, "_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, 32, 1,
                      &dialog);
  b->deleteWindow = atom(c, "WM_DELETE_WINDOW");
  // With this protocol announced, the window manager's close button sends a client message instead
  // of cutting the connection to the display.
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, b->window, atom(c, "WM_PROTOCOLS"), XCB_ATOM_ATOM, 32, 1,
                      &b->deleteWindow);

  const xcb_font_t font = xcb_generate_id(c);
  xcb_open_font(c, font, 5, "fixed");
  b->gc = xcb_generate_id(c);
  // Again in mask bit order: foreground, background, font. Image text paints the background too,
  // so a redraw covers the old characters.
  const uint32_t gcValues[] = {screen->black_pixel, screen->white_pixel, font};
  xcb_create_gc(c, b->gc, b->window, XCB_GC_FOREGROUND | XCB_GC_BACKGROUND | XCB_GC_FONT, gcValues);
  // The graphics context keeps the font alive in the server; only the id is given up here.
  xcb_close_font(c, font);
  xcb_map_window(c, b->window);
  xcb_flush(c);
}

// Until the user closes the box or the connection to the display breaks.
void waitForClose(Box *b) {
  for (;;) {
    std::unique_ptr<xcb_generic_event_t, decltype(&std::free)> event(xcb_wait_for_event(b->c), &std::free);
    // A null event means the connection is broken and no further event can come.
    if (!event) return;
    // The top bit marks events sent by another client. The window manager's close message arrives
    // that way and would match no case with the bit left in.
    switch (event->response_type & 0x7f) {
      // The box is drawn only here; create() just maps the window, and the server asks for its
      // content once it shows.
      case XCB_EXPOSE:
        b->draw();
        break;
      // The focus has to wait for this event, because X refuses it for a window that is not yet
      // viewable.
      case XCB_MAP_NOTIFY:
        // Without a window manager nothing else gives the box the keyboard.
        xcb_set_input_focus(b->c, XCB_INPUT_FOCUS_POINTER_ROOT, b->window, XCB_CURRENT_TIME);
        xcb_flush(b->c);
        break;
      case XCB_KEY_PRESS: {
        const uint8_t key = reinterpret_cast<xcb_key_press_event_t *>(event.get())->detail;
        if (key == kKeyReturn || key == kKeyEscape || key == kKeySpace || key == kKeyPadEnter) return;
        break;
      }
      case XCB_BUTTON_RELEASE: {
        const auto *e = reinterpret_cast<xcb_button_release_event_t *>(event.get());
        // Only releases are selected, so the left button's release point decides, wherever the
        // press began.
        if (e->detail == 1 && b->onButton(e->event_x, e->event_y)) return;
        break;
      }
      case XCB_CLIENT_MESSAGE: {
        const auto *e = reinterpret_cast<xcb_client_message_event_t *>(event.get());
        if (e->format == 32 && e->data.data32[0] == b->deleteWindow) return;
        break;
      }
      case XCB_DESTROY_NOTIFY:
        return;
      default:
        break;
    }
  }
}

void showWindow(const std::string &title, const std::string &text) {
  const char *display = std::getenv("DISPLAY");
  if (!display || !*display) return;
  Box b;
  b.c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(b.c)) {
    // xcb_connect returns an object even when it fails, and that object must be released as well.
    xcb_disconnect(b.c);
    return;
  }
  b.lines = wrap(text);
  create(&b, title);
  waitForClose(&b);
  // Closing the connection makes the server free the window and the graphics context, so Box needs
  // no clean-up of its own.
  xcb_disconnect(b.c);
}

}  // namespace

void show_error_message(const std::string &title, const std::string &text) {
  // Written and flushed first, because showWindow may block until the user reacts or return
  // without showing anything.
  std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
  std::fflush(stderr);
  showWindow(title, text);
}

}  // namespace platform
