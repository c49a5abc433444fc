// OS threads over pthreads.
#include "platform/thread.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/clock.h"

namespace platform {
namespace {
constexpr size_t kMaxNameLen = 15;

void cut_name(const char *name, char out[kMaxNameLen + 1]) {
  size_t n = name ? strnlen(name, kMaxNameLen) : 0;
  if (n) memcpy(out, name, n);
  out[n] = '\0';
}
}  // namespace

bool thread_start(Thread *t, thread_fn fn, void *arg) {
  t->started = pthread_create(&t->handle, nullptr, fn, arg) == 0;
  return t->started;
}

bool thread_join(Thread *t, void **result) {
  if (!t->started) return false;
  void *r = nullptr;
  if (pthread_join(t->handle, &r) != 0) return false;
  t->started = false;
  if (result) *result = r;
  return true;
}

bool thread_timedjoin(Thread *t, void **result, uint64_t timeout_ms) {
  if (!t->started) return false;
  const uint64_t start_ms = clock_now_us() / 1000;
  for (;;) {
    uint64_t elapsed = clock_now_us() / 1000 - start_ms;
    uint64_t left = elapsed >= timeout_ms ? 0 : timeout_ms - elapsed;
    uint64_t slice = clock_wait_slice_ms(left);
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    uint64_t ns = static_cast<uint64_t>(ts.tv_nsec) + (slice % 1000) * 1000000u;
    ts.tv_sec += static_cast<time_t>(slice / 1000 + ns / 1000000000u);
    ts.tv_nsec = static_cast<long>(ns % 1000000000u);
    void *r = nullptr;
    int rc = pthread_timedjoin_np(t->handle, &r, &ts);
    if (rc == 0) {
      t->started = false;
      if (result) *result = r;
      return true;
    }
    if (rc != ETIMEDOUT) return false;
    if (left == 0) return false;
  }
}

void thread_set_current_name(const char *name) {
  char cut[kMaxNameLen + 1];
  cut_name(name, cut);
  pthread_setname_np(pthread_self(), cut);
}

void thread_set_name(Thread *t, const char *name) {
  if (!t->started) return;
  char cut[kMaxNameLen + 1];
  cut_name(name, cut);
  pthread_setname_np(t->handle, cut);
}

}  // namespace platform
