// Threads, mutexes, condition variables, the flag condition and the affinity hook.
#pragma once
#include <cstdint>
#include <pthread.h>

#include "vexlin/common.h"

typedef void *(*vexlin_thread_func_t)(void *);

typedef struct vexlin_thread_t {
  pthread_t handle{};
  bool started = false;
  vexlin_thread_func_t func;
  void *arg;
  void *ret;
} vexlin_thread_t;

// Thread kinds announced to the affinity hook.
typedef enum {
  VEXLIN_THREAD_KIND_CTRL = 0,
  VEXLIN_THREAD_KIND_CONGESTION = 1,
  VEXLIN_THREAD_KIND_DISCOVERY = 2,
  VEXLIN_THREAD_KIND_DISCOVERY_SERVICE = 3,
  VEXLIN_THREAD_KIND_TAKION = 4,
  VEXLIN_THREAD_KIND_TAKION_SEND_BUFFER = 5,
  VEXLIN_THREAD_KIND_RUDP_SEND_BUFFER = 6,
  VEXLIN_THREAD_KIND_HOLEPUNCH_WS = 7,
  VEXLIN_THREAD_KIND_FEEDBACK = 8,
  VEXLIN_THREAD_KIND_SESSION = 9,
  VEXLIN_THREAD_KIND_REGIST = 10,
  VEXLIN_THREAD_KIND_GKCRYPT = 11,
} VexlinThreadKind;

typedef void (*vexlin_thread_affinity_cb)(VexlinThreadKind kind, void *user);

VexlinErrorCode vexlin_thread_create(vexlin_thread_t *thread, vexlin_thread_func_t func, void *arg);
VexlinErrorCode vexlin_thread_join(vexlin_thread_t *thread, void **result_out);
VexlinErrorCode vexlin_thread_timedjoin(vexlin_thread_t *thread, void **result_out, uint64_t timeout_ms);
// Linux keeps 15 characters of a thread name; longer names are cut.
VexlinErrorCode vexlin_thread_set_name(vexlin_thread_t *thread, const char *name);
void vexlin_thread_set_affinity_cb(vexlin_thread_affinity_cb cb, void *user);
void vexlin_thread_set_affinity(VexlinThreadKind kind);

// Always re-entrant for its owner thread.
typedef struct vexlin_mutex_t {
  pthread_mutex_t mutex;
} vexlin_mutex_t;

VexlinErrorCode vexlin_mutex_init(vexlin_mutex_t *mutex, bool recursive);
VexlinErrorCode vexlin_mutex_fini(vexlin_mutex_t *mutex);
VexlinErrorCode vexlin_mutex_lock(vexlin_mutex_t *mutex);
VexlinErrorCode vexlin_mutex_trylock(vexlin_mutex_t *mutex);
VexlinErrorCode vexlin_mutex_unlock(vexlin_mutex_t *mutex);

// Holds a mutex from its construction to the end of its scope, for functions whose early
// returns would each repeat the unlock.
class vexlin_mutex_guard_t {
 public:
  explicit vexlin_mutex_guard_t(vexlin_mutex_t *mutex) : mutex_(mutex) { vexlin_mutex_lock(mutex_); }
  ~vexlin_mutex_guard_t() { vexlin_mutex_unlock(mutex_); }
  vexlin_mutex_guard_t(const vexlin_mutex_guard_t &) = delete;
  vexlin_mutex_guard_t &operator=(const vexlin_mutex_guard_t &) = delete;

 private:
  vexlin_mutex_t *mutex_;
};

typedef struct vexlin_cond_t {
  pthread_cond_t cond;
} vexlin_cond_t;

typedef bool (*vexlin_check_pred_t)(void *user);

VexlinErrorCode vexlin_cond_init(vexlin_cond_t *cond);
VexlinErrorCode vexlin_cond_fini(vexlin_cond_t *cond);
VexlinErrorCode vexlin_cond_wait(vexlin_cond_t *cond, vexlin_mutex_t *mutex);
VexlinErrorCode vexlin_cond_timedwait(vexlin_cond_t *cond, vexlin_mutex_t *mutex, uint64_t timeout_ms);
VexlinErrorCode vexlin_cond_wait_pred(vexlin_cond_t *cond, vexlin_mutex_t *mutex,
                                      vexlin_check_pred_t pred, void *user);
VexlinErrorCode vexlin_cond_timedwait_pred(vexlin_cond_t *cond, vexlin_mutex_t *mutex,
                                           uint64_t timeout_ms, vexlin_check_pred_t pred, void *user);
// Waits until pred holds or the core clock reaches deadline_ms (VEXLIN_ERR_TIMEOUT). Periodic
// threads use it so that their schedule does not drift by the time they spent working.
VexlinErrorCode vexlin_cond_wait_until_pred(vexlin_cond_t *cond, vexlin_mutex_t *mutex, uint64_t deadline_ms,
                                            vexlin_check_pred_t pred, void *user);
VexlinErrorCode vexlin_cond_signal(vexlin_cond_t *cond);
VexlinErrorCode vexlin_cond_broadcast(vexlin_cond_t *cond);

// A condition with its own mutex and a flag that, once set, stays set.
typedef struct vexlin_bool_pred_cond_t {
  vexlin_cond_t cond;
  vexlin_mutex_t mutex;
  bool pred;
} vexlin_bool_pred_cond_t;

VexlinErrorCode vexlin_bool_pred_cond_init(vexlin_bool_pred_cond_t *bpc);
VexlinErrorCode vexlin_bool_pred_cond_fini(vexlin_bool_pred_cond_t *bpc);
VexlinErrorCode vexlin_bool_pred_cond_lock(vexlin_bool_pred_cond_t *bpc);
VexlinErrorCode vexlin_bool_pred_cond_unlock(vexlin_bool_pred_cond_t *bpc);
VexlinErrorCode vexlin_bool_pred_cond_wait(vexlin_bool_pred_cond_t *bpc);
VexlinErrorCode vexlin_bool_pred_cond_timedwait(vexlin_bool_pred_cond_t *bpc, uint64_t timeout_ms);
VexlinErrorCode vexlin_bool_pred_cond_signal(vexlin_bool_pred_cond_t *bpc);
VexlinErrorCode vexlin_bool_pred_cond_broadcast(vexlin_bool_pred_cond_t *bpc);
