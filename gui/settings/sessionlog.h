// The log of one stream session: the sink of the core log object that the session hands to
// every core object. Each line is redacted (unless the user switched that off), appended to the
// session's file as "[time] [level] text" and printed on standard output: the core's errors and
// warnings always, its other lines only at verbose (a level mask with the verbose bit); the
// program's own lines (LogProgramLine) always, their categories having chosen them already.
//
// Log() runs on any thread (core threads, the GUI thread, the Qt message handler); the file is
// touched only under file_mutex. The shutdown flag is set once on the GUI thread.
#pragma once

#include <QList>
#include <QString>

#include <atomic>
#include <memory>
#include <mutex>

#include <vexlin/log.h>

class QFile;
class StreamSession;

class SessionLog {
 public:
  SessionLog(StreamSession *session, uint32_t level_mask, const QString &filename, bool sanitize);
  ~SessionLog();
  SessionLog(const SessionLog &) = delete;
  SessionLog &operator=(const SessionLog &) = delete;

  // Stops file logging for good; later lines reach standard output only.
  void PrepareShutdown();
  // The core log object whose callback is this log.
  vexlin_log_t *GetVexlinLog() { return &log; }

  // The redaction rules, in the order they are applied (compiled once per process).
  struct RedactionRule {
    QString pattern;  // PCRE2 syntax
    bool case_insensitive;
    QString replacement;
  };
  static QList<RedactionRule> RedactionRules();
  static QString Redact(const QString &text);

 private:
  friend void LogCb(uint32_t level, const char *msg, void *user);
  friend void LogProgramLine(vexlin_log_t *log, VexlinLogLevel level, const char *text);
  void Log(VexlinLogLevel level, const char *msg, bool shown);

  StreamSession *session;
  vexlin_log_t log;
  std::unique_ptr<QFile> file;  // guarded by file_mutex
  std::mutex file_mutex;
  std::atomic<bool> shutdown{false};
  bool sanitize;
  bool terminal_all;  // verbose: every line also on the terminal
};

// The core log callback: user is the SessionLog.
void LogCb(uint32_t level, const char *msg, void *user);
// A line of the program's own logging into a session's core log: on the terminal at any level,
// since the program's log categories already chose what to show.
void LogProgramLine(vexlin_log_t *log, VexlinLogLevel level, const char *text);

// The "log" folder of the per-user application data, created when missing; empty when there is
// none or it cannot be made.
QString GetLogBaseDir();
// Deletes all but the five newest session logs (names without a valid time stamp are kept and
// not counted) and returns the path of the next one; empty without a log folder.
QString CreateLogFilename();
