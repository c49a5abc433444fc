// Shared fixture of the settings tests: private XDG folders per test, the application names the
// program sets, the store files on disk, a fresh probe process that reads them back, and
// captured Qt warnings.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QStringList>

#include <mutex>

#include "tunnel/user_dirs.h"

// Readable failure output for Qt texts.
inline void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }
inline void PrintTo(const QStringList &l, std::ostream *os) { *os << '[' << l.join(", ").toStdString() << ']'; }

namespace vtest {

// One application object for the whole binary (offscreen, so the facade's dialogs can open).
inline void EnsureApp() {
  if (QCoreApplication::instance()) return;
  qputenv("QT_QPA_PLATFORM", "offscreen");
  static int argc = 1;
  static char name[] = "gui_settings_tests";
  static char *argv[] = {name, nullptr};
  new QApplication(argc, argv);
  QCoreApplication::setOrganizationName("Marlesk Games");
  QCoreApplication::setApplicationName("Vantro");
}

// Qt warnings of the calling test, collected while the object lives.
class WarningLog {
 public:
  WarningLog() {
    std::lock_guard<std::mutex> lock(mutex());
    lines().clear();
    previous() = qInstallMessageHandler(&WarningLog::Handler);
  }
  ~WarningLog() { qInstallMessageHandler(previous()); }
  QStringList Lines() const {
    std::lock_guard<std::mutex> lock(mutex());
    return lines();
  }
  bool Contains(const QString &text) const {
    for (const QString &l : Lines())
      if (l.contains(text)) return true;
    return false;
  }

 private:
  static void Handler(QtMsgType type, const QMessageLogContext &, const QString &msg) {
    std::lock_guard<std::mutex> lock(mutex());
    if (type == QtWarningMsg || type == QtCriticalMsg) lines().append(msg);
  }
  static std::mutex &mutex() {
    static std::mutex m;
    return m;
  }
  static QStringList &lines() {
    static QStringList l;
    return l;
  }
  static QtMessageHandler &previous() {
    static QtMessageHandler h = nullptr;
    return h;
  }
};

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EnsureApp();
    ASSERT_TRUE(dirs.ok());
    QDir().mkpath(Config());
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, Config());
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, Config());
  }

  QString Config() const { return QString::fromStdString(dirs.config()); }
  QString Data() const { return QString::fromStdString(dirs.data()); }
  QString Root() const { return QString::fromStdString(dirs.root()); }
  // The file of a store by its application name ("Vantro", "Vantro-Work", "pl_render_params").
  QString StoreFile(const QString &app) const { return Config() + "/Marlesk Games/" + app + ".conf"; }
  QByteArray ReadAll(const QString &path) const {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }
  void WriteAll(const QString &path, const QByteArray &bytes) const {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
  }
  // Every file below the temporary root with its content.
  QMap<QString, QByteArray> Snapshot() const {
    QMap<QString, QByteArray> files;
    QDirIterator it(Root(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
      const QString p = it.next();
      files.insert(p, ReadAll(p));
    }
    return files;
  }

  // Runs the probe with the test's folders; its output lines.
  QStringList Probe(const QStringList &args, int *exit_code = nullptr) const {
    QProcess p;
    p.setProgram(VANTRO_SETTINGS_PROBE);
    p.setArguments(args);
    p.setProcessEnvironment(Env());
    p.start();
    p.waitForFinished(30000);
    if (exit_code) *exit_code = p.exitCode();
    const QString out = QString::fromUtf8(p.readAllStandardOutput());
    QStringList lines = out.split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
    // The core's log lines ("[I] ...") are not results.
    QStringList results;
    for (const QString &l : lines)
      if (!l.startsWith("[")) results << l;
    return results;
  }
  QProcessEnvironment Env() const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_CONFIG_HOME", Config());
    env.insert("XDG_DATA_HOME", Data());
    env.insert("XDG_CACHE_HOME", QString::fromStdString(dirs.cache()));
    return env;
  }

  UserDirs dirs;
};

}  // namespace vtest
