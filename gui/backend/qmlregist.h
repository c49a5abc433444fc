// One console registration run for the registration page: the core's run on its own thread,
// its log lines and its result handed to the GUI thread as signals. The core callbacks copy
// what they need and queue it; the object deletes itself (later) after its result, and its
// deletion finishes the core run (stop, then join and release).
#pragma once

#include <QObject>
#include <QString>

#include <vexlin/log.h>
#include <vexlin/regist.h>

#include "settings/host.h"

// The record is copied whole into the queued call.
static_assert(sizeof(vexlin_registered_host_t) == 276, "the registration record is copied as 276 bytes");

class QmlRegist : public QObject {
  Q_OBJECT
 public:
  // Starts the run; *start_error (when given) receives the core's result, 0 when it runs.
  QmlRegist(const vexlin_regist_info_t &info, uint32_t log_mask, QObject *parent, VexlinErrorCode *start_error = nullptr);
  ~QmlRegist() override;

 signals:
  void log(VexlinLogLevel level, QString msg);
  void failed();
  void success(RegisteredHost host);

 private:
  static void regist_cb(vexlin_regist_event_t *event, void *user);
  static void log_cb(uint32_t level, const char *msg, void *user);

  vexlin_log_t log_;
  vexlin_regist_t regist{};
  bool started = false;
};
