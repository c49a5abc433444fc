// OS threads for the core: start, join with or without a limit, and the thread's name.
#pragma once
#include <cstdint>
#include <pthread.h>

namespace platform {

using thread_fn = void *(*)(void *);

struct Thread {
  pthread_t handle{};
  bool started = false;
};

// Starts fn(arg) on a new thread with the default stack size. False when it cannot start.
bool thread_start(Thread *t, thread_fn fn, void *arg);
// Waits for the thread to end; the function's result goes to *result when not null.
bool thread_join(Thread *t, void **result);
// Same with a limit in ms; false when the thread has not ended within it.
bool thread_timedjoin(Thread *t, void **result, uint64_t timeout_ms);
// Names the calling thread; Linux keeps at most 15 characters, so the name is cut to that.
void thread_set_current_name(const char *name);
// Names another thread (same rule).
void thread_set_name(Thread *t, const char *name);

}  // namespace platform
