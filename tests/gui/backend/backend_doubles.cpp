/*
 * Gives the backend tests a message handler that keeps what it receives and settings that start
 * from an unused profile. TestSettings takes its name from next_profile(), and the hosts a test
 * adds go through the calls of the real Settings.
 */
#include "backend_doubles.h"

#include <QDir>
#include <QStandardPaths>

#include <cstring>

#include "settings.h"

namespace backendtest {

PreviousHandler &previous_handler() {
  static PreviousHandler handler;
  return handler;
}

void install_previous_handler() {
  qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &msg) {
    auto &h = previous_handler();
    std::lock_guard<std::mutex> lock(h.m);
    h.messages.emplace_back(type, msg);
  });
}

QString next_profile() {
  // The counter lives as long as the process: the first call gives "test1", the next "test2", so
  // no name comes twice in a run.
  static int n = 0;
  return QStringLiteral("test%1").arg(++n);
}

void clear_config() {
  QDir dir(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation));
  if (dir.exists()) dir.removeRecursively();
  dir.mkpath(".");
}

TestSettings::TestSettings() : owned(std::make_unique<Settings>(next_profile())), settings(*owned) {}
// Defined here because destroying the unique_ptr needs the full Settings class, which the header
// only declares.
TestSettings::~TestSettings() = default;

void TestSettings::add_registered(const std::array<uint8_t, 6> &mac, const QString &nickname, int target) {
  vexlin_registered_host_t h;
  memset(&h, 0, sizeof(h));
  h.target = static_cast<VexlinTarget>(target);
  memcpy(h.server_mac, mac.data(), 6);
  memcpy(h.rp_regist_key, "0123abcd", 8);
  const QByteArray name = nickname.toUtf8();
  // The record is zeroed and one byte of the field is left out of the copy, so a terminator
  // remains; a longer nickname is cut by bytes, not by characters.
  memcpy(h.server_nickname, name.constData(), std::min<size_t>(name.size(), sizeof(h.server_nickname) - 1));
  settings.AddRegisteredHost(RegisteredHost(h));
}

void TestSettings::set_auto_connect(const std::array<uint8_t, 6> &mac, const QString &nickname) {
  add_registered(mac, nickname, VEXLIN_TARGET_GEN5_1);
  settings.SetAutoConnectHost(QByteArray(reinterpret_cast<const char *>(mac.data()), 6));
}

void TestSettings::add_manual_host(const QString &address) {
  settings.SetManualHost(ManualHost(-1, address, false, HostMAC()));
}

}  // namespace backendtest
