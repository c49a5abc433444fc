// The mouse capture of the main window, in place of the Windows raw input (mouse, usage page 1,
// usage 2), ClipCursor and the window and client rectangles: registration for raw relative
// motion, the decoding of one native event into a motion, confining the pointer to a window and
// releasing it. Linux form: XInput 2.2 raw motion selected on the root window (read by the
// caller's native event filter) and an X pointer grab with confine_to. X11 has no modal
// move/size loop, so there is nothing to report for it. GUI thread.
#pragma once
#include <cstdint>

namespace platform {

// One raw mouse record.
struct RawPointerMotion {
  double dx = 0;
  double dy = 0;
  // The record carries absolute positions (MOUSE_MOVE_ABSOLUTE): a tablet, a touch screen or a
  // remote-desktop pointer. Such records never count as motion.
  bool absolute = false;
};

// Registers for raw motion of every pointer on connection (an xcb_connection_t*), once per
// connection. False when the server has no XInput 2.2.
bool pointer_capture_register(void *connection);

// Decodes a native event (an xcb_generic_event_t*) into a raw motion record. False for any
// other event. Whether the source device is absolute is asked of the server once per device.
bool pointer_capture_decode(void *connection, const void *event, RawPointerMotion *motion);

// The decoding without asking the server: absoluteDevice tells what the source device is.
bool pointer_capture_decode_with(const void *event, int extensionOpcode, bool absoluteDevice,
                                 RawPointerMotion *motion);

// Confines the pointer to window (mode 1, the client area) or to its frame (mode 2: the window
// manager's frame, the window's parent below the root, else the window itself). False when the
// grab is refused; nothing is changed then.
bool pointer_capture_confine(void *connection, uint32_t window, int mode);

// Ends a confinement made by pointer_capture_confine.
void pointer_capture_release(void *connection);

}  // namespace platform
