// Manual-reset event over an eventfd: set writes 1, reset drains; it stays readable while set.
#include "platform/event.h"

#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace platform {

bool event_init(Event *e) {
  e->fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  return e->fd >= 0;
}

void event_fini(Event *e) {
  if (e->fd >= 0) close(e->fd);
  e->fd = -1;
}

bool event_set(Event *e) {
  uint64_t one = 1;
  for (;;) {
    ssize_t n = write(e->fd, &one, sizeof one);
    if (n == sizeof one) return true;
    if (n < 0 && errno == EINTR) continue;
    // EAGAIN: the counter is at its maximum, which still reads as set.
    return n < 0 && errno == EAGAIN;
  }
}

bool event_reset(Event *e) {
  uint64_t v = 0;
  for (;;) {
    ssize_t n = read(e->fd, &v, sizeof v);
    if (n == sizeof v) return true;
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && errno == EAGAIN;  // already clear
  }
}

int event_test(const Event *e) {
  if (e->fd < 0) return -1;
  pollfd p{e->fd, POLLIN, 0};
  int rc = poll(&p, 1, 0);
  if (rc < 0) return -1;
  return (rc > 0 && (p.revents & POLLIN)) ? 1 : 0;
}

}  // namespace platform
