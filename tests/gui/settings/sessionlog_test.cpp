// The session log: redaction (checked rule by rule against pcre2grep), the line format, threads,
// shutdown, and the rotation of old logs.
#include "sessionlog.h"

#include <QDateTime>
#include <QRegularExpression>

#include <fcntl.h>
#include <thread>
#include <unistd.h>

#include "gui/settings/settings_fixture.h"

namespace {

using vtest::SettingsTest;

// What the process writes to standard output while the object lives.
class StdoutCapture {
 public:
  // Redirects descriptor 1 itself, so output is caught whichever stream or library writes it. A
  // duplicate of the old descriptor is kept for Stop.
  explicit StdoutCapture(const QString &path) : path_(path) {
    // Text still buffered from before would otherwise be flushed into the capture file later.
    fflush(stdout);
    saved_ = dup(1);
    int fd = ::open(path.toLocal8Bit().constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    ::close(fd);
  }
  ~StdoutCapture() { Stop(); }
  // Restores standard output once, then returns what was captured. Setting saved_ to -1 makes a
  // second call, such as the destructor's, only read the file again.
  QString Stop() {
    if (saved_ >= 0) {
      // Must run before dup2, or the buffered end of the captured text would go to the real output
      // and be missing from the file.
      fflush(stdout);
      dup2(saved_, 1);
      ::close(saved_);
      saved_ = -1;
    }
    QFile f(path_);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
  }

 private:
  QString path_;
  int saved_ = -1;
};

// The matches pcre2grep finds for one pattern in one line.
QStringList Pcre2Matches(const SessionLog::RedactionRule &rule, const QString &line) {
  QProcess p;
  QStringList args{"-o"};
  if (rule.case_insensitive) args << "-i";
  // With -e the pattern is taken as such even if it begins with a dash.
  args << "-e" << rule.pattern;
  p.start("pcre2grep", args);
  p.write(line.toUtf8() + "\n");
  // pcre2grep reads standard input to its end, so without this it would keep waiting and the wait
  // below would run into its timeout.
  p.closeWriteChannel();
  p.waitForFinished();
  QStringList out = QString::fromUtf8(p.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
  return out;
}

// Counterpart of Pcre2Matches: same case option and whole matches only, as -o prints them, so the
// two lists can be compared directly.
QStringList QtMatches(const SessionLog::RedactionRule &rule, const QString &line) {
  QRegularExpression re(rule.pattern, rule.case_insensitive ? QRegularExpression::CaseInsensitiveOption
                                                            : QRegularExpression::NoPatternOption);
  QStringList out;
  for (auto it = re.globalMatch(line); it.hasNext();) out << it.next().captured(0);
  return out;
}

TEST(SessionLogRedaction, RulesMatchPcre2AndGiveTheExpectedText) {
  // A tool that cannot be started gives a negative code, so the test stops here with a clear
  // message and not with a mismatch for each rule.
  ASSERT_EQ(QProcess::execute("pcre2grep", {"--version"}), 0) << "pcre2grep (pcre2-utils) is needed";
  const struct {
    const char *in, *out;
  } cases[] = {
      {"from 192.168.1.20 ok", "from <redacted-ipv4> ok"},
      {"Console ID: ABC-123, next", "Console ID: <redacted>, next"},
      {"console id :  x9;y", "console id :  <redacted>;y"},
      {"DUID:abc def", "DUID:<redacted> def"},
      {"account_id=12345;rest", "account_id=<redacted>;rest"},
      {"Account = bob", "Account = <redacted>"},
      {"duid=77aa ok", "duid=<redacted> ok"},
      {"Session ID = q1, more", "Session ID = <redacted>, more"},
      {"session id 0123456789abcdef", "session id <redacted>"},
      {"id 123e4567-e89b-42d3-a456-426614174000 x", "id <redacted-uuid> x"},
      {"id 017f22e2-79b0-7cc3-98c4-dc0c0c07398f x", "id 017f22e2-79b0-7cc3-98c4-dc0c0c07398f x"},
      {"hex 0123456789abcde end", "hex 0123456789abcde end"},
      {"hex 0123456789abcdef end", "hex <redacted-hex> end"},
      {"version 1.2.3.4", "version <redacted-ipv4>"},
      {"Vantro 0.6.17", "Vantro 0.6.17"},
      {"at 10:20:30:40 now", "at <redacted-ipv6> now"},
      {"full 2001:0db8:0000:0000:0000:ff00:0042:8329", "full <redacted-ipv6>"},
      {"loop ::1 here", "loop <redacted-ipv6> here"},
      {"link fe80::1 up", "link <redacted-ipv6> up"},
      {"link [fe80::1] up", "link <redacted-ipv6> up"},
      {"net 2001:db8::1 up", "net <redacted-ipv6> up"},
      {"peer [fe80::1]:9295", "peer <redacted-ipv6>]:9295"},
      {"at 10:00 std::string", "at 10:00 std::string"},
  };
  const QList<SessionLog::RedactionRule> rules = SessionLog::RedactionRules();
  // A rule added or removed must change this number, a reminder to extend the cases too.
  ASSERT_EQ(rules.size(), 10);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.in);
    QString text = QString::fromLatin1(c.in);
    // Rules run in list order, each on the text the previous ones left, so the engines are
    // compared on the intermediate text before it is replaced. The outcome depends on how rules
    // combine: "session id 0123456789abcdef" must end as <redacted>, although the same 16 digits
    // after "hex" become <redacted-hex>.
    for (const auto &rule : rules) {
      EXPECT_EQ(QtMatches(rule, text), Pcre2Matches(rule, text)) << rule.pattern.toStdString();
      text.replace(QRegularExpression(rule.pattern, rule.case_insensitive ? QRegularExpression::CaseInsensitiveOption
                                                                          : QRegularExpression::NoPatternOption),
                   rule.replacement);
    }
    EXPECT_EQ(text, c.out);
    // The single call must agree with the rules applied by hand above, so RedactionRules describes
    // what Redact does.
    EXPECT_EQ(SessionLog::Redact(QString::fromLatin1(c.in)), QString::fromLatin1(c.out));
  }
}

class SessionLogTest : public SettingsTest {
 protected:
  QString LogPath() const { return Root() + "/session.log"; }
  // Splitting "a\nb\n" gives a, b and an empty piece; only that last piece is dropped, so blank
  // lines inside the log still count. A missing file gives an empty list.
  QStringList FileLines() const {
    QStringList l = QString::fromUtf8(ReadAll(LogPath())).split('\n');
    if (!l.isEmpty() && l.last().isEmpty()) l.removeLast();
    return l;
  }
};

TEST_F(SessionLogTest, LinesCarryTimeAndLevelAndRedactionFollowsTheFlag) {
  {
    // The braces end the log's life before the file is read. Mask 31 includes the verbose bit, 8,
    // which the 23 used below lacks.
    SessionLog log(nullptr, 31, LogPath(), true);
    vexlin_log(log.GetVexlinLog(), VEXLIN_LOG_INFO, "text from %s", "192.168.1.20");
    vexlin_log(log.GetVexlinLog(), VEXLIN_LOG_ERROR, "%s", "");
    // A null message must still give a line, with its level and empty text.
    LogCb(VEXLIN_LOG_WARNING, nullptr, &log);
  }
  QStringList lines = FileLines();
  // Two opening lines from the constructor plus the three logged here.
  ASSERT_EQ(lines.size(), 5);
  EXPECT_TRUE(lines[0].endsWith("[I] Logging to file " + LogPath()));
  EXPECT_TRUE(lines[1].endsWith("[I] Vantro Version 0.6.17"));
  // The backreference requires the milliseconds twice, as in 14:03:07:123123.
  const QRegularExpression format(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d:(\d{3})\1\] \[I\] text from <redacted-ipv4>$)");
  EXPECT_TRUE(format.match(lines[2]).hasMatch()) << lines[2].toStdString();
  EXPECT_TRUE(lines[3].endsWith("] [E] "));
  EXPECT_TRUE(lines[4].endsWith("] [W] "));
  // Lets the second half count its own lines, whether or not a new log would append to an existing
  // file.
  QFile::remove(LogPath());
  {
    SessionLog log(nullptr, 23, LogPath(), false);
    vexlin_log(log.GetVexlinLog(), VEXLIN_LOG_INFO, "raw 192.168.1.20 session id 0123456789abcdef");
    vexlin_log(log.GetVexlinLog(), VEXLIN_LOG_VERBOSE, "not in mask 23");
  }
  lines = FileLines();
  ASSERT_EQ(lines.size(), 3);
  EXPECT_TRUE(lines[2].endsWith("[I] raw 192.168.1.20 session id 0123456789abcdef"));
}

TEST_F(SessionLogTest, BadAndHugeMessagesAreWrittenWhole) {
  const QByteArray huge(100 * 1024, 'z');
  // Outlives the log below and keeps the 100 KiB line off the test's own output.
  StdoutCapture quiet(Root() + "/stdout.txt");
  {
    SessionLog log(nullptr, 31, LogPath(), true);
    vexlin_log(log.GetVexlinLog(), VEXLIN_LOG_INFO, "bad \xff\xfe utf8");
    vexlin_log(log.GetVexlinLog(), VEXLIN_LOG_INFO, "%s", huge.constData());
  }
  const QStringList lines = FileLines();
  ASSERT_EQ(lines.size(), 4);
  // Neither byte can occur in UTF-8, and each becomes its own replacement character, while the
  // text around them is kept.
  EXPECT_TRUE(lines[2].endsWith(QString("bad ") + QChar(0xFFFD) + QChar(0xFFFD) + " utf8"));
  EXPECT_TRUE(lines[3].endsWith(QString::fromLatin1(huge)));
}

TEST_F(SessionLogTest, LinesFromEightThreadsAreNeverInterleaved) {
  StdoutCapture quiet(Root() + "/stdout.txt");
  {
    SessionLog log(nullptr, 31, LogPath(), true);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++)
      threads.emplace_back([&log, t] {
        // The letter encodes the thread, t3 writing 300 times 'j', so text from another thread
        // inside a line can be recognised.
        const std::string body(300, static_cast<char>('g' + t));
        for (int i = 0; i < 200; i++) vexlin_log(log.GetVexlinLog(), VEXLIN_LOG_INFO, "t%d %s", t, body.c_str());
      });
    // The threads use the log by reference, so they must finish before the scope destroys it.
    for (auto &th : threads) th.join();
  }
  const QStringList lines = FileLines();
  ASSERT_EQ(lines.size(), 2 + 8 * 200);
  // One letter plus 299 repeats of it makes the full 300; a cut or mixed line cannot match.
  const QRegularExpression whole(R"(^\[[^\]]+\] \[I\] t([0-7]) ([g-n])\2{299}$)");
  for (int i = 2; i < lines.size(); i++) {
    const auto m = whole.match(lines[i]);
    ASSERT_TRUE(m.hasMatch()) << lines[i].left(80).toStdString();
    EXPECT_EQ(m.captured(1).toInt(), m.captured(2)[0].unicode() - 'g');
  }
}

TEST_F(SessionLogTest, AfterShutdownOnlyStandardOutputReceivesLines) {
  StdoutCapture out(Root() + "/stdout.txt");
  SessionLog log(nullptr, 31, LogPath(), true);
  log.PrepareShutdown();
  vexlin_log(log.GetVexlinLog(), VEXLIN_LOG_INFO, "late line from 10.0.0.1");
  // Stopped before the checks, so that their failure messages reach the real output.
  const QString printed = out.Stop();
  // The log object is still alive here: its two opening lines are already readable in the file,
  // and the late one was not added.
  EXPECT_EQ(FileLines().size(), 2);
  EXPECT_TRUE(printed.contains("late line from <redacted-ipv4>"));
}

// At verbose (the level mask's verbose bit), as a developer reads the session's steps.
TEST_F(SessionLogTest, EmptyFileNameLogsToStandardOutputOnly) {
  StdoutCapture out(Root() + "/stdout.txt");
  { SessionLog log(nullptr, 31, QString(), true); }
  const QStringList printed = out.Stop().split('\n', Qt::SkipEmptyParts);
  ASSERT_EQ(printed.size(), 2);
  // Exact comparison: terminal lines carry the level but no time, unlike those in the file.
  EXPECT_EQ(printed[0], "[I] Logging to file disabled");
  EXPECT_EQ(printed[1], "[I] Vantro Version 0.6.17");
}

TEST_F(SessionLogTest, LogFolderAndRotation) {
  const QString dir = Data() + "/Marlesk Games/Vantro/log";
  EXPECT_EQ(GetLogBaseDir(), dir);
  // No file has been written yet, so asking for the folder must have created it.
  EXPECT_TRUE(QDir(dir).exists());
  // Three days back makes these names older than the one created now.
  const QDateTime t0 = QDateTime::currentDateTime().addDays(-3);
  auto name = [&](int minutes) {
    return "vantro_session_" + t0.addSecs(minutes * 60).toString("yyyy-MM-dd_HH-mm-ss-zzzzzz") + ".log";
  };
  for (int i = 0; i < 7; i++) WriteAll(dir + "/" + name(i), "x");
  const QString next = CreateLogFilename();
  EXPECT_TRUE(next.startsWith(dir + "/vantro_session_"));
  QStringList left = QDir(dir).entryList(QDir::Files);
  // Seven logs shrink to five, and the two oldest by the time in their names must be gone.
  EXPECT_EQ(left.size(), 5);
  EXPECT_FALSE(left.contains(name(0)));
  EXPECT_FALSE(left.contains(name(1)));
  for (const QString &f : left) QFile::remove(dir + "/" + f);
  for (int i = 0; i < 3; i++) WriteAll(dir + "/" + name(i), "x");
  for (const char *odd : {"vantro_session_.log", "vantro_session_notatime.log", "vantro_session_2026-13-40_99-99-99-000000.log",
                          "vantro_session_x.log"})
    WriteAll(dir + "/" + odd, "x");
  CreateLogFilename();
  // Three valid logs and four odd names all stay, although seven files were cut to five above: a
  // name without a valid time neither counts towards the limit nor is deleted.
  EXPECT_EQ(QDir(dir).entryList(QDir::Files).size(), 7);
}

TEST_F(SessionLogTest, UnwritableDataFolderGivesConsoleLoggingOnly) {
  // A regular file where a folder is needed makes creation fail even for root, which permission
  // bits would not.
  WriteAll(Root() + "/blocker", "x");
  qputenv("XDG_DATA_HOME", (Root() + "/blocker/data").toUtf8());
  EXPECT_EQ(GetLogBaseDir(), "");
  EXPECT_EQ(CreateLogFilename(), "");
  // The environment belongs to the whole process, so the folder is put back for the tests that
  // follow.
  qputenv("XDG_DATA_HOME", Data().toUtf8());
}

}  // namespace

// At the default level the terminal shows the core's problems and the program's own lines (whose
// categories already chose them), not the core's steps; the file keeps every line.
TEST_F(SessionLogTest, TheDefaultLevelPrintsProblemsAndTheProgramsLinesOnly) {
  StdoutCapture out(Root() + "/stdout.txt");
  {
    SessionLog log(nullptr, 23, LogPath(), true);
    vexlin_log(log.GetVexlinLog(), VEXLIN_LOG_INFO, "Senkusha sending Ping 0");
    vexlin_log(log.GetVexlinLog(), VEXLIN_LOG_WARNING, "Detected missing frame");
    vexlin_log(log.GetVexlinLog(), VEXLIN_LOG_ERROR, "received nothing from the console");
    // Same level as the first line, yet this one must reach the terminal: the route decides, not
    // the level.
    LogProgramLine(log.GetVexlinLog(), VEXLIN_LOG_INFO, "Stream started: H.264 640x360");
  }
  // Without the terminal's colours.
  const QStringList printed =
      out.Stop().remove(QRegularExpression("\033\\[[0-9;]*m")).split('\n', Qt::SkipEmptyParts);
  // The whole list is compared, so the log's two opening [I] lines must be missing from the
  // terminal as well.
  EXPECT_EQ(printed, (QStringList{"[W] Detected missing frame", "[E] received nothing from the console",
                                  "[I] Stream started: H.264 640x360"}));
  const QStringList file = FileLines();
  // The file holds those two opening lines and the four logged here.
  ASSERT_EQ(file.size(), 6);
  EXPECT_TRUE(file[2].endsWith("[I] Senkusha sending Ping 0"));
  EXPECT_TRUE(file[5].endsWith("[I] Stream started: H.264 640x360"));
}
