// Threads, mutexes, conditions, the flag condition and the affinity hook, over pthreads.
// Timed waits read the core's clock, so the test clock drives them too.
#include "vexlin/thread.h"

#include <cerrno>
#include <ctime>

#include "platform/clock.h"
#include "platform/thread.h"

namespace {
vexlin_thread_affinity_cb g_affinity_cb = nullptr;
void *g_affinity_cb_user = nullptr;

// The platform layer's record of the thread, and back into ours.
platform::Thread platform_thread(const vexlin_thread_t *t) { return platform::Thread{t->handle, t->started}; }
void store(vexlin_thread_t *t, const platform::Thread &p) {
  t->handle = p.handle;
  t->started = p.started;
}

void *thread_trampoline(void *arg) {
  auto *t = static_cast<vexlin_thread_t *>(arg);
  t->ret = t->func(t->arg);
  return nullptr;
}

timespec monotonic_after_ms(uint64_t ms) {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  uint64_t ns = static_cast<uint64_t>(ts.tv_nsec) + (ms % 1000) * 1000000u;
  ts.tv_sec += static_cast<time_t>(ms / 1000 + ns / 1000000000u);
  ts.tv_nsec = static_cast<long>(ns % 1000000000u);
  return ts;
}

// One wait of at most timeout_ms on the core's clock: 0 woken, ETIMEDOUT, or another error.
int cond_wait_ms(vexlin_cond_t *cond, vexlin_mutex_t *mutex, uint64_t timeout_ms) {
  const uint64_t start = vexlin_time_now_monotonic_ms();
  for (;;) {
    uint64_t elapsed = vexlin_time_now_monotonic_ms() - start;
    uint64_t left = elapsed >= timeout_ms ? 0 : timeout_ms - elapsed;
    uint64_t slice = platform::clock_wait_slice_ms(left);
    timespec ts = monotonic_after_ms(slice);
    int rc = pthread_cond_timedwait(&cond->cond, &mutex->mutex, &ts);
    if (rc != ETIMEDOUT) return rc;
    if (vexlin_time_now_monotonic_ms() - start >= timeout_ms) return ETIMEDOUT;
  }
}
}  // namespace

VexlinErrorCode vexlin_thread_create(vexlin_thread_t *thread, vexlin_thread_func_t func, void *arg) {
  thread->func = func;
  thread->arg = arg;
  thread->ret = nullptr;
  platform::Thread t{};
  const bool started = platform::thread_start(&t, thread_trampoline, thread);
  store(thread, t);
  return started ? VEXLIN_ERR_SUCCESS : VEXLIN_ERR_THREAD;
}

VexlinErrorCode vexlin_thread_join(vexlin_thread_t *thread, void **result_out) {
  platform::Thread t = platform_thread(thread);
  const bool joined = platform::thread_join(&t, nullptr);
  store(thread, t);
  if (!joined) return VEXLIN_ERR_THREAD;
  if (result_out) *result_out = thread->ret;
  return VEXLIN_ERR_SUCCESS;
}

VexlinErrorCode vexlin_thread_timedjoin(vexlin_thread_t *thread, void **result_out, uint64_t timeout_ms) {
  platform::Thread t = platform_thread(thread);
  const bool joined = platform::thread_timedjoin(&t, nullptr, timeout_ms);
  store(thread, t);
  if (!joined) return VEXLIN_ERR_THREAD;
  if (result_out) *result_out = thread->ret;
  return VEXLIN_ERR_SUCCESS;
}

VexlinErrorCode vexlin_thread_set_name(vexlin_thread_t *thread, const char *name) {
  platform::Thread t = platform_thread(thread);
  platform::thread_set_name(&t, name);
  return VEXLIN_ERR_SUCCESS;
}

void vexlin_thread_set_affinity_cb(vexlin_thread_affinity_cb cb, void *user) {
  g_affinity_cb = cb;
  g_affinity_cb_user = user;
}

void vexlin_thread_set_affinity(VexlinThreadKind kind) {
  if (g_affinity_cb) g_affinity_cb(kind, g_affinity_cb_user);
}

VexlinErrorCode vexlin_mutex_init(vexlin_mutex_t *mutex, bool) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&mutex->mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  return VEXLIN_ERR_SUCCESS;
}

VexlinErrorCode vexlin_mutex_fini(vexlin_mutex_t *mutex) {
  pthread_mutex_destroy(&mutex->mutex);
  return VEXLIN_ERR_SUCCESS;
}

VexlinErrorCode vexlin_mutex_lock(vexlin_mutex_t *mutex) {
  pthread_mutex_lock(&mutex->mutex);
  return VEXLIN_ERR_SUCCESS;
}

VexlinErrorCode vexlin_mutex_trylock(vexlin_mutex_t *mutex) {
  return pthread_mutex_trylock(&mutex->mutex) == 0 ? VEXLIN_ERR_SUCCESS : VEXLIN_ERR_MUTEX_LOCKED;
}

VexlinErrorCode vexlin_mutex_unlock(vexlin_mutex_t *mutex) {
  pthread_mutex_unlock(&mutex->mutex);
  return VEXLIN_ERR_SUCCESS;
}

VexlinErrorCode vexlin_cond_init(vexlin_cond_t *cond) {
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(&cond->cond, &attr);
  pthread_condattr_destroy(&attr);
  return VEXLIN_ERR_SUCCESS;
}

VexlinErrorCode vexlin_cond_fini(vexlin_cond_t *cond) {
  pthread_cond_destroy(&cond->cond);
  return VEXLIN_ERR_SUCCESS;
}

VexlinErrorCode vexlin_cond_wait(vexlin_cond_t *cond, vexlin_mutex_t *mutex) {
  return pthread_cond_wait(&cond->cond, &mutex->mutex) == 0 ? VEXLIN_ERR_SUCCESS : VEXLIN_ERR_THREAD;
}

VexlinErrorCode vexlin_cond_timedwait(vexlin_cond_t *cond, vexlin_mutex_t *mutex, uint64_t timeout_ms) {
  int rc = cond_wait_ms(cond, mutex, timeout_ms);
  if (rc == 0) return VEXLIN_ERR_SUCCESS;
  return rc == ETIMEDOUT ? VEXLIN_ERR_TIMEOUT : VEXLIN_ERR_THREAD;
}

VexlinErrorCode vexlin_cond_wait_pred(vexlin_cond_t *cond, vexlin_mutex_t *mutex,
                                      vexlin_check_pred_t pred, void *user) {
  while (!pred(user)) {
    if (pthread_cond_wait(&cond->cond, &mutex->mutex) != 0) return VEXLIN_ERR_THREAD;
  }
  return VEXLIN_ERR_SUCCESS;
}

VexlinErrorCode vexlin_cond_timedwait_pred(vexlin_cond_t *cond, vexlin_mutex_t *mutex,
                                           uint64_t timeout_ms, vexlin_check_pred_t pred, void *user) {
  // The predicate is checked after every slice: a signal that lands as a slice times out is
  // otherwise lost, and under the test clock the wait would never end.
  return vexlin_cond_wait_until_pred(cond, mutex, vexlin_time_now_monotonic_ms() + timeout_ms, pred, user);
}

VexlinErrorCode vexlin_cond_wait_until_pred(vexlin_cond_t *cond, vexlin_mutex_t *mutex, uint64_t deadline_ms,
                                            vexlin_check_pred_t pred, void *user) {
  while (!pred(user)) {
    const uint64_t now = vexlin_time_now_monotonic_ms();
    if (now >= deadline_ms) return VEXLIN_ERR_TIMEOUT;
    // Each slice is measured against the fixed deadline, so a step of the test clock made
    // while this thread was busy is seen at the next slice instead of lengthening the wait.
    timespec ts = monotonic_after_ms(platform::clock_wait_slice_ms(deadline_ms - now));
    int rc = pthread_cond_timedwait(&cond->cond, &mutex->mutex, &ts);
    if (rc != 0 && rc != ETIMEDOUT) return VEXLIN_ERR_THREAD;
  }
  return VEXLIN_ERR_SUCCESS;
}

VexlinErrorCode vexlin_cond_signal(vexlin_cond_t *cond) {
  pthread_cond_signal(&cond->cond);
  return VEXLIN_ERR_SUCCESS;
}

VexlinErrorCode vexlin_cond_broadcast(vexlin_cond_t *cond) {
  pthread_cond_broadcast(&cond->cond);
  return VEXLIN_ERR_SUCCESS;
}

namespace {
bool bool_pred(void *user) { return static_cast<vexlin_bool_pred_cond_t *>(user)->pred; }
}  // namespace

VexlinErrorCode vexlin_bool_pred_cond_init(vexlin_bool_pred_cond_t *bpc) {
  bpc->pred = false;
  vexlin_mutex_init(&bpc->mutex, false);
  vexlin_cond_init(&bpc->cond);
  return VEXLIN_ERR_SUCCESS;
}

VexlinErrorCode vexlin_bool_pred_cond_fini(vexlin_bool_pred_cond_t *bpc) {
  vexlin_cond_fini(&bpc->cond);
  return vexlin_mutex_fini(&bpc->mutex);
}

VexlinErrorCode vexlin_bool_pred_cond_lock(vexlin_bool_pred_cond_t *bpc) { return vexlin_mutex_lock(&bpc->mutex); }
VexlinErrorCode vexlin_bool_pred_cond_unlock(vexlin_bool_pred_cond_t *bpc) { return vexlin_mutex_unlock(&bpc->mutex); }

VexlinErrorCode vexlin_bool_pred_cond_wait(vexlin_bool_pred_cond_t *bpc) {
  return vexlin_cond_wait_pred(&bpc->cond, &bpc->mutex, bool_pred, bpc);
}

VexlinErrorCode vexlin_bool_pred_cond_timedwait(vexlin_bool_pred_cond_t *bpc, uint64_t timeout_ms) {
  return vexlin_cond_timedwait_pred(&bpc->cond, &bpc->mutex, timeout_ms, bool_pred, bpc);
}

VexlinErrorCode vexlin_bool_pred_cond_signal(vexlin_bool_pred_cond_t *bpc) {
  vexlin_mutex_lock(&bpc->mutex);
  bpc->pred = true;
  vexlin_mutex_unlock(&bpc->mutex);
  return vexlin_cond_signal(&bpc->cond);
}

VexlinErrorCode vexlin_bool_pred_cond_broadcast(vexlin_bool_pred_cond_t *bpc) {
  vexlin_mutex_lock(&bpc->mutex);
  bpc->pred = true;
  vexlin_mutex_unlock(&bpc->mutex);
  return vexlin_cond_broadcast(&bpc->cond);
}
