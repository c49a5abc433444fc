// A manual-reset event that can be waited on together with a socket (an eventfd).
#pragma once

namespace platform {

struct Event {
  int fd = -1;
};

bool event_init(Event *e);
void event_fini(Event *e);
bool event_set(Event *e);
bool event_reset(Event *e);
// 1 when set, 0 when not, -1 when the test failed.
int event_test(const Event *e);

}  // namespace platform
