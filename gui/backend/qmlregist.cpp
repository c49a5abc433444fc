// The registration run's callbacks (core thread) and its end. GUI thread otherwise.
#include "qmlregist.h"

#include <QMetaObject>

#include <cstring>

QmlRegist::QmlRegist(const vexlin_regist_info_t &info, uint32_t log_mask, QObject *parent, VexlinErrorCode *start_error)
    : QObject(parent) {
  vexlin_log_init(&log_, log_mask, log_cb, this);
  const VexlinErrorCode err = vexlin_regist_start(&regist, &log_, &info, regist_cb, this);
  started = err == VEXLIN_ERR_SUCCESS;
  if (start_error) *start_error = err;
}

QmlRegist::~QmlRegist() {
  if (!started) return;
  vexlin_regist_stop(&regist);
  vexlin_regist_fini(&regist);
}

void QmlRegist::regist_cb(vexlin_regist_event_t *event, void *user) {
  auto *self = static_cast<QmlRegist *>(user);
  if (event->type == VEXLIN_REGIST_EVENT_TYPE_SUCCESS && event->registered_host) {
    vexlin_registered_host_t copy;
    memcpy(&copy, event->registered_host, sizeof(copy));
    const RegisteredHost host(copy);
    memset(&copy, 0, sizeof(copy));
    QMetaObject::invokeMethod(self, [self, host] { emit self->success(host); }, Qt::QueuedConnection);
  } else if (event->type == VEXLIN_REGIST_EVENT_TYPE_FAILED) {
    QMetaObject::invokeMethod(self, [self] { emit self->failed(); }, Qt::QueuedConnection);
  } else {
    return;  // canceled: the object stays until its parent goes
  }
  QMetaObject::invokeMethod(self, &QObject::deleteLater, Qt::QueuedConnection);
}

void QmlRegist::log_cb(uint32_t level, const char *msg, void *user) {
  vexlin_log_cb_print(level, msg, nullptr);
  auto *self = static_cast<QmlRegist *>(user);
  const QString text = msg ? QString::fromUtf8(msg) : QString();
  const auto lvl = static_cast<VexlinLogLevel>(level);
  QMetaObject::invokeMethod(self, [self, lvl, text] { emit self->log(lvl, text); }, Qt::QueuedConnection);
}
