// Raw pointer motion and pointer confinement on X (see pointer_capture.h).
#include "platform/pointer_capture.h"

#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace platform {
namespace {

// Asks the X server for raw pointer motion, turns its events into motion values, and grabs the
// pointer to keep it inside a window. A connection is registered once; pointer_capture_decode then
// takes its events, drops the grab's duplicates, finds out whether the source device is absolute,
// and leaves the parsing to pointer_capture_decode_with. Confining and releasing switch the
// duplicate check on and off. This lock guards the registered set, the device modes and the
// duplicate state.
std::mutex lock;
std::set<void *> registered;
// Source device id to "absolute", per connection.
std::map<void *, std::map<uint16_t, bool>> deviceModes;
// While this client grabs the pointer the server hands it each raw record twice (once for the
// root window's selection, once for the grab), back to back: the second copy is dropped.
bool grabbing = false;
std::vector<uint8_t> lastRecord;

int xinputOpcode(xcb_connection_t *c) {
  // The reply belongs to the connection's cache and must not be freed. The -1 for an absent
  // extension can't equal an event's extension field, which is unsigned.
  const xcb_query_extension_reply_t *ext = xcb_get_extension_data(c, &xcb_input_id);
  return ext && ext->present ? ext->major_opcode : -1;
}

// The integral part is signed and the fraction counts upwards in units of 1/2^32, so -1.5 arrives
// as integral -2 and frac 2^31: -2 + 0.5.
double fixedToDouble(const xcb_input_fp3232_t &value) { return double(value.integral) + double(value.frac) / 4294967296.0; }

// Whether the device's first two valuators report absolute positions.
bool queryAbsolute(xcb_connection_t *c, uint16_t device) {
  xcb_input_xi_query_device_reply_t *reply =
      xcb_input_xi_query_device_reply(c, xcb_input_xi_query_device(c, device), nullptr);
  // A device that can't be queried counts as relative.
  if (!reply) return false;
  bool absolute = false;
  for (auto info = xcb_input_xi_query_device_infos_iterator(reply); info.rem; xcb_input_xi_device_info_next(&info)) {
    if (info.data->deviceid != device) continue;
    for (auto cls = xcb_input_xi_device_info_classes_iterator(info.data); cls.rem;
         xcb_input_device_class_next(&cls)) {
      if (cls.data->type != XCB_INPUT_DEVICE_CLASS_TYPE_VALUATOR) continue;
      auto *valuator = reinterpret_cast<const xcb_input_valuator_class_t *>(cls.data);
      // Valuators 0 and 1 are the two axes that the decoder reads; one absolute axis is enough to
      // mark the device.
      if (valuator->number <= 1 && valuator->mode == XCB_INPUT_VALUATOR_MODE_ABSOLUTE) absolute = true;
    }
  }
  std::free(reply);
  return absolute;
}

}  // namespace

namespace {

// Selects (or with mask 0 deselects) raw motion of the master pointers on the first root window.
bool selectRawMotion(xcb_connection_t *c, uint32_t mask) {
  const xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  if (!screen) return false;
  // The request expects the mask words directly behind the header, and the 1 in the header is
  // their count.
  struct {
    xcb_input_event_mask_t head;
    uint32_t mask;
  } select{{XCB_INPUT_DEVICE_ALL_MASTER, 1}, mask};
  xcb_generic_error_t *error =
      xcb_request_check(c, xcb_input_xi_select_events_checked(c, screen->root, 1, &select.head));
  if (!error) return true;
  std::free(error);
  return false;
}

}  // namespace

bool pointer_capture_register(void *connection) {
  auto *c = static_cast<xcb_connection_t *>(connection);
  if (!c || xinputOpcode(c) < 0) return false;
  {
    std::lock_guard<std::mutex> guard(lock);
    // The lock is dropped before the round trips below. Two first calls at once may both select,
    // which only repeats the same mask and inserts the same set entry.
    if (registered.count(connection)) return true;
  }
  // XInput 2 wants the client to announce its version before its other requests, so this precedes
  // the selection. An answer of 2.1 is refused; 2.2 and 3.0 pass.
  xcb_input_xi_query_version_reply_t *version =
      xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 2), nullptr);
  const bool ok = version && (version->major_version > 2 || (version->major_version == 2 && version->minor_version >= 2));
  std::free(version);
  if (!ok) return false;
  if (!selectRawMotion(c, XCB_INPUT_XI_EVENT_MASK_RAW_MOTION)) return false;
  std::lock_guard<std::mutex> guard(lock);
  registered.insert(connection);
  return true;
}

bool pointer_capture_decode_with(const void *event, int extensionOpcode, bool absoluteDevice,
                                 RawPointerMotion *motion) {
  auto *generic = static_cast<const xcb_generic_event_t *>(event);
  // Masking with 0x7f removes the bit that marks events sent by another client.
  if (!generic || (generic->response_type & 0x7f) != XCB_GE_GENERIC) return false;
  auto *ge = static_cast<const xcb_ge_generic_event_t *>(event);
  if (ge->extension != extensionOpcode || ge->event_type != XCB_INPUT_RAW_MOTION) return false;
  auto *raw = static_cast<const xcb_input_raw_motion_event_t *>(event);
  // Behind the fixed part: the valuator mask, one value per set bit, then the same values
  // unaccelerated (as xcb delivers it, before Qt rearranges the event for its own handling).
  const uint32_t *mask = reinterpret_cast<const uint32_t *>(raw + 1);
  const auto *values = reinterpret_cast<const xcb_input_fp3232_t *>(mask + raw->valuators_len);
  int count = 0;
  // valuators_len counts 32-bit mask words. With bits 0, 1 and 3 set, count becomes 3, so the
  // unaccelerated values start at the fourth entry.
  for (int i = 0; i < raw->valuators_len * 32; i++)
    if (mask[i / 32] & (1u << (i % 32))) count++;
  const xcb_input_fp3232_t *unaccelerated = values + count;
  RawPointerMotion out;
  out.absolute = absoluteDevice;
  int index = 0;
  for (int i = 0; i < raw->valuators_len * 32 && i < 2; i++) {
    // Values are packed, so index advances only for axes that are present. If only bit 1 is set,
    // dy comes from entry 0 and dx keeps its initial value.
    if (!(mask[i / 32] & (1u << (i % 32)))) continue;
    (i == 0 ? out.dx : out.dy) = fixedToDouble(unaccelerated[index]);
    index++;
  }
  *motion = out;
  return true;
}

bool pointer_capture_decode(void *connection, const void *event, RawPointerMotion *motion) {
  auto *c = static_cast<xcb_connection_t *>(connection);
  if (!c) return false;
  const int opcode = xinputOpcode(c);
  auto *generic = static_cast<const xcb_generic_event_t *>(event);
  if (opcode < 0 || !generic || (generic->response_type & 0x7f) != XCB_GE_GENERIC) return false;
  auto *ge = static_cast<const xcb_ge_generic_event_t *>(event);
  // Tested here as well as in pointer_capture_decode_with, because the source id and the duplicate
  // check below are only meaningful for a raw motion event.
  if (ge->extension != opcode || ge->event_type != XCB_INPUT_RAW_MOTION) return false;
  const uint16_t source = static_cast<const xcb_input_raw_motion_event_t *>(event)->sourceid;
  bool absolute;
  {
    std::lock_guard<std::mutex> guard(lock);
    if (grabbing) {
      const auto *bytes = static_cast<const uint8_t *>(event);
      // The length field counts four-byte units behind the fixed part: a length of 10 adds 40
      // bytes to the copy.
      const std::vector<uint8_t> record(bytes, bytes + sizeof(xcb_input_raw_motion_event_t) + size_t(ge->length) * 4);
      if (record == lastRecord) {
        // Forgetting the record after a match drops copies pairwise: four identical records in a
        // row yield two motions, not one.
        lastRecord.clear();
        return false;
      }
      lastRecord = record;
    }
    auto &modes = deviceModes[connection];
    auto it = modes.find(source);
    // The server is asked once per connection and device; later events use the stored answer. The
    // round trip runs with the lock held.
    if (it == modes.end()) it = modes.emplace(source, queryAbsolute(c, source)).first;
    absolute = it->second;
  }
  return pointer_capture_decode_with(event, opcode, absolute, motion);
}

bool pointer_capture_confine(void *connection, uint32_t window, int mode) {
  auto *c = static_cast<xcb_connection_t *>(connection);
  // Mode 1 confines to the window itself, mode 2 to its parent.
  if (!c || !window || (mode != 1 && mode != 2)) return false;
  xcb_window_t confineTo = window;
  if (mode == 2) {
    xcb_query_tree_reply_t *tree = xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr);
    // If the parent is the root, confining to it would not hold the pointer near the window, so
    // the window itself is used, as it is when the query fails.
    if (tree && tree->parent != XCB_NONE && tree->parent != tree->root) confineTo = tree->parent;
    std::free(tree);
  }
  const uint16_t events = XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_POINTER_MOTION |
                          XCB_EVENT_MASK_ENTER_WINDOW | XCB_EVENT_MASK_LEAVE_WINDOW;
  // The 1 is owner_events: events over this client's other windows still go to those windows. The
  // async modes keep events flowing during the grab.
  xcb_grab_pointer_reply_t *reply = xcb_grab_pointer_reply(
      c, xcb_grab_pointer(c, 1, window, events, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC, confineTo, XCB_NONE,
                          XCB_CURRENT_TIME),
      nullptr);
  const bool ok = reply && reply->status == XCB_GRAB_STATUS_SUCCESS;
  std::free(reply);
  if (ok) {
    std::lock_guard<std::mutex> guard(lock);
    grabbing = true;
    // A record left from before must not swallow the first one of this grab.
    lastRecord.clear();
  }
  return ok;
}

void pointer_capture_release(void *connection) {
  auto *c = static_cast<xcb_connection_t *>(connection);
  if (!c) return;
  xcb_ungrab_pointer(c, XCB_CURRENT_TIME);
  // The ungrab is only queued until flushed; without this the pointer could stay confined until
  // some later request goes out.
  xcb_flush(c);
  std::lock_guard<std::mutex> guard(lock);
  grabbing = false;
  lastRecord.clear();
}

}  // namespace platform
