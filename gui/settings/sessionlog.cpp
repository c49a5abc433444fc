/*
 * Turns log messages into redacted lines for standard output and for a session's file, and manages
 * the folder those files live in. Messages arrive through LogCb or LogProgramLine, and both end in
 * SessionLog::Log, which redacts first and then writes to each output. CreateLogFilename prunes
 * old files and supplies a path, which the constructor opens. After PrepareShutdown no more lines
 * reach the file.
 */
#include "sessionlog.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QList>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QThread>

#include <algorithm>

namespace {

constexpr const char *kLineTime = "yyyy-MM-dd HH:mm:ss:zzzzzz";
// Used both to name a file and to read its age back from the name, so a change here makes existing
// logs unrecognizable to the pruning. It has no colons because Windows does not allow them in file
// names.
constexpr const char *kFileTime = "yyyy-MM-dd_HH-mm-ss-zzzzzz";
constexpr int kKeptLogs = 5;

struct Rule {
  QRegularExpression re;
  QString replacement;
};

// In the labelled rules, group 1 holds the label and is put back by the replacement, so a reader
// still sees which kind of value was removed.
QList<SessionLog::RedactionRule> RuleTable() {
  const auto ci = QRegularExpression::CaseInsensitiveOption;
  const auto none = QRegularExpression::NoPatternOption;
  const struct {
    const char *pattern;
    QRegularExpression::PatternOptions options;
    const char *replacement;
  } rules[] = {
      {R"(\b(?:(?:25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)\.){3}(?:25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)\b)", none,
       "<redacted-ipv4>"},
      {R"((?<![0-9A-Za-z])\[?(?:(?:[0-9A-Fa-f]{1,4}:){3,7}[0-9A-Fa-f]{1,4}|(?:[0-9A-Fa-f]{0,4}:){0,7}::(?:[0-9A-Fa-f]{0,4}:){0,7}[0-9A-Fa-f]{0,4})\]?(?![0-9A-Za-z]))",
       none, "<redacted-ipv6>"},
      // Compressed IPv6 forms that the rule above leaves in the clear ("fe80::1", "2001:db8::1").
      {R"((?<![0-9A-Za-z:])\[?(?:[0-9A-Fa-f]{1,4}(?::[0-9A-Fa-f]{1,4}){0,6})?::(?:[0-9A-Fa-f]{1,4}(?::[0-9A-Fa-f]{1,4}){0,6})?\]?(?![0-9A-Za-z:]))",
       none, "<redacted-ipv6>"},
      {R"((((?:console|host|server|session|account|consolenet|public|remote)\s+(?:id|ip|address)|duid)\s*:\s*)([^\s,;]+))",
       ci, "\\1<redacted>"},
      {R"((account(?:_id)?\s*=\s*)([^\s,;]+))", ci, "\\1<redacted>"},
      {R"((duid\s*=\s*)([^\s,;]+))", ci, "\\1<redacted>"},
      {R"((session\s+id\s*=\s*)([^\s,;]+))", ci, "\\1<redacted>"},
      {R"((session\s+id\s+)([A-Za-z0-9+/=_-]{8,}))", ci, "\\1<redacted>"},
      {R"(\b[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[1-5][0-9a-fA-F]{3}-[89abAB][0-9a-fA-F]{3}-[0-9a-fA-F]{12}\b)", none,
       "<redacted-uuid>"},
      {R"(\b[a-fA-F0-9]{16,}\b)", none, "<redacted-hex>"},
  };
  QList<SessionLog::RedactionRule> out;
  for (const auto &r : rules)
    out.append({QString::fromLatin1(r.pattern), r.options != none, QString::fromLatin1(r.replacement)});
  return out;
}

QList<Rule> BuildRules() {
  QList<Rule> out;
  for (const SessionLog::RedactionRule &r : RuleTable()) {
    QRegularExpression re(r.pattern, r.case_insensitive ? QRegularExpression::CaseInsensitiveOption
                                                        : QRegularExpression::NoPatternOption);
    re.optimize();
    out.append({re, r.replacement});
  }
  return out;
}

const QList<Rule> &Rules() {
  // A function-local static is initialized once even when several threads log their first line
  // together, and is only read afterwards.
  static const QList<Rule> rules = BuildRules();
  return rules;
}

}  // namespace

QList<SessionLog::RedactionRule> SessionLog::RedactionRules() { return RuleTable(); }

QString SessionLog::Redact(const QString &text) {
  QString out = text;
  // Each rule sees the output of the ones before it. An IPv4 address after "host ip: " first gets
  // the IPv4 placeholder, which the later labelled rule then replaces with the plain one, keeping
  // the label.
  for (const Rule &rule : Rules()) out.replace(rule.re, rule.replacement);
  return out;
}

SessionLog::SessionLog(StreamSession *session, uint32_t level_mask, const QString &filename, bool sanitize)
    : session(session), sanitize(sanitize), terminal_all((level_mask & VEXLIN_LOG_VERBOSE) != 0) {
  // Has to come before the first VEXLIN_LOGI, since it makes this object the receiver of the log's
  // messages.
  vexlin_log_init(&log, level_mask, LogCb, this);
  if (filename.isEmpty()) {
    VEXLIN_LOGI(&log, "Logging to file disabled");
  } else {
    auto f = std::make_unique<QFile>(filename);
    // If opening fails, file stays null and the session goes on logging to standard output only.
    if (f->open(QIODevice::ReadWrite | QIODevice::Append)) {
      {
        // Held just for this block: the message that follows comes back through LogCb into Log,
        // which takes the same non-recursive mutex and would deadlock.
        std::lock_guard<std::mutex> lock(file_mutex);
        file = std::move(f);
      }
      VEXLIN_LOGI(&log, "Logging to file %s", filename.toLocal8Bit().constData());
    } else {
      VEXLIN_LOGI(&log, "Failed to open file %s for logging", filename.toLocal8Bit().constData());
    }
  }
  VEXLIN_LOGI(&log, "Vantro Version 0.6.17");
}

SessionLog::~SessionLog() { PrepareShutdown(); }

// The flag goes up first so that new lines stay away from the file, and the lock then waits for a
// line being written. A second call, such as the destructor's after an explicit one, finds no file
// and does nothing more.
void SessionLog::PrepareShutdown() {
  shutdown.store(true);
  QThread::msleep(10);
  std::lock_guard<std::mutex> lock(file_mutex);
  if (file) {
    file->flush();
    file.reset();
  }
}

void SessionLog::Log(VexlinLogLevel level, const char *msg, bool shown) {
  QString text = QString::fromUtf8(msg ? msg : "");
  // Redaction precedes both outputs, so neither receives the raw text when it is switched on.
  if (sanitize) text = Redact(text);
  const QByteArray utf8 = text.toUtf8();
  if (shown || terminal_all) vexlin_log_cb_print(level, utf8.constData(), nullptr);
  if (shutdown.load()) return;
  std::lock_guard<std::mutex> lock(file_mutex);
  // Tested again under the lock, because the shutdown may have happened between the first test and
  // getting the mutex.
  if (!file || shutdown.load()) return;
  // The message is filled in last: a "%1" or "%2" inside it would otherwise be taken for a place
  // marker by a later arg().
  const QString line = QStringLiteral("[%1] [%2] %3\n")
                           .arg(QDateTime::currentDateTime().toString(QString::fromLatin1(kLineTime)))
                           .arg(QChar::fromLatin1(vexlin_log_level_char(level)))
                           .arg(text);
  file->write(line.toLocal8Bit());
  // Flushed line by line, so the lines leading up to a crash are not lost in Qt's buffer.
  file->flush();
}

void LogCb(uint32_t level, const char *msg, void *user) {
  // The session's steps are the developer's; its problems the user's.
  const bool problem = (level & (VEXLIN_LOG_ERROR | VEXLIN_LOG_WARNING)) != 0;
  static_cast<SessionLog *>(user)->Log(static_cast<VexlinLogLevel>(level), msg, problem);
}

void LogProgramLine(vexlin_log_t *log, VexlinLogLevel level, const char *text) {
  // The callback tells whether user really points to a SessionLog; the cast would be invalid for
  // another log object. There the text is passed as an argument, so percent signs in it are not
  // read as a format.
  if (log->cb == LogCb)
    static_cast<SessionLog *>(log->user)->Log(level, text, true);
  else
    vexlin_log(log, level, "%s", text);
}

QString GetLogBaseDir() {
  const QString base = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
  if (base.isEmpty()) return QString();
  QDir dir(base);
  if (!dir.mkpath(QStringLiteral("log")) || !dir.cd(QStringLiteral("log"))) return QString();
  return dir.absolutePath();
}

QString CreateLogFilename() {
  const QString base = GetLogBaseDir();
  if (base.isEmpty()) return QString();
  QDir dir(base);
  static const QRegularExpression kName(QStringLiteral("vantro_session_(.*).log"));
  QList<QPair<QString, QDateTime>> logs;
  for (const QString &name : dir.entryList({QStringLiteral("vantro_session_*.log")})) {
    // Stays invalid when the name's time stamp cannot be read, which exempts the file from
    // deletion below.
    QDateTime time;
    const QRegularExpressionMatch m = kName.match(name);
    if (m.hasMatch()) time = QDateTime::fromString(m.captured(1), QString::fromLatin1(kFileTime));
    logs.append({name, time});
  }
  // Dated logs come first, newest to oldest, and undated ones last. The loop below depends on this
  // to stop at the first undated entry.
  std::stable_sort(logs.begin(), logs.end(), [](const auto &a, const auto &b) {
    if (a.second.isValid() != b.second.isValid()) return a.second.isValid();
    return a.second > b.second;
  });
  // With seven dated and two undated logs, entries 5 and 6 are deleted and entry 7 ends the loop.
  // The file for the new session comes on top of the five kept.
  for (int i = kKeptLogs; i < logs.size(); i++) {
    if (!logs[i].second.isValid()) break;
    dir.remove(logs[i].first);
  }
  return dir.absoluteFilePath(QStringLiteral("vantro_session_") +
                              QDateTime::currentDateTime().toString(QString::fromLatin1(kFileTime)) +
                              QStringLiteral(".log"));
}
