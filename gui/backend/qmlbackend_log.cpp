// The Qt message handler of the process: while a stream exists, every Qt message of any thread
// goes into that stream's session log; otherwise to the handler installed before ours.
#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <mutex>

#include "qmlbackend.h"
#include "settings/sessionlog.h"

namespace {

// Guards vexlin_log_ctx. It is held for the whole call of msg_handler, also while the previous
// handler and the session log's callback run: nothing on the session log's write path may log
// through Qt, or the handler waits on its own lock.
std::mutex vexlin_log_mutex;
vexlin_log_t *vexlin_log_ctx = nullptr;  // guarded by vexlin_log_mutex
QtMessageHandler qt_msg_handler = nullptr;

VexlinLogLevel level_of(QtMsgType type) {
  switch (type) {
    case QtDebugMsg: return VEXLIN_LOG_DEBUG;
    case QtWarningMsg: return VEXLIN_LOG_WARNING;
    case QtCriticalMsg: return VEXLIN_LOG_ERROR;
    case QtFatalMsg: return VEXLIN_LOG_ERROR;
    case QtInfoMsg: return VEXLIN_LOG_INFO;
  }
  return static_cast<VexlinLogLevel>(0);
}

void msg_handler(QtMsgType type, const QMessageLogContext &context, const QString &msg) {
  std::lock_guard<std::mutex> lock(vexlin_log_mutex);
  if (vexlin_log_ctx) {
    QByteArray text = msg.toLocal8Bit();
    LogProgramLine(vexlin_log_ctx, level_of(type), text.constData());
  } else if (qt_msg_handler) {
    qt_msg_handler(type, context, msg);
  }
}

}  // namespace

void QmlBackend::installMessageHandler() {
  QtMessageHandler previous = qInstallMessageHandler(msg_handler);
  // A second backend in one process must not chain the handler to itself (every message
  // without a session log would wait on the held lock forever).
  if (previous != msg_handler) {
    std::lock_guard<std::mutex> lock(vexlin_log_mutex);
    qt_msg_handler = previous;
  }
}

void QmlBackend::setMessageLog(vexlin_log_t *log) {
  std::lock_guard<std::mutex> lock(vexlin_log_mutex);
  vexlin_log_ctx = log;
}
