// Start and stop of a component's own thread.
#include "worker.h"

VexlinErrorCode vexlin_worker_start(vexlin_worker_t *worker, const char *name, vexlin_thread_func_t func,
                                    void *user) {
  worker->should_stop = false;
  VexlinErrorCode err = vexlin_mutex_init(&worker->mutex, false);
  if (err != VEXLIN_ERR_SUCCESS) return err;
  err = vexlin_cond_init(&worker->cond);
  if (err != VEXLIN_ERR_SUCCESS) goto error_mutex;
  err = vexlin_thread_create(&worker->thread, func, user);
  if (err != VEXLIN_ERR_SUCCESS) goto error_cond;
  vexlin_thread_set_name(&worker->thread, name);
  return VEXLIN_ERR_SUCCESS;

error_cond:
  vexlin_cond_fini(&worker->cond);
error_mutex:
  vexlin_mutex_fini(&worker->mutex);
  return err;
}

VexlinErrorCode vexlin_worker_stop_and_join(vexlin_worker_t *worker) {
  vexlin_mutex_lock(&worker->mutex);
  worker->should_stop = true;
  vexlin_mutex_unlock(&worker->mutex);
  vexlin_cond_signal(&worker->cond);
  return vexlin_thread_join(&worker->thread, nullptr);
}

void vexlin_worker_fini(vexlin_worker_t *worker) {
  vexlin_cond_fini(&worker->cond);
  vexlin_mutex_fini(&worker->mutex);
}
