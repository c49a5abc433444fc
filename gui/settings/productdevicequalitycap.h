// The per-PC quality cap: which step of the quality ladder this PC has proven to sustain for
// service streams, stored per PC fingerprint in the app store. Any thread with its own QSettings.
#pragma once

#include <QSettings>
#include <QString>

#include <array>

struct ProductQualityStep {
  int height;
  int fps;
};

// The quality ladder: 1080, 720 and 540 lines, each at 30 frames per second.
inline constexpr std::array<ProductQualityStep, 3> kProductSharpnessLadder{{{1080, 30}, {720, 30}, {540, 30}}};

// The ladder index of a height: 0 above 899 lines, 2 below 630, else 1.
int ProductLadderIndex(int height);

struct ProductDeviceQualityCap {
  int height = 720;
  int fps = 30;
  QString fingerprint;
  qint64 updated_ms = 0;
  int stable_sessions = 0;
};

QString productCapPrefix(const QString &fingerprint);
// A read never writes; now_ms is only the update time of the default cap.
ProductDeviceQualityCap loadProductDeviceQualityCap(QSettings &settings, const QString &fingerprint, qint64 now_ms);
void saveProductDeviceQualityCap(QSettings &settings, const ProductDeviceQualityCap &cap);

// Wall-clock milliseconds for the cap's times; tests may put a clock of their own in its place
// (null restores the system clock).
qint64 ProductQualityNowMs();
void SetProductQualityClock(qint64 (*clock)());
