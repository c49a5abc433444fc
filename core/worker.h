// A component's own thread, with the lock and condition that guard the component's state and
// the flag that asks the thread to end. The component's thread function waits on `cond` under
// `mutex` with a predicate that includes `should_stop`, and returns once it is set.
#pragma once
#include "vexlin/common.h"
#include "vexlin/thread.h"

typedef struct vexlin_worker_t {
  vexlin_mutex_t mutex;  // not re-entrant; guards `should_stop` and the component's own fields
  vexlin_cond_t cond;
  bool should_stop = false;
  vexlin_thread_t thread;
} vexlin_worker_t;

// Makes the lock and the condition, clears the flag and starts func(user) on a thread called
// `name`. On failure nothing is left to undo.
VexlinErrorCode vexlin_worker_start(vexlin_worker_t *worker, const char *name, vexlin_thread_func_t func,
                                    void *user);
// Sets the flag under the lock, wakes the thread and joins it; returns the join's result. The
// lock and the condition stay until vexlin_worker_fini, for the component's own tear-down.
VexlinErrorCode vexlin_worker_stop_and_join(vexlin_worker_t *worker);
// Frees the lock and the condition of a worker whose thread was joined.
void vexlin_worker_fini(vexlin_worker_t *worker);
