// Helpers the window suite's tests share: the application object the Qt classes need, and the
// children that report as "key=value" lines.
#pragma once

#include <QCoreApplication>
#include <QMap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

// One QCoreApplication for the whole test process, made on first use.
inline QCoreApplication *testApplication() {
  static int argc = 1;
  static char name[] = "gui_window_tests";
  static char *argv[] = {name, nullptr};
  static QCoreApplication *app =
      QCoreApplication::instance() ? QCoreApplication::instance() : new QCoreApplication(argc, argv);
  return app;
}

// The "key=value" lines of a child's output; other lines are left out.
inline QMap<QString, QString> keyValues(const QString &output) {
  static const QRegularExpression line(QStringLiteral("^([A-Za-z0-9_/]+)=(.*)$"), QRegularExpression::MultilineOption);
  QMap<QString, QString> values;
  for (auto it = line.globalMatch(output); it.hasNext();) {
    const auto match = it.next();
    values.insert(match.captured(1), match.captured(2));
  }
  return values;
}

// The environment of a child that keeps its per-user files (home, settings, data) in dir, with no
// session bus and no desktop name.
inline QProcessEnvironment childEnvironment(const QTemporaryDir &dir) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("HOME", dir.path());
  env.insert("XDG_CONFIG_HOME", dir.filePath("config"));
  env.insert("XDG_DATA_HOME", dir.filePath("data"));
  env.insert("XDG_RUNTIME_DIR", dir.path());
  env.insert("DBUS_SESSION_BUS_ADDRESS", "disabled:");
  env.remove("XDG_CURRENT_DESKTOP");
  return env;
}

// Runs program to its end (at most two minutes) and returns its standard output and error.
inline QString runToEnd(const QString &program, const QStringList &args, const QProcessEnvironment &env,
                        int *exitCode = nullptr, QProcess::ExitStatus *status = nullptr) {
  QProcess child;
  child.setProcessEnvironment(env);
  child.setProcessChannelMode(QProcess::MergedChannels);
  child.start(program, args);
  if (!child.waitForFinished(120000)) {
    child.kill();
    child.waitForFinished();
    ADD_FAILURE() << program.toStdString() << " did not finish";
  }
  if (exitCode) *exitCode = child.exitCode();
  if (status) *status = child.exitStatus();
  return QString::fromUtf8(child.readAll());
}
