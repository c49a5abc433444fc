// The per-PC quality cap; see productdevicequalitycap.h.
#include "productdevicequalitycap.h"

#include <QDateTime>

#include <atomic>

namespace {

std::atomic<qint64 (*)()> g_clock{nullptr};

int ReadInt(QSettings &s, const QString &key, int fallback) {
  bool ok = false;
  const int v = s.value(key, fallback).toInt(&ok);
  return ok ? v : 0;
}

qint64 ReadInt64(QSettings &s, const QString &key, qint64 fallback) {
  bool ok = false;
  const qint64 v = s.value(key, fallback).toLongLong(&ok);
  return ok ? v : 0;
}

}  // namespace

int ProductLadderIndex(int height) {
  if (height > 899) return 0;
  if (height < 630) return 2;
  return 1;
}

QString productCapPrefix(const QString &fingerprint) {
  return QStringLiteral("product/quality_v2/") + fingerprint + QLatin1Char('/');
}

ProductDeviceQualityCap loadProductDeviceQualityCap(QSettings &settings, const QString &fingerprint, qint64 now_ms) {
  const QString prefix = productCapPrefix(fingerprint);
  const ProductDeviceQualityCap fallback{720, 30, fingerprint, now_ms, 0};
  const QString stored = settings.value(prefix + QStringLiteral("fingerprint")).toString();
  if (stored.isEmpty() || stored != fingerprint) return fallback;
  int height = ReadInt(settings, prefix + QStringLiteral("height"), 0);
  const int fps = ReadInt(settings, prefix + QStringLiteral("fps"), 0);
  if (fps != 30 && fps != 60) return fallback;
  if (height == 360) height = 540;
  if (height != 540 && height != 720 && height != 1080) return fallback;
  ProductDeviceQualityCap cap{height, 30, stored, ReadInt64(settings, prefix + QStringLiteral("updated_ms"), 0),
                              std::max(0, ReadInt(settings, prefix + QStringLiteral("stable_sessions"), 0))};
  if (height == 1080) {
    const int last_stable = ReadInt(settings, prefix + QStringLiteral("last_stable_v2"), -1);
    const qint64 confirmed = ReadInt64(settings, prefix + QStringLiteral("confirmed_ms"), 0);
    if (last_stable != 0 || confirmed <= 0) {
      cap.height = 720;
      cap.stable_sessions = 0;
    }
  }
  return cap;
}

void saveProductDeviceQualityCap(QSettings &settings, const ProductDeviceQualityCap &cap) {
  const QString prefix = productCapPrefix(cap.fingerprint);
  settings.setValue(prefix + QStringLiteral("height"), cap.height);
  settings.setValue(prefix + QStringLiteral("fps"), cap.fps);
  settings.setValue(prefix + QStringLiteral("fingerprint"), cap.fingerprint);
  settings.setValue(prefix + QStringLiteral("updated_ms"), cap.updated_ms);
  settings.setValue(prefix + QStringLiteral("stable_sessions"), cap.stable_sessions);
  settings.sync();
}

qint64 ProductQualityNowMs() {
  qint64 (*clock)() = g_clock.load();
  return clock ? clock() : QDateTime::currentMSecsSinceEpoch();
}

void SetProductQualityClock(qint64 (*clock)()) { g_clock.store(clock); }
