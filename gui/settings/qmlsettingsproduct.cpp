// The facade's product stream preferences: the manual choice of height, frame rate and bitrate
// in the app store, and the recommendation from this PC's quality cap. GUI thread; every getter
// reads a fresh app store, every setter writes through at once.
#include <QSettings>

#include <algorithm>

#include "productdevicequalitycap.h"
#include "qmlsettings.h"
#include "settings.h"

namespace {

const QString kHeightKey = QStringLiteral("product/stream_height");
const QString kFpsKey = QStringLiteral("product/stream_fps");
const QString kBitrateKey = QStringLiteral("product/stream_bitrate_mbps");
const QString kLastDecoderKey = QStringLiteral("product/last_quality_decoder");

bool ManualHeight(int v) { return v == 540 || v == 720 || v == 1080; }
bool ManualFps(int v) { return v == 30 || v == 60; }
bool ManualBitrate(int v) { return v >= 10 && v <= 30; }

// An absent key, or text where a number stands, reads as 0.
int StoredInt(QSettings &store, const QString &key) { return store.value(key, 0).toInt(); }

struct Recommendation {
  int height;
  int fps;
  qint64 updated_ms;
};

Recommendation Recommend() {
  QSettings store;
  const QString fingerprint = store.value(kLastDecoderKey).toString();
  const ProductDeviceQualityCap cap = loadProductDeviceQualityCap(store, fingerprint, 0);
  const int last_stable = std::clamp(StoredInt(store, productCapPrefix(fingerprint) + QStringLiteral("last_stable_v2")), 0, 2);
  const int step = std::min(std::max(ProductLadderIndex(cap.height), last_stable), 2);
  const ProductQualityStep s = kProductSharpnessLadder[static_cast<size_t>(step)];
  return {s.height, s.fps, cap.updated_ms};
}

}  // namespace

bool QmlSettings::productStreamManual() const {
  QSettings store;
  return ManualHeight(StoredInt(store, kHeightKey)) || ManualFps(StoredInt(store, kFpsKey)) ||
         ManualBitrate(StoredInt(store, kBitrateKey));
}

void QmlSettings::setProductStreamManual(bool manual) {
  if (!manual) {
    QSettings store;
    store.remove(kHeightKey);
    store.remove(kFpsKey);
    store.remove(kBitrateKey);
    store.sync();
  } else if (!productStreamManual()) {
    const int height = productStreamHeight();
    const int fps = productStreamFps();
    const int bitrate = productStreamBitrate();
    QSettings store;
    store.setValue(kHeightKey, height);
    store.setValue(kFpsKey, fps);
    store.setValue(kBitrateKey, bitrate);
    store.sync();
  }
  emit productStreamPreferencesChanged();
}

int QmlSettings::productStreamHeight() const {
  QSettings store;
  const int stored = StoredInt(store, kHeightKey);
  if (stored == 360) return 540;
  if (ManualHeight(stored)) return stored;
  const int largest = std::max({static_cast<int>(settings->GetResolutionLocalGen4()),
                                static_cast<int>(settings->GetResolutionRemoteGen4()),
                                static_cast<int>(settings->GetResolutionLocalGen5()),
                                static_cast<int>(settings->GetResolutionRemoteGen5())});
  if (largest <= 2) return 540;
  return largest == 3 ? 720 : 1080;
}

void QmlSettings::setProductStreamHeight(int height) {
  if (!ManualHeight(height)) return;
  QSettings store;
  store.setValue(kHeightKey, height);
  store.sync();
  emit productStreamPreferencesChanged();
}

int QmlSettings::productStreamFps() const {
  QSettings store;
  const int stored = StoredInt(store, kFpsKey);
  if (ManualFps(stored)) return stored;
  return static_cast<int>(settings->GetVideoProfileLocalGen5().max_fps);
}

void QmlSettings::setProductStreamFps(int fps) {
  if (!ManualFps(fps)) return;
  QSettings store;
  store.setValue(kFpsKey, fps);
  store.sync();
  emit productStreamPreferencesChanged();
}

int QmlSettings::productStreamBitrate() const {
  QSettings store;
  const int stored = StoredInt(store, kBitrateKey);
  if (stored >= 1 && stored <= 30) return std::max(stored, 10);
  const unsigned largest = std::max({settings->GetBitrateLocalGen4(), settings->GetBitrateRemoteGen4(),
                                     settings->GetBitrateLocalGen5(), settings->GetBitrateRemoteGen5()});
  if (largest == 0) return 30;
  if (largest >= 10000) return static_cast<int>(std::min(largest / 1000, 30u));
  return 10;
}

void QmlSettings::setProductStreamBitrate(int bitrate) {
  if (!ManualBitrate(bitrate)) return;
  QSettings store;
  store.setValue(kBitrateKey, bitrate);
  store.sync();
  emit productStreamPreferencesChanged();
}

int QmlSettings::productRecommendedHeight() const { return Recommend().height; }

int QmlSettings::productRecommendedFps() const { return Recommend().fps; }

QString QmlSettings::productRecommendedLabel() const {
  const Recommendation r = Recommend();
  if (r.updated_ms == 0) return tr("Automático · Avaliando seu dispositivo");
  const int shown = r.height >= 900 ? 1080 : r.height >= 630 ? 720 : 540;
  return tr("Qualidade recomendada · %1").arg(QStringLiteral("%1p · %2 FPS").arg(shown).arg(r.fps));
}

bool QmlSettings::productManualAboveRecommended() const {
  if (!productStreamManual()) return false;
  const Recommendation r = Recommend();
  const int height = productStreamHeight();
  return r.height < height || (r.height == height && r.fps < productStreamFps());
}
