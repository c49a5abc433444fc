// The video profile of product streams from the stored preferences and the learned cap, the
// console-class bound, the adaptive rule, and the PC fingerprint under which the cap is kept.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>

#include "productdevicequalitycap.h"
#include "productstreamprofile.h"

namespace {

struct Store {
  QTemporaryDir dir;
  QSettings settings{dir.filePath("app.ini"), QSettings::IniFormat};
};

struct ProfileCase {
  const char *name;
  QMap<QString, int> prefs;
  int cap_height = 0;  // 0: no stored cap
  int cap_stable = 0;
  bool demo = false;
  int console_class = 2;
  VexlinTarget target = VEXLIN_TARGET_GEN5_1;
  VexlinCodec codec = VEXLIN_CODEC_H264;
  const char *env_adaptive = nullptr;
  // Expected.
  uint32_t w, h, fps, kbps;
  int mode;
  bool adaptive;
  VexlinCodec out_codec = VEXLIN_CODEC_H264;
  int resaved_height = 0;  // 0: the cap is not written again
};

TEST(ProductStreamProfile, Table) {
  const ProfileCase cases[] = {
      {"fps 60 alone is manual", {{"stream_fps", 60}}, 0, 0, false, 1, VEXLIN_TARGET_GEN5_1, VEXLIN_CODEC_H264,
       nullptr, 1920, 1080, 60, 21000, 2, false},
      {"class-0 Gen4 bounds manual 1080p60", {{"stream_fps", 60}}, 0, 0, false, 0, VEXLIN_TARGET_GEN4_10,
       VEXLIN_CODEC_H264, nullptr, 1280, 720, 60, 21000, 2, false},
      {"bitrate 5 alone is automatic", {{"stream_bitrate_mbps", 5}}, 0, 0, false, 2, VEXLIN_TARGET_GEN5_1,
       VEXLIN_CODEC_H264, nullptr, 1280, 720, 30, 12000, 3, true},
      {"bitrate 5 with a height is manual at 10000", {{"stream_bitrate_mbps", 5}, {"stream_height", 720}}, 0, 0,
       false, 2, VEXLIN_TARGET_GEN5_1, VEXLIN_CODEC_H264, nullptr, 1280, 720, 30, 10000, 2, false},
      {"height 360 is 540 in the manual profile", {{"stream_height", 360}, {"stream_fps", 30}}, 0, 0, false, 2,
       VEXLIN_TARGET_GEN5_1, VEXLIN_CODEC_H264, nullptr, 960, 540, 30, 21000, 2, false},
      {"cap 720 with 3 stable sessions tries 1080", {}, 720, 3, false, 2, VEXLIN_TARGET_GEN5_1, VEXLIN_CODEC_H264,
       nullptr, 1920, 1080, 30, 21000, 1, true, VEXLIN_CODEC_H264, 720},
      {"cap 540 with 3 stable sessions tries 720", {}, 540, 3, false, 2, VEXLIN_TARGET_GEN5_1, VEXLIN_CODEC_H264,
       nullptr, 1280, 720, 30, 12000, 3, true, VEXLIN_CODEC_H264, 540},
      {"cap 540 with 2 stable sessions stays", {}, 540, 2, false, 2, VEXLIN_TARGET_GEN5_1, VEXLIN_CODEC_H264,
       nullptr, 960, 540, 30, 10000, 3, false},
      {"demo with a 1080 cap", {{"stream_fps", 60}}, 1080, 0, true, 2, VEXLIN_TARGET_GEN5_1, VEXLIN_CODEC_H264,
       nullptr, 1280, 720, 30, 12000, 1, true},
      {"class -1 with H.265 gives H.264, no bound", {{"stream_height", 1080}, {"stream_fps", 60}}, 0, 0, false, -1,
       VEXLIN_TARGET_GEN5_1, VEXLIN_CODEC_H265, nullptr, 1920, 1080, 60, 21000, 2, false},
      {"class 2 keeps H.265", {}, 1080, 0, false, 2, VEXLIN_TARGET_GEN5_1, VEXLIN_CODEC_H265, nullptr, 1920, 1080, 30,
       21000, 1, true, VEXLIN_CODEC_H265},
      {"class 2, learned 720 on Gen5: adaptive", {}, 720, 0, false, 2, VEXLIN_TARGET_GEN5_1, VEXLIN_CODEC_H264,
       nullptr, 1280, 720, 30, 12000, 3, true},
      {"class 2, learned 720 on Gen4: not adaptive", {}, 720, 0, false, 2, VEXLIN_TARGET_GEN4_10, VEXLIN_CODEC_H264,
       nullptr, 1280, 720, 30, 12000, 3, false},
      {"unknown class: 720p30", {{"stream_height", 1080}, {"stream_fps", 60}, {"stream_bitrate_mbps", 30}}, 0, 0,
       false, 7, VEXLIN_TARGET_GEN5_1, VEXLIN_CODEC_H264, nullptr, 1280, 720, 30, 30000, 2, false},
      {"adaptive switched off with 1", {}, 720, 0, false, 2, VEXLIN_TARGET_GEN5_1, VEXLIN_CODEC_H264, "1", 1280, 720,
       30, 12000, 3, false},
      {"\"true\" is not 1", {}, 720, 0, false, 2, VEXLIN_TARGET_GEN5_1, VEXLIN_CODEC_H264, "true", 1280, 720, 30,
       12000, 3, true},
      {"values outside their sets count as unset", {{"stream_height", 900}, {"stream_fps", 45}, {"stream_bitrate_mbps", 31}},
       0, 0, false, 2, VEXLIN_TARGET_GEN5_1, VEXLIN_CODEC_H264, nullptr, 1280, 720, 30, 12000, 3, true},
  };
  for (const ProfileCase &c : cases) {
    SCOPED_TRACE(c.name);
    Store store;
    for (auto it = c.prefs.cbegin(); it != c.prefs.cend(); ++it) store.settings.setValue("product/" + it.key(), it.value());
    StreamSessionConnectInfo info;
    info.target = c.target;
    info.hw_decoder = "auto";
    info.video_profile = {1920, 1080, 60, 15000, c.codec};
    const QString fingerprint = productDeviceFingerprint("auto", int(c.target) > 999999 ? int(c.codec) : 0, store.settings);
    if (c.cap_height) {
      saveProductDeviceQualityCap(store.settings, {c.cap_height, 30, fingerprint, 5, c.cap_stable});
      // A 1080 cap counts only once the stream session confirmed it.
      store.settings.setValue(productCapPrefix(fingerprint) + "last_stable_v2", 0);
      store.settings.setValue(productCapPrefix(fingerprint) + "confirmed_ms", 1);
    }
    if (c.env_adaptive) qputenv("VANTRO_DISABLE_ADAPTIVE_VIDEO", c.env_adaptive);
    ProductSessionInfo session;
    session.streamCapabilities.consoleClass = c.console_class;
    session.streamCapabilities.maxHeight = 1080;
    session.streamCapabilities.verifiedAt = "2026-12-31T10:00:00Z";
    session.gameId = 77;
    session.inputPolicy = 2;
    applyProductStreamProfile(info, session, c.demo, store.settings);
    qunsetenv("VANTRO_DISABLE_ADAPTIVE_VIDEO");
    EXPECT_EQ(info.video_profile.width, c.w);
    EXPECT_EQ(info.video_profile.height, c.h);
    EXPECT_EQ(info.video_profile.max_fps, c.fps);
    EXPECT_EQ(info.video_profile.bitrate, c.kbps);
    EXPECT_EQ(info.bitrate, c.kbps);
    EXPECT_EQ(int(info.quality_mode), c.mode);
    EXPECT_EQ(info.adaptive_video, c.adaptive);
    EXPECT_EQ(info.video_profile.codec, c.out_codec);
    EXPECT_EQ(info.game_id, 77);
    EXPECT_TRUE(info.product_session);
    EXPECT_EQ(info.restricted_input, c.demo);
    EXPECT_TRUE(info.gateway);
    EXPECT_TRUE(info.idr_on_fec_failure);
    EXPECT_EQ(info.stream_capabilities.consoleClass, c.console_class);
    EXPECT_EQ(info.stream_capabilities.verifiedAt, "2026-12-31T10:00:00Z");
    if (c.mode != 2) {
      EXPECT_EQ(info.fingerprint, fingerprint);
      EXPECT_EQ(store.settings.value("product/last_quality_decoder").toString(), fingerprint);
    }
    if (c.cap_height) {
      const ProductDeviceQualityCap after = loadProductDeviceQualityCap(store.settings, fingerprint, 0);
      EXPECT_EQ(after.height, c.cap_height);
      if (c.resaved_height) {
        EXPECT_EQ(after.stable_sessions, 0);
        EXPECT_NE(after.updated_ms, 5);
      } else {
        EXPECT_EQ(after.stable_sessions, c.cap_stable);
        EXPECT_EQ(after.updated_ms, 5);
      }
    }
  }
}

TEST(ProductStreamProfile, InputPolicyFlags) {
  struct Row {
    int policy;
    bool demo, restricted, gateway;
  } rows[] = {{0, false, false, false}, {1, false, true, true}, {2, false, false, true}, {0, true, true, false}};
  for (const Row &r : rows) {
    Store store;
    StreamSessionConnectInfo info;
    ProductSessionInfo session;
    session.inputPolicy = r.policy;
    session.demo = r.demo;
    applyProductStreamProfile(info, session, false, store.settings);
    EXPECT_EQ(info.restricted_input, r.restricted) << r.policy;
    EXPECT_EQ(info.gateway, r.gateway) << r.policy;
    EXPECT_EQ(info.idr_on_fec_failure, r.gateway) << r.policy;
  }
}

TEST(ProductFingerprint, HashOfTheTextAndItsInputs) {
  const std::vector<platform::DisplayAdapter> adapters = {{"pci\\ven_10de&dev_2484", "31.0.15.1234"}, {"", ""}};
  const QString text = productDeviceFingerprintText("x86_64", "Debian GNU/Linux 12 (bookworm)", 16, "cuda", 1, adapters);
  EXPECT_EQ(text, "x86_64|Debian GNU/Linux 12 (bookworm)|16|cuda|1|pci\\ven_10de&dev_2484/31.0.15.1234|/");
  QProcess sha;
  sha.start("sh", {"-c", "printf %s \"$0\" | sha256sum", text});
  ASSERT_TRUE(sha.waitForFinished(10000));
  const QString expected = QString::fromLatin1(sha.readAllStandardOutput()).section(' ', 0, 0);
  EXPECT_EQ(QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex()), expected);

  auto changed = adapters;
  changed[0].driver_version = "31.0.15.1235";
  EXPECT_NE(productDeviceFingerprintText("x86_64", "Debian GNU/Linux 12 (bookworm)", 16, "cuda", 1, changed), text);
}

TEST(ProductFingerprint, ThisMachineStableAndStoredForNegativeCodecs) {
  Store store;
  const QString a = productDeviceFingerprint("auto", 0, store.settings);
  EXPECT_EQ(a.size(), 64);
  EXPECT_EQ(a, a.toLower());
  EXPECT_NE(productDeviceFingerprint("vulkan", 0, store.settings), a);
  // Another process computes the same text (the suite's child mode prints it).
  QProcess child;
  child.start(QCoreApplication::applicationFilePath(), {"--gtest_filter=ProductFingerprint.PrintForParent"});
  ASSERT_TRUE(child.waitForFinished(60000));
  EXPECT_TRUE(QString::fromLatin1(child.readAllStandardOutput()).contains("fingerprint=" + a));

  store.settings.setValue("product/last_quality_decoder", "stored-text");
  EXPECT_EQ(productDeviceFingerprint("auto", -1, store.settings), "stored-text");
  EXPECT_EQ(store.settings.value("product/last_quality_decoder").toString(), "stored-text");
}

TEST(ProductFingerprint, PrintForParent) {
  QTemporaryDir dir;
  QSettings s(dir.filePath("x.ini"), QSettings::IniFormat);
  printf("fingerprint=%s\n", qPrintable(productDeviceFingerprint("auto", 0, s)));
}

TEST(DisplayAdapters, SysfsCardsInNameOrder) {
  QTemporaryDir root;
  auto write = [&](const QString &path, const QByteArray &text) {
    QDir().mkpath(QFileInfo(root.filePath(path)).path());
    QFile f(root.filePath(path));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(text);
  };
  write("card1/device/vendor", "0x1002\n");
  write("card1/device/device", "0x73BF\n");
  write("card0/device/vendor", "0x10de\n");
  write("card0/device/device", "0x2484\n");
  write("card0/device/subsystem_vendor", "0x1458\n");
  write("card0/device/subsystem_device", "0x403b\n");
  write("card0/device/driver/module/version", "535.104.05\n");
  write("card0-HDMI-A-1/status", "connected\n");
  const auto adapters = platform::display_adapters_at(root.path().toStdString());
  ASSERT_EQ(adapters.size(), 2u);
  EXPECT_EQ(adapters[0].device_id, "pci\\ven_10de&dev_2484&subsys_403b1458");
  EXPECT_EQ(adapters[0].driver_version, "535.104.05");
  EXPECT_EQ(adapters[1].device_id, "pci\\ven_1002&dev_73bf");
  EXPECT_EQ(adapters[1].driver_version, "");
}

}  // namespace
