// Interim session log of a stream until the settings library's own one replaces it: the core
// log object of one stream, printing each line and appending it to the stream's file.
// Any thread; the file is written under `mutex_`.
#pragma once

#include <QFile>
#include <QMutex>
#include <QString>

#include <atomic>
#include <cstdint>

#include "vexlin/log.h"

class StreamSession;

class SessionLog {
 public:
  SessionLog(StreamSession *session, uint32_t level_mask, const QString &filename, bool sanitize);
  ~SessionLog();
  SessionLog(const SessionLog &) = delete;
  SessionLog &operator=(const SessionLog &) = delete;

  void PrepareShutdown();
  void Log(VexlinLogLevel level, const char *msg);
  vexlin_log_t *GetVexlinLog() { return &log_; }

 private:
  StreamSession *session_;
  vexlin_log_t log_{};
  QFile *file_ = nullptr;
  QMutex mutex_;
  std::atomic<bool> shutdown_{false};
  bool sanitize_;
};
