// Interim session log; see sessionlog.h.
#include "sessionlog.h"

#include <QDateTime>
#include <QMutexLocker>
#include <QThread>

namespace {

// Lines logged through the embedded log object arrive here and go on to Log, which prints them
// and, while a file is open, appends them with time and level. PrepareShutdown closes the file;
// the destructor calls it again, which is harmless because file_ is null by then.
void LogCb(uint32_t level, const char *msg, void *user) {
  static_cast<SessionLog *>(user)->Log(static_cast<VexlinLogLevel>(level), msg);
}

}  // namespace

SessionLog::SessionLog(StreamSession *session, uint32_t level_mask, const QString &filename, bool sanitize)
    : session_(session), sanitize_(sanitize) {
  // This comes before the first log line, since those lines already pass through Log. The callback
  // keeps a pointer to this object, so it must stay at its address.
  vexlin_log_init(&log_, level_mask, LogCb, this);
  if (filename.isEmpty()) {
    VEXLIN_LOGI(&log_, "Logging to file disabled");
  } else {
    file_ = new QFile(filename);
    if (!file_->open(QIODevice::ReadWrite)) {
      delete file_;
      file_ = nullptr;
      VEXLIN_LOGI(&log_, "Failed to open file %s for logging", filename.toLocal8Bit().constData());
    } else {
      VEXLIN_LOGI(&log_, "Logging to file %s", filename.toLocal8Bit().constData());
    }
  }
  VEXLIN_LOGI(&log_, "Vantro Version 0.6.17");
}

SessionLog::~SessionLog() { PrepareShutdown(); }

void SessionLog::PrepareShutdown() {
  shutdown_.store(true);
  QThread::msleep(10);
  QMutexLocker lock(&mutex_);
  if (file_) {
    file_->flush();
    delete file_;
    file_ = nullptr;
  }
}

void SessionLog::Log(VexlinLogLevel level, const char *msg) {
  const QByteArray text = QString::fromUtf8(msg ? msg : "").toUtf8();
  vexlin_log_cb_print(level, text.constData(), nullptr);
  if (shutdown_.load()) return;
  QMutexLocker lock(&mutex_);
  // The flag is tested again because PrepareShutdown may have closed the file while this thread
  // waited for the mutex.
  if (!file_ || shutdown_.load()) return;
  const QString line = QStringLiteral("[%1] [%2] %3\n")
                           .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss:zzzzzz")))
                           .arg(QChar::fromLatin1(vexlin_log_level_char(level)))
                           .arg(QString::fromUtf8(text));
  file_->write(line.toLocal8Bit());
  file_->flush();
}
