// Migrations of stored settings, run by the Settings constructor on the GUI thread.
#include "settingsmigration.h"

#include "settingsarray.h"

#include <vexlin/log.h>

#include <QMap>
#include <QSettings>
#include <QVariant>

namespace {

// An unsigned decimal number of ASCII digits up to 4294967295; anything else is 0.
quint64 AsciiDecimal(const QString &text) {
  if (text.isEmpty()) return 0;
  quint64 v = 0;
  for (QChar c : text) {
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) return 0;
    v = v * 10 + static_cast<quint64>(c.unicode() - '0');
    if (v > 0xFFFFFFFFull) return 0;
  }
  return v;
}

QString HexId(quint64 v) { return QStringLiteral("0x%1").arg(v, 4, 16, QLatin1Char('0')); }

// "1118:2821" -> "0x045e:0x0b05"; a value with an "x" or without exactly two parts stays.
QString RewriteVidPid(const QString &value) {
  if (!value.contains(QLatin1Char(':')) || value.contains(QLatin1Char('x'))) return value;
  const QStringList parts = value.split(QLatin1Char(':'), Qt::KeepEmptyParts);
  if (parts.size() != 2) return value;
  return HexId(AsciiDecimal(parts[0])) + QLatin1Char(':') + HexId(AsciiDecimal(parts[1]));
}

}  // namespace

void MigrateSettings(QSettings *s) {
  const int version = s->value("version", 0).toInt();
  if (version <= 0 || version == kStoredSettingsVersion) return;
  if (version > kStoredSettingsVersion) {
    vexlin_log(nullptr, VEXLIN_LOG_ERROR, "Settings version %d is higher than application one (%d)", version,
               kStoredSettingsVersion);
    return;
  }
  vexlin_log(nullptr, VEXLIN_LOG_INFO, "Migrating settings to %d", kStoredSettingsVersion);

  QList<QMap<QString, QVariant>> hosts;
  for (int i : BeginReadArrayEntries(*s, "registered_hosts")) {
    s->setArrayIndex(i);
    QMap<QString, QVariant> entry;
    for (const QString &k : s->allKeys()) entry.insert(k, s->value(k));
    hosts.append(entry);
  }
  s->endArray();
  s->remove("registered_hosts");
  s->beginWriteArray("registered_hosts");
  for (int i = 0; i < hosts.size(); i++) {
    s->setArrayIndex(i);
    s->setValue("target", 1000);
    for (auto it = hosts[i].constBegin(); it != hosts[i].constEnd(); ++it) {
      if (it.key() == QLatin1String("gen4_nickname"))
        s->setValue("server_nickname", it.value());
      else if (it.key() == QLatin1String("gen4_mac"))
        s->setValue("server_mac", it.value());
      else
        s->setValue(it.key(), it.value());
    }
  }
  s->endArray();

  const QString decoder = s->value("settings/hw_decode_engine").toString();
  s->remove("settings/hw_decode_engine");
  if (decoder != QLatin1String("none")) s->setValue("settings/hw_decoder", decoder);
  s->sync();
}

void MigrateVideoProfile(QSettings *s) {
  static const char *const kMoves[][2] = {
      {"settings/resolution", "settings/resolution_local_gen5"},
      {"settings/fps", "settings/fps_local_gen5"},
      {"settings/codec", "settings/codec_local_gen5"},
      {"settings/bitrate", "settings/bitrate_local_gen5"},
  };
  bool changed = false;
  for (const auto &move : kMoves) {
    if (!s->contains(move[0])) continue;
    s->setValue(move[1], s->value(move[0]));
    s->remove(move[0]);
    changed = true;
  }
  if (changed) s->sync();
}

void MigrateControllerMappings(QSettings *s) {
  // Entries keep their indexes; the size written is the last one read plus 1.
  QMap<int, QMap<QString, QString>> entries;
  for (int i : BeginReadArrayEntries(*s, "controller_mappings")) {
    s->setArrayIndex(i);
    QMap<QString, QString> entry;
    for (const QString &k : s->allKeys()) entry.insert(k, s->value(k).toString());
    entries.insert(i, entry);
  }
  s->endArray();
  s->beginWriteArray("controller_mappings", entries.isEmpty() ? 0 : entries.lastKey() + 1);
  for (auto e = entries.constBegin(); e != entries.constEnd(); ++e) {
    s->setArrayIndex(e.key());
    for (auto it = e->constBegin(); it != e->constEnd(); ++it) {
      QString name = it.key();
      const QString &value = it.value();
      if (name == QLatin1String("guid")) {
        name = QStringLiteral("vidpid");
        s->remove("guid");
        if (s->value("vidpid").toString().isEmpty()) s->setValue("vidpid", value);
      }
      if (name == QLatin1String("vidpid")) {
        const QString rewritten = RewriteVidPid(value);
        if (rewritten != value) s->setValue("vidpid", rewritten);
      }
    }
  }
  s->endArray();
  s->sync();
}
