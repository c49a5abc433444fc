// Test helpers of the self-update suites: private XDG folders per test and small file tools.
#pragma once
#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>

#include <memory>

class QProcess;

namespace vtest {

// Points XDG_CACHE_HOME, XDG_DATA_HOME, XDG_CONFIG_HOME and HOME into a fresh temporary folder
// for the life of the object, and restores the previous values after.
class TempXdg {
 public:
  TempXdg();
  ~TempXdg();
  TempXdg(const TempXdg &) = delete;
  TempXdg &operator=(const TempXdg &) = delete;

  QString path() const { return dir_.path(); }
  QString cache() const { return dir_.path() + "/cache"; }
  QString data() const { return dir_.path() + "/data"; }

 private:
  QTemporaryDir dir_;
  QList<QPair<QByteArray, QByteArray>> saved_;
};

// Ends a process the test started when it goes out of scope: terminate, then kill.
class StopOnExit {
 public:
  explicit StopOnExit(QProcess &p) : p_(p) {}
  ~StopOnExit();
  StopOnExit(const StopOnExit &) = delete;
  StopOnExit &operator=(const StopOnExit &) = delete;

 private:
  QProcess &p_;
};

// An X server of the test's own (Xvfb, 1024x768) on the first free display from :90, up once
// its socket exists; stopped with the object.
class PrivateDisplay {
 public:
  PrivateDisplay();
  ~PrivateDisplay();
  PrivateDisplay(const PrivateDisplay &) = delete;
  PrivateDisplay &operator=(const PrivateDisplay &) = delete;

  bool ready() const { return ready_; }
  QString name() const { return name_; }

 private:
  std::unique_ptr<QProcess> xvfb_;
  QString name_;
  bool ready_ = false;
};

bool WriteFile(const QString &path, const QByteArray &bytes);
QByteArray ReadFile(const QString &path);
QByteArray Sha256Hex(const QByteArray &bytes);
// Runs a program to its end; its exit code, or -1 when it did not run.
int Run(const QString &program, const QStringList &args, QByteArray *out = nullptr);

// A program of the update road run to its end in an environment of the test's.
struct ProgramRun {
  int code = -1;  // the exit code; -1 when it did not end normally in time (then it is killed)
  QByteArray out, err;
};
ProgramRun RunProgram(const QProcessEnvironment &env, const QString &program, const QStringList &args,
                      const QString &workingDirectory, int timeoutMs);

// The cache root as the client leaves it: envelope as the accepted catalog with its own high
// water (its sequence and digest), and an artifact's file under its digest.
void StoreAcceptedCatalog(const QString &root, const QByteArray &envelope);
void StoreCachedArtifact(const QString &root, const QJsonObject &artifact, const QByteArray &content);

}  // namespace vtest
