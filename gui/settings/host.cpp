// Record types of the console lists and their stored form (one settings array entry each).
#include "host.h"

#include "protectedvalue.h"
#include "settingslog.h"

#include <QSettings>

#include <cstring>

namespace {

// The longest plain text of the access-point key and PIN fields (the core's fields are 80 bytes).
constexpr int kMaxPlainText = 80;

QString FieldText(const char *field, size_t size) {
  return QString::fromUtf8(field, static_cast<qsizetype>(strnlen(field, size)));
}

QByteArray SizedBytes(const QByteArray &bytes, int size) {
  return bytes.size() == size ? bytes : QByteArray(size, '\0');
}

// Writes a secret in sealed form only; on failure the field is written empty.
void WriteSecret(QSettings *s, const QString &key, const QByteArray &plain) {
  QString sealed;
  if (!ProtectedValue::Seal(plain, &sealed))
    qCWarning(vexlinGui) << "Could not protect" << key << "of a registered console; stored empty";
  s->setValue(key, sealed);
}

}  // namespace

HostMAC HostMAC::FromBytes(const QByteArray &bytes) {
  if (bytes.size() != 6) return HostMAC();
  return HostMAC(reinterpret_cast<const uint8_t *>(bytes.constData()));
}

bool HostMAC::IsNull() const {
  for (uint8_t b : mac)
    if (b) return false;
  return true;
}

QString HostMAC::ToString() const { return QString::fromLatin1(GetBytes().toHex()); }

uint64_t HostMAC::GetValue() const {
  uint64_t v = 0;
  for (uint8_t b : mac) v = (v << 8) | b;
  return v;
}

RegisteredHost::RegisteredHost()
    : target(0), rp_regist_key(kKeySize, '\0'), rp_key_type(0), rp_key(kKeySize, '\0') {}

RegisteredHost::RegisteredHost(const vexlin_registered_host_t &h)
    : target(static_cast<int>(h.target)),
      ap_ssid(FieldText(h.ap_ssid, sizeof(h.ap_ssid))),
      ap_bssid(FieldText(h.ap_bssid, sizeof(h.ap_bssid))),
      ap_key(FieldText(h.ap_key, sizeof(h.ap_key))),
      ap_name(FieldText(h.ap_name, sizeof(h.ap_name))),
      server_mac(h.server_mac),
      server_nickname(FieldText(h.server_nickname, sizeof(h.server_nickname))),
      rp_regist_key(reinterpret_cast<const char *>(h.rp_regist_key), kKeySize),
      rp_key_type(h.rp_key_type),
      rp_key(reinterpret_cast<const char *>(h.rp_key), kKeySize),
      console_pin(QString::number(h.console_pin)) {}

void RegisteredHost::SetConsolePin(RegisteredHost &host, QString pin) {
  QByteArray utf8 = pin.toUtf8();
  const qsizetype nul = utf8.indexOf('\0');
  if (nul >= 0) utf8.truncate(nul);
  host.console_pin = QString::fromUtf8(utf8);
}

void RegisteredHost::SaveToSettings(QSettings *s) const {
  s->setValue("target", target);
  s->setValue("ap_ssid", ap_ssid);
  s->setValue("ap_bssid", ap_bssid);
  WriteSecret(s, "ap_key", ap_key.toUtf8());
  s->setValue("ap_name", ap_name);
  s->setValue("server_nickname", server_nickname);
  s->setValue("server_mac", server_mac.GetBytes());
  WriteSecret(s, "rp_regist_key", rp_regist_key);
  s->setValue("rp_key_type", rp_key_type);
  WriteSecret(s, "rp_key", rp_key);
  WriteSecret(s, "console_pin", console_pin.toUtf8());
}

int RegisteredHost::SecretPlainLimit(const QString &field) {
  if (field == QLatin1String("ap_key") || field == QLatin1String("console_pin")) return kMaxPlainText;
  if (field == QLatin1String("rp_regist_key") || field == QLatin1String("rp_key")) return kKeySize;
  return -1;
}

RegisteredHost RegisteredHost::LoadFromSettings(QSettings *s) {
  RegisteredHost h;
  h.target = s->value("target", 0).toInt();
  h.ap_ssid = s->value("ap_ssid").toString();
  h.ap_bssid = s->value("ap_bssid").toString();
  h.ap_key = QString::fromUtf8(ProtectedValue::Open(s->value("ap_key"), kMaxPlainText));
  h.ap_name = s->value("ap_name").toString();
  h.server_nickname = s->value("server_nickname").toString();
  h.server_mac = HostMAC::FromBytes(s->value("server_mac").toByteArray());
  h.rp_regist_key = SizedBytes(ProtectedValue::Open(s->value("rp_regist_key"), kKeySize), kKeySize);
  h.rp_key_type = s->value("rp_key_type").toUInt();
  h.rp_key = SizedBytes(ProtectedValue::Open(s->value("rp_key"), kKeySize), kKeySize);
  h.console_pin = QString::fromUtf8(ProtectedValue::Open(s->value("console_pin"), kMaxPlainText));
  return h;
}

void ManualHost::SaveToSettings(QSettings *s) const {
  s->setValue("id", id);
  s->setValue("host", host);
  s->setValue("registered", registered);
  s->setValue("registered_mac", registered_mac.GetBytes());
}

ManualHost ManualHost::LoadFromSettings(QSettings *s) {
  ManualHost h;
  h.id = s->value("id", -1).toInt();
  h.host = s->value("host").toString();
  h.registered = s->value("registered").toBool();
  h.registered_mac = HostMAC::FromBytes(s->value("registered_mac").toByteArray());
  return h;
}

void HiddenHost::SaveToSettings(QSettings *s) const {
  s->setValue("server_nickname", server_nickname);
  s->setValue("server_mac", server_mac.GetBytes());
}

HiddenHost HiddenHost::LoadFromSettings(QSettings *s) {
  HiddenHost h;
  h.server_nickname = s->value("server_nickname").toString();
  h.server_mac = HostMAC::FromBytes(s->value("server_mac").toByteArray());
  return h;
}
