// The console records that a settings profile keeps: the MAC that keys them, registered
// consoles with their pairing secrets, hand-entered addresses, hidden consoles, and the consoles
// of the user's account (memory only). Plain value types; the GUI thread loads and saves them.
#pragma once

#include <QByteArray>
#include <QMap>
#include <QMetaType>
#include <QString>

#include <array>
#include <cstdint>

#include <vexlin/regist.h>
#include <vexlin/rpversion.h>

class QSettings;

class HostMAC {
 public:
  HostMAC() : mac{} {}
  explicit HostMAC(const uint8_t bytes[6]) { std::copy(bytes, bytes + 6, mac.begin()); }
  // Six bytes or the zero MAC for any other length.
  static HostMAC FromBytes(const QByteArray &bytes);

  const uint8_t *GetMAC() const { return mac.data(); }
  QByteArray GetBytes() const { return QByteArray(reinterpret_cast<const char *>(mac.data()), 6); }
  bool IsNull() const;
  // Twelve lower-case hexadecimal digits, no separators.
  QString ToString() const;
  // The six bytes read as one big-endian 48-bit number.
  uint64_t GetValue() const;

  bool operator<(const HostMAC &o) const { return mac < o.mac; }
  bool operator==(const HostMAC &o) const { return mac == o.mac; }
  bool operator!=(const HostMAC &o) const { return mac != o.mac; }

 private:
  std::array<uint8_t, 6> mac;
};
Q_DECLARE_METATYPE(HostMAC)

class RegisteredHost {
 public:
  static constexpr int kKeySize = 16;

  RegisteredHost();
  RegisteredHost(const RegisteredHost &) = default;
  RegisteredHost &operator=(const RegisteredHost &) = default;
  explicit RegisteredHost(const vexlin_registered_host_t &host);

  int GetTarget() const { return target; }
  QString GetAPSSID() const { return ap_ssid; }
  QString GetAPBSSID() const { return ap_bssid; }
  QString GetAPKey() const { return ap_key; }
  QString GetAPName() const { return ap_name; }
  HostMAC GetServerMAC() const { return server_mac; }
  QString GetServerNickname() const { return server_nickname; }
  QByteArray GetRPRegistKey() const { return rp_regist_key; }
  uint32_t GetRPKeyType() const { return rp_key_type; }
  QByteArray GetRPKey() const { return rp_key; }
  QString GetConsolePin() const { return console_pin; }
  bool IsGen4() const { return !vexlin_target_is_gen5(static_cast<VexlinTarget>(target)); }

  // The PIN up to its first NUL character (through UTF-8 and back).
  void SetConsolePin(RegisteredHost &host, QString pin);

  // Writes one array entry into the store's current group; the four secrets only in sealed
  // form (an empty field with a warning when sealing fails).
  void SaveToSettings(QSettings *settings) const;
  static RegisteredHost LoadFromSettings(QSettings *settings);
  // For the field of an entry that holds a secret, the longest plain value it takes (what tells
  // a sealed value from a plain one); -1 for every other field.
  static int SecretPlainLimit(const QString &field);

 private:
  int target;
  QString ap_ssid;
  QString ap_bssid;
  QString ap_key;
  QString ap_name;
  HostMAC server_mac;
  QString server_nickname;
  QByteArray rp_regist_key;  // always kKeySize bytes
  uint32_t rp_key_type;
  QByteArray rp_key;  // always kKeySize bytes
  QString console_pin;
};
Q_DECLARE_METATYPE(RegisteredHost)

class ManualHost {
 public:
  ManualHost() : id(-1), registered(false) {}
  ManualHost(int id, const QString &host, bool registered, const HostMAC &registered_mac)
      : id(id), host(host), registered(registered), registered_mac(registered_mac) {}
  ManualHost(int id, const ManualHost &o) : ManualHost(o) { this->id = id; }

  int GetID() const { return id; }
  QString GetHost() const { return host; }
  bool GetRegistered() const { return registered; }
  HostMAC GetMAC() const { return registered_mac; }
  void SetHost(const QString &h) { host = h; }

  void SaveToSettings(QSettings *settings) const;
  static ManualHost LoadFromSettings(QSettings *settings);

 private:
  int id;
  QString host;
  bool registered;
  HostMAC registered_mac;
};
Q_DECLARE_METATYPE(ManualHost)

class HiddenHost {
 public:
  HiddenHost() = default;
  HiddenHost(const HostMAC &mac, const QString &nickname) : server_mac(mac), server_nickname(nickname) {}

  HostMAC GetMAC() const { return server_mac; }
  QString GetNickname() const { return server_nickname; }
  void SetNickname(const QString &n) { server_nickname = n; }

  void SaveToSettings(QSettings *settings) const;
  static HiddenHost LoadFromSettings(QSettings *settings);

 private:
  HostMAC server_mac;
  QString server_nickname;
};
Q_DECLARE_METATYPE(HiddenHost)

// The registered consoles as the account-console refresh reads them on a pool thread: a copy
// taken on the GUI thread.
struct RegisteredHostSnapshot {
  QMap<QString, RegisteredHost> by_nickname;
  qint64 gen4_count = 0;
};

// A console of the user's account; never stored.
class ConsoleNetHost {
 public:
  ConsoleNetHost() : gen5(false) {}
  ConsoleNetHost(const QString &duid, const QString &name, bool gen5) : duid(duid), name(name), gen5(gen5) {}

  QString GetDuid() const { return duid; }
  QString GetName() const { return name; }
  bool IsGen5() const { return gen5; }
  // The newest protocol of the console's generation.
  int GetTarget() const { return gen5 ? 1000100 : 1000; }

 private:
  QString duid;
  QString name;
  bool gen5;
};
Q_DECLARE_METATYPE(ConsoleNetHost)
