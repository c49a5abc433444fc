// What the stream-session tests share: one Qt application on the test's main thread (the GUI
// thread), the tunnel library brought up in-process over a wire to a console stack of the
// test's own (so VantroLinuxActiveHandle is real), and a connect info for that console with a
// log file in a temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "console_device.h"
#include "exports.h"
#include "streamsessionconnectinfo.h"
#include "user_dirs.h"
#include "vantro_transport.h"

namespace streamtest {

inline void EnsureApp() {
  static int argc = 1;
  static char name[] = "gui_streaming_tests";
  static char *argv[] = {name, nullptr};
  if (QCoreApplication::instance()) return;
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  new QGuiApplication(argc, argv);
}

// Runs the GUI thread's events until `done` holds, at most `ms` real milliseconds.
inline bool PumpUntil(const std::function<bool()> &done, int ms = 3000) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QThread::msleep(1);
  }
  return true;
}

inline void Pump(int ms) {
  PumpUntil([] { return false; }, ms);
}

// The per-user stores in `dir` for the object's life: XDG_CONFIG_HOME and XDG_DATA_HOME, and
// QSettings' own user path (Qt computes it once per process), with the program's names.
class ConfigHome {
 public:
  explicit ConfigHome(const QString &dir)
      : old_config_(qgetenv("XDG_CONFIG_HOME")), old_data_(qgetenv("XDG_DATA_HOME")) {
    const QString config = dir + QStringLiteral("/config");
    qputenv("XDG_CONFIG_HOME", config.toLocal8Bit());
    qputenv("XDG_DATA_HOME", (dir + QStringLiteral("/data")).toLocal8Bit());
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, config);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, config);
    QCoreApplication::setOrganizationName(QStringLiteral("Marlesk Games"));
    QCoreApplication::setApplicationName(QStringLiteral("Vantro"));
  }
  ~ConfigHome() {
    qputenv("XDG_CONFIG_HOME", old_config_);
    qputenv("XDG_DATA_HOME", old_data_);
  }

 private:
  QByteArray old_config_, old_data_;
};

inline QString ReadFile(const QString &path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return QString();
  return QString::fromLocal8Bit(f.readAll());
}

// The tunnel up in-process (its console echoes TCP 9295 and UDP 9296, so a started session
// quits at once on the echoed session request); the handle is 0 when the build signs with a key of its own.
// Without `connect` only the console side is wired: the client under test connects itself
// with an authorization signed by key().
class Tunnel {
 public:
  explicit Tunnel(bool connect = true) {
    if (vtest::TestKeyPath().empty()) return;
    key_ = vtest::LoadTestSigningKey();
    if (!key_) return;
    transport::cmd::manager().UseDevice(vtest::ConsoleDevices(side_.get()));
    if (!connect) return;
    char *reply = VantroLinuxRequest("{\"command\":\"prepare-key\"}");
    const std::string client = vtest::PublicKeyOf(reply ? reply : "");
    VantroLinuxFree(reply);
    const std::string req = vtest::SignedRequest(key_.get(), "connect", vtest::DocFor(client));
    reply = VantroLinuxRequest(req.c_str());
    reply_ = reply ? reply : "";
    VantroLinuxFree(reply);
    handle_ = VantroLinuxActiveHandle();
  }
  ~Tunnel() {
    VantroLinuxShutdown();
    transport::cmd::manager().UseDevice({});
    // A flow whose dial was still running at the shutdown holds the last reference to its
    // tunnel, whose device then goes on that flow's thread and reports to side_: wait for it.
    for (int i = 0; i < 2000 && DevicesAlive() > 0; ++i) QThread::msleep(5);
    if (DevicesAlive() > 0) {
      // Left for the late device to report to; the leak check then fails the test.
      std::fprintf(stderr, "a tunnel device outlived its test by 10 s\n");
      (void)side_.release();
    }
  }
  uint64_t handle() const { return handle_; }
  EVP_PKEY *key() const { return key_.get(); }
  const std::string &reply() const { return reply_; }
  // From now on nothing the client sends reaches the console.
  void DropOutbound() {
    std::lock_guard<std::mutex> lock(side_->mu);
    if (side_->outbound) side_->outbound->drop = true;
  }

 private:
  int DevicesAlive() {
    std::lock_guard<std::mutex> lock(side_->mu);
    return side_->devices_alive;
  }

  vtest::UserDirs dirs_;
  std::unique_ptr<vtest::ConsoleSide> side_ = std::make_unique<vtest::ConsoleSide>();
  vtest::Pkey key_;
  uint64_t handle_ = 0;
  std::string reply_;
};

#define STREAMTEST_REQUIRE_TUNNEL(tunnel) \
  do {                                    \
    if (vtest::TestKeyPath().empty()) GTEST_SKIP() << "this build verifies with a key of its own"; \
    ASSERT_NE((tunnel).handle(), 0u) << "the in-process tunnel did not come up: " << (tunnel).reply();                   \
  } while (0)

// A Gen5 stream to the test console at 720p30 and 10000 kbit/s, software decoding, logging
// everything to a file in `dir`.
inline StreamSessionConnectInfo MakeInfo(const QTemporaryDir &dir, const QString &name = QStringLiteral("session.log")) {
  StreamSessionConnectInfo info;
  info.target = VEXLIN_TARGET_GEN5_1;
  info.host = QString::fromLatin1(vtest::kConsoleAddr);
  info.regist_key = QByteArray("bdfa5669", 8) + QByteArray(8, '\0');
  info.morning = QByteArray(16, '\0');
  for (int i = 0; i < 16; ++i) info.morning[i] = static_cast<char>(0x30 + i);
  info.video_profile = {1280, 720, 30, 10000, VEXLIN_CODEC_H264};
  info.hw_decoder = QString();
  info.log_level_mask = VEXLIN_LOG_ALL;
  info.log_sanitize = false;
  info.log_file = dir.filePath(name);
  return info;
}

}  // namespace streamtest
