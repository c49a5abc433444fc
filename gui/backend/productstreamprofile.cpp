/*
 * Fills in the product part of a stream's connect info in a fixed order, in which later steps
 * narrow what earlier ones chose. A manual choice from the settings or the learned cap of this PC
 * sets size, frame rate and bitrate; then the console class bounds them, and the adaptive flag and
 * the final bitrate are derived from the result. The learned cap is stored under a fingerprint, a
 * hash over system, decoder and display adapters, so a change in one of these leads to a separate
 * cap. The settings store passed in is shared by both halves.
 */
#include "productstreamprofile.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QSysInfo>
#include <QThread>

#include <algorithm>

#include "settings/productdevicequalitycap.h"

namespace {

// In kbit/s; applied only when the console class is known.
constexpr uint32_t kBitrateCapKbps = 30000;

struct Profile {
  uint32_t width, height, fps, kbps;
};

// Overwrites all four values together, so a later single change, such as a chosen frame rate, must
// follow this call. The codec stays as it is.
void set_profile(StreamSessionConnectInfo &info, const Profile &p) {
  info.video_profile.width = p.width;
  info.video_profile.height = p.height;
  info.video_profile.max_fps = p.fps;
  info.video_profile.bitrate = p.kbps;
}

bool gen5(const StreamSessionConnectInfo &info) { return int(info.target) > 999999; }

// The automatic profile from the learned cap (the learning road).
void learned_profile(StreamSessionConnectInfo &info, bool demo, QSettings &store) {
  // Below that target range the codec is entered as 0, so it doesn't split the fingerprint there.
  const int codec = gen5(info) ? int(info.video_profile.codec) : 0;
  const QString fingerprint = productDeviceFingerprint(info.hw_decoder, codec, store);
  info.fingerprint = fingerprint;
  // Despite its key, this holds the whole fingerprint; productDeviceFingerprint returns it when
  // asked with a negative codec.
  store.setValue(QStringLiteral("product/last_quality_decoder"), fingerprint);

  const qint64 now = QDateTime::currentMSecsSinceEpoch();
  const ProductDeviceQualityCap cap = loadProductDeviceQualityCap(store, fingerprint, now);
  int h = cap.height;
  const int f = cap.fps;
  bool stepped = false;
  // From the third stable session on, a low cap is tried one step higher: 540 becomes 720, and 720
  // becomes 1080. A cap of 900 or more is left alone.
  if (h < 900 && cap.stable_sessions > 2) {
    h = h <= 629 ? 720 : 1080;
    stepped = true;
  }
  if (stepped) {
    ProductDeviceQualityCap stored = loadProductDeviceQualityCap(store, fingerprint, 0);
    // Saves only if the stored height is still below the step being tried. The count goes back to
    // 0, so another step needs three stable sessions again; the stored height itself isn't changed
    // here.
    if ((h == 1080 && stored.height < 900) || (h == 720 && stored.height < 630)) {
      stored.updated_ms = now;
      stored.stable_sessions = 0;
      stored.fingerprint = fingerprint;
      saveProductDeviceQualityCap(store, stored);
    }
  }
  if (h >= 1080)
    set_profile(info, {1920, 1080, uint32_t(f), 21000});
  else if (h >= 720)
    set_profile(info, {1280, 720, uint32_t(f), 12000});
  else
    set_profile(info, {960, 540, uint32_t(f), 10000});
  if (demo) {
    // A demo never goes above 720 lines: a cap of 1080 becomes 1280 x 720 at 30 frames. A cap of
    // exactly 720 keeps its own frame rate and quality mode 1.
    if (h > 720) set_profile(info, {1280, 720, 30, 12000});
    else if (h < 720) info.quality_mode = 3;
  } else if (h < 1080) {
    info.quality_mode = 3;
  }
}

}  // namespace

// An unset variable, text such as "true" and the number 2 all count as off.
bool productEnvironmentFlag(const char *name) {
  bool ok = false;
  const int value = qEnvironmentVariableIntValue(name, &ok);
  return ok && value == 1;
}

void applyProductStreamProfile(StreamSessionConnectInfo &info, const ProductSessionInfo &session, bool demo_flag,
                               QSettings &store) {
  // 5.
  const bool demo = demo_flag || session.demo;
  info.game_id = session.gameId;
  info.product_session = true;
  info.restricted_input = session.inputPolicy == 1 || demo;
  info.gateway = session.inputPolicy == 1 || session.inputPolicy == 2;
  // Only ever switched on here; without a gateway the earlier value stays.
  if (info.gateway) info.idr_on_fec_failure = true;

  // 6.
  const int height = store.value(QStringLiteral("product/stream_height"), 0).toInt();
  const int fps = store.value(QStringLiteral("product/stream_fps"), 0).toInt();
  const int mbps = store.value(QStringLiteral("product/stream_bitrate_mbps"), 0).toInt();
  // One valid preference is enough for manual mode; the default 0 means not chosen. A demo ignores
  // all three.
  const bool manual = !demo && (height == 540 || height == 720 || height == 1080 || fps == 30 || fps == 60 ||
                                (mbps >= 10 && mbps <= 30));
  set_profile(info, {1920, 1080, 30, 21000});
  if (manual) {
    info.quality_mode = 2;
    // A height of 360 doesn't make the choice manual by itself, but is served as 540 when another
    // preference does.
    if (height == 540 || height == 360) set_profile(info, {960, 540, 30, 21000});
    else if (height == 720) set_profile(info, {1280, 720, 30, 21000});
    if (fps == 30 || fps == 60) info.video_profile.max_fps = uint32_t(fps);
    // The range is wider than in the test above: 5 Mbit/s alone isn't a manual choice, but next to
    // a chosen height it is raised to 10,000 kbit/s.
    if (mbps >= 1 && mbps <= 30) info.video_profile.bitrate = uint32_t(std::max(mbps, 10) * 1000);
  } else {
    info.quality_mode = 1;
    // With learning off, the 1080-line profile set above stays, except for a demo; the cap is
    // neither read nor saved.
    if (productEnvironmentFlag("VANTRO_DISABLE_QUALITY_LEARNING")) {
      if (demo) set_profile(info, {1280, 720, 30, 12000});
    } else {
      learned_profile(info, demo, store);
    }
  }

  // 7.
  info.stream_capabilities = session.streamCapabilities;

  // 8.
  const int console_class = session.streamCapabilities.consoleClass;
  if (console_class != 2) info.video_profile.codec = VEXLIN_CODEC_H264;
  // The class -1 sets no bound at all. Other values without a case of their own get the lowest
  // one, 1280 x 720 at 30 frames.
  if (console_class != -1) {
    Profile bound{1280, 720, 30, 0};
    if (console_class == 0) bound = {1280, 720, 60, 0};
    if (console_class == 1 || console_class == 2) bound = {1920, 1080, 60, 0};
    auto &p = info.video_profile;
    // Width and height are replaced as a pair, even if just one is too large, which keeps the
    // aspect ratio.
    if (p.height > bound.height || p.width > bound.width) {
      p.width = bound.width;
      p.height = bound.height;
    }
    p.max_fps = std::min(p.max_fps, bound.fps);
    p.bitrate = std::min(p.bitrate, kBitrateCapKbps);
  }

  // 9.
  info.adaptive_video = false;
  // Must follow the bound: an automatic 1080-line profile at 21,000 that was cut to 720 lines gets
  // 12,000 here. Manual choices keep their bitrate and are never adaptive.
  if (info.quality_mode != 2) {
    if (info.video_profile.height == 720) info.video_profile.bitrate = 12000;
    info.adaptive_video = gen5(info) && info.video_profile.height > 540 &&
                          !productEnvironmentFlag("VANTRO_DISABLE_ADAPTIVE_VIDEO");
  }
  // Copied last, because the steps above may still change the profile's bitrate.
  info.bitrate = info.video_profile.bitrate;
}

// The result looks like "x86_64|System|8|decoder|0|id/driver", with one more part for each
// adapter. Order and separators are part of the key: altering them orphans the caps already
// stored. The adapters' order counts too.
QString productDeviceFingerprintText(const QString &architecture, const QString &pretty_name, int threads,
                                     const QString &decoder, int codec,
                                     const std::vector<platform::DisplayAdapter> &adapters) {
  QString text = architecture + QLatin1Char('|') + pretty_name + QLatin1Char('|') + QString::number(threads) +
                 QLatin1Char('|') + decoder + QLatin1Char('|') + QString::number(codec);
  for (const auto &adapter : adapters)
    text += QLatin1Char('|') + QString::fromStdString(adapter.device_id) + QLatin1Char('/') +
            QString::fromStdString(adapter.driver_version);
  return text;
}

QString productDeviceFingerprint(const QString &decoder, int codec, QSettings &store) {
  // Gives an empty string if no fingerprint has been stored yet.
  if (codec < 0) return store.value(QStringLiteral("product/last_quality_decoder")).toString();
  const QString text =
      productDeviceFingerprintText(QSysInfo::currentCpuArchitecture(), QSysInfo::prettyProductName(),
                                   QThread::idealThreadCount(), decoder, codec, platform::display_adapters());
  return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

QString productDeviceFingerprint(const QString &decoder, int codec) {
  QSettings store;
  return productDeviceFingerprint(decoder, codec, store);
}
