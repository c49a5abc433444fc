// Preference keys and stored enumerations: defaults on an empty store, the key rules, decimals
// whatever the locale, sealed tokens, and the renderer's reads from its own thread.
#include "settings.h"

#include "protectedvalue.h"
#include "rendersettingsreader.h"

#include <QLocale>

#include <atomic>
#include <thread>

#include "gui/settings/settings_fixture.h"

namespace {

using vtest::SettingsTest;

class PrefsTest : public SettingsTest {
 protected:
  // The read goes through a fresh process, so it shows what is in the file; the second argument
  // picks the application store or the render store.
  QString Value(const QString &key, const QString &store = "app") { return Probe({"value=" + store + "," + key}).value(0); }
  // Puts a raw value into the default profile's store behind the object's back.
  void Put(const QString &key, const QVariant &v) {
    QSettings raw("Marlesk Games", "Vantro");
    raw.setValue(key, v);
    // QSettings objects of one process that use the same file share their data, so a live Settings
    // sees the value at once. The sync also puts it on disk, where the probe's separate process
    // can read it.
    raw.sync();
  }
};

TEST_F(PrefsTest, EveryKeyReadsItsDefaultOnAnEmptyStore) {
  // Constructing Settings seeds a render store, which is why the file is removed again afterwards.
  // With the seed left in place, the peak detection preset would read as high quality and not as
  // the 0 expected here.
  QFile::remove(StoreFile("pl_render_params"));
  Settings s;
  QFile::remove(StoreFile("pl_render_params"));  // the render store without its seed
  RenderSettingsReader render;
  // Enumerations are compared as plain numbers, so renumbering one is noticed here as well. A
  // bitrate or raw audio buffer size of 0 means that nothing was chosen: GetAudioBufferSize then
  // answers 9600, and the video profiles take the bitrate of their preset.
  const struct {
    const char *name;
    QVariant actual, expected;
  } rows[] = {
      {"GetLogLevelMask", s.GetLogLevelMask(), 23},
      {"GetGeometry", s.GetGeometry(), QRect()},
      {"GetStreamGeometry", s.GetStreamGeometry(), QRect()},
      {"GetZoomFactor", s.GetZoomFactor(), -1.0f},
      {"GetCustomResolutionWidth", s.GetCustomResolutionWidth(), 1920u},
      {"GetCustomResolutionHeight", s.GetCustomResolutionHeight(), 1080u},
      {"GetQueueDepthLimit", s.GetQueueDepthLimit(), 2},
      {"GetHardwareDecoder", s.GetHardwareDecoder(), "auto"},
      {"GetBitrateLocalGen4", s.GetBitrateLocalGen4(), 0u},
      {"GetBitrateRemoteGen4", s.GetBitrateRemoteGen4(), 0u},
      {"GetBitrateLocalGen5", s.GetBitrateLocalGen5(), 0u},
      {"GetBitrateRemoteGen5", s.GetBitrateRemoteGen5(), 0u},
      {"GetAudioVolume", s.GetAudioVolume(), 128},
      {"GetAudioBufferSize", s.GetAudioBufferSize(), 9600u},
      {"GetAudioBufferSizeRaw", s.GetAudioBufferSizeRaw(), 0u},
      {"GetAudioBufferSizeDefault", s.GetAudioBufferSizeDefault(), 9600u},
      {"GetAudioOutDevice", s.GetAudioOutDevice(), ""},
      {"GetAudioInDevice", s.GetAudioInDevice(), ""},
      {"GetWifiDroppedNotif", s.GetWifiDroppedNotif(), 3u},
      {"GetPacketLossReportedMax", s.GetPacketLossReportedMax(), 0.05f},
      {"GetPortGuessingEnabled", s.GetPortGuessingEnabled(), false},
      {"GetPortGuessCount", s.GetPortGuessCount(), 75},
      {"GetPortGuessSocketCount", s.GetPortGuessSocketCount(), 250},
      {"GetSpeechProcessingEnabled", s.GetSpeechProcessingEnabled(), false},
      {"GetNoiseSuppressLevel", s.GetNoiseSuppressLevel(), 6},
      {"GetEchoSuppressLevel", s.GetEchoSuppressLevel(), 30},
      {"GetConsoleNetAuthToken", s.GetConsoleNetAuthToken(), ""},
      {"GetConsoleNetRefreshToken", s.GetConsoleNetRefreshToken(), ""},
      {"GetConsoleNetAuthTokenExpiry", s.GetConsoleNetAuthTokenExpiry(), ""},
      {"GetConsoleNetAccountId", s.GetConsoleNetAccountId(), ""},
      {"GetCurrentProfile", s.GetCurrentProfile(), ""},
      {"GetKeyboardEnabled", s.GetKeyboardEnabled(), true},
      {"GetMouseControllerEnabled", s.GetMouseControllerEnabled(), true},
      {"GetMouseTouchEnabled", s.GetMouseTouchEnabled(), true},
      {"GetMouseControllerSensitivity", s.GetMouseControllerSensitivity(), 8},
      {"GetDpadTouchEnabled", s.GetDpadTouchEnabled(), true},
      {"GetDpadTouchIncrement", s.GetDpadTouchIncrement(), 30},
      {"GetDpadTouchShortcut1", s.GetDpadTouchShortcut1(), 9u},
      {"GetDpadTouchShortcut2", s.GetDpadTouchShortcut2(), 10u},
      {"GetDpadTouchShortcut3", s.GetDpadTouchShortcut3(), 7u},
      {"GetDpadTouchShortcut4", s.GetDpadTouchShortcut4(), 0u},
      {"GetStreamMenuEnabled", s.GetStreamMenuEnabled(), true},
      {"GetStreamMenuShortcut1", s.GetStreamMenuShortcut1(), 9u},
      {"GetStreamMenuShortcut2", s.GetStreamMenuShortcut2(), 10u},
      {"GetStreamMenuShortcut3", s.GetStreamMenuShortcut3(), 11u},
      {"GetStreamMenuShortcut4", s.GetStreamMenuShortcut4(), 12u},
      {"GetDisplayTargetPrim", s.GetDisplayTargetPrim(), 0},
      {"GetDisplayTargetTrc", s.GetDisplayTargetTrc(), 0},
      {"GetDisplayTargetPeak", s.GetDisplayTargetPeak(), 0},
      {"GetDisplayTargetContrast", s.GetDisplayTargetContrast(), 0},
      {"GetRenderBackend", int(s.GetRenderBackend()), 0},
      {"GetRumbleHapticsIntensity", int(s.GetRumbleHapticsIntensity()), 3},
      {"GetResolutionLocalGen4", int(s.GetResolutionLocalGen4()), 3},
      {"GetResolutionRemoteGen4", int(s.GetResolutionRemoteGen4()), 3},
      {"GetResolutionLocalGen5", int(s.GetResolutionLocalGen5()), 4},
      {"GetResolutionRemoteGen5", int(s.GetResolutionRemoteGen5()), 3},
      {"GetFPSLocalGen4", int(s.GetFPSLocalGen4()), 60},
      {"GetFPSRemoteGen4", int(s.GetFPSRemoteGen4()), 60},
      {"GetFPSLocalGen5", int(s.GetFPSLocalGen5()), 60},
      {"GetFPSRemoteGen5", int(s.GetFPSRemoteGen5()), 60},
      {"GetCodecGen4", int(s.GetCodecGen4()), 0},
      {"GetCodecLocalGen5", int(s.GetCodecLocalGen5()), 1},
      {"GetCodecRemoteGen5", int(s.GetCodecRemoteGen5()), 1},
      {"GetDecoder", int(s.GetDecoder()), 0},
      {"GetPlaceboPreset", int(s.GetPlaceboPreset()), 2},
      {"GetWindowType", int(s.GetWindowType()), 3},
      {"GetDisconnectAction", int(s.GetDisconnectAction()), 2},
      {"GetSuspendAction", int(s.GetSuspendAction()), 0},
      {"GetPlaceboUpscaler", int(s.GetPlaceboUpscaler()), 7},
      {"GetPlaceboPlaneUpscaler", int(s.GetPlaceboPlaneUpscaler()), 0},
      {"GetPlaceboDownscaler", int(s.GetPlaceboDownscaler()), 2},
      {"GetPlaceboPlaneDownscaler", int(s.GetPlaceboPlaneDownscaler()), 0},
      {"GetPlaceboFrameMixer", int(s.GetPlaceboFrameMixer()), 1},
      {"GetPlaceboDebandPreset", int(s.GetPlaceboDebandPreset()), 0},
      {"GetPlaceboSigmoidPreset", int(s.GetPlaceboSigmoidPreset()), 0},
      {"GetPlaceboColorAdjustmentPreset", int(s.GetPlaceboColorAdjustmentPreset()), 0},
      {"GetPlaceboPeakDetectionPreset", int(s.GetPlaceboPeakDetectionPreset()), 0},
      {"GetPlaceboColorMappingPreset", int(s.GetPlaceboColorMappingPreset()), 0},
      {"GetPlaceboGamutMappingFunction", int(s.GetPlaceboGamutMappingFunction()), 1},
      {"GetPlaceboToneMappingFunction", int(s.GetPlaceboToneMappingFunction()), 1},
      {"GetPlaceboToneMappingMetadata", int(s.GetPlaceboToneMappingMetadata()), 0},
      {"render GetQueueDepthLimit", render.GetQueueDepthLimit(), 2},
      {"render GetPlaceboUpscaler", int(render.GetPlaceboUpscaler()), 7},
  };
  for (const auto &row : rows) EXPECT_EQ(row.actual, row.expected) << row.name;
}

TEST_F(PrefsTest, KeyRulesAndReadBackInAFreshProcess) {
  // The setters run under a locale with a decimal comma, and the stored text must still use a
  // point. The locale is set back before the values are checked.
  QLocale::setDefault(QLocale(QLocale::Portuguese, QLocale::Brazil));
  {
    Settings s;
    Put("settings/log_verbose", true);
    // The verbose switch adds one bit to the default mask: 23 + 8 = 31.
    EXPECT_EQ(s.GetLogLevelMask(), 31);
    s.SetAudioBufferSize(1920);
    EXPECT_EQ(s.GetAudioBufferSize(), 1920u);
    s.SetZoomFactor(1.5f);
    s.SetPacketLossReportedMax(0.05f);
    // Two decimals are kept, so 1.234 is stored as 1.23; the value above 1 is not limited.
    s.SetPacketLossReportedMax(1.234f);
    EXPECT_FLOAT_EQ(s.GetPacketLossReportedMax(), 1.23f);
    // Zero is a depth of its own here and does not fall back to the default of 2.
    s.SetQueueDepthLimit(0);
    EXPECT_EQ(s.GetQueueDepthLimit(), 0);
    // The setter limits the sensitivity to 1 through 20, so -3 becomes 1 and 100 becomes 20.
    s.SetMouseControllerSensitivity(-3);
    EXPECT_EQ(s.GetMouseControllerSensitivity(), 1);
    s.SetMouseControllerSensitivity(100);
    EXPECT_EQ(s.GetMouseControllerSensitivity(), 20);
    // Both port setters turn a negative count into 0, as the fresh process confirms below.
    s.SetPortGuessCount(-5);
    s.SetPortGuessSocketCount(-1);
    s.SetCustomResolutionHeight(720);
    s.SetKeyboardEnabled(false);
    EXPECT_TRUE(s.GetKeyboardEnabled());
    s.SetDpadTouchIncrement(65535);
    EXPECT_EQ(s.GetDpadTouchIncrement(), 65535);
  }
  QLocale::setDefault(QLocale::c());
  // The sensitivity shows the last write, 20, and the custom height is kept under a key that ends
  // in "length".
  EXPECT_EQ(Probe({"value=app,settings/zoom_factor", "value=app,settings/packet_loss_reported_max",
                   "value=app,settings/queue_depth_limit", "value=app,settings/mouse_controller_sensitivity",
                   "value=app,settings/port_guessing_count", "value=app,settings/port_guessing_socket_count",
                   "value=app,settings/custom_resolution_length", "value=app,settings/audio_buffer_size"}),
            (QStringList{"QString:1.50", "QString:1.23", "QString:0", "QString:20", "QString:0", "QString:0",
                         "QString:720", "QString:1920"}));
  Settings s;
  EXPECT_FLOAT_EQ(s.GetZoomFactor(), 1.5f);
  // These rows put raw values past the setters to show what the getters do by themselves. The
  // sensitivity is limited on reading too (0 gives 1, 25 gives 20), but a port count of -7 and a
  // queue depth of -4 come back as stored. Text that is not a number reads as 0, so a volume of
  // "loud" gives 0 and not the default 128.
  const struct {
    const char *key;
    QVariant stored;
    // The read is a function because it has to happen after its own row has been stored. Several
    // rows use the same key, so reading them all up front would not match the values beside them.
    std::function<QVariant()> read;
    QVariant expected;
  } rows[] = {
      {"settings/audio_buffer_size", 0, [&] { return s.GetAudioBufferSize(); }, 9600u},
      {"settings/audio_buffer_size", 0, [&] { return s.GetAudioBufferSizeRaw(); }, 0u},
      {"settings/mouse_controller_sensitivity", 0, [&] { return s.GetMouseControllerSensitivity(); }, 1},
      {"settings/mouse_controller_sensitivity", 25, [&] { return s.GetMouseControllerSensitivity(); }, 20},
      {"settings/port_guessing_count", -7, [&] { return s.GetPortGuessCount(); }, -7},
      {"settings/audio_volume", "loud", [&] { return s.GetAudioVolume(); }, 0},
      {"settings/zoom_factor", "1,5", [&] { return s.GetZoomFactor(); }, 0.0f},
      {"settings/zoom_factor", "1.23", [&] { return s.GetZoomFactor(); }, 1.23f},
      {"settings/queue_depth_limit", -4, [&] { return s.GetQueueDepthLimit(); }, -4},
      {"settings/render_backend", "OPENGL", [&] { return int(s.GetRenderBackend()); }, 0},
      {"settings/render_backend", "opengl", [&] { return int(s.GetRenderBackend()); }, 1},
      {"settings/rumble_haptics_intensity", "Very Weak", [&] { return int(s.GetRumbleHapticsIntensity()); }, 3},
      {"settings/rumble_haptics_intensity", "Very weak", [&] { return int(s.GetRumbleHapticsIntensity()); }, 1},
      {"settings/disconnect_action", "sleep", [&] { return int(s.GetDisconnectAction()); }, 1},
      {"settings/fps_local_gen4", "30", [&] { return int(s.GetFPSLocalGen4()); }, 30},
      {"settings/fps_local_gen4", 45, [&] { return int(s.GetFPSLocalGen4()); }, 60},
  };
  for (const auto &row : rows) {
    // Enumeration texts are matched with their exact case: "OPENGL" and "Very Weak" fall back to
    // the default, while "opengl" and "Very weak" are recognised. A frame rate of 45 is no preset
    // and reads as 60.
    Put(row.key, row.stored);
    EXPECT_EQ(row.read(), row.expected) << row.key << " = " << row.stored.toString().toStdString();
  }
}

TEST_F(PrefsTest, PacketLossMaximumFallsBackToTheLegacyKey) {
  Settings s;
  // The older key counts only while the newer one is absent. Once both exist, 0.20 in the newer
  // key wins over 0.10 in the older.
  Put("settings/packet_loss_max", "0.10");
  EXPECT_FLOAT_EQ(s.GetPacketLossReportedMax(), 0.1f);
  Put("settings/packet_loss_reported_max", "0.20");
  EXPECT_FLOAT_EQ(s.GetPacketLossReportedMax(), 0.2f);
  // The setter replaces 0.20 in the newer key and does not remove the older one.
  s.SetPacketLossReportedMax(0.1f);
  EXPECT_EQ(Probe({"value=app,settings/packet_loss_reported_max", "value=app,settings/packet_loss_max"}),
            (QStringList{"QString:0.10", "QString:0.10"}));
}

TEST_F(PrefsTest, EnumerationWriteRules) {
  Settings s;
  // On an empty store this leaves the key absent, whereas the out-of-range 7 below, set after
  // OpenGL, is stored as "vulkan".
  s.SetRenderBackend(RenderBackend::Vulkan);
  EXPECT_EQ(Value("settings/render_backend"), "<absent>");
  s.SetRenderBackend(RenderBackend::OpenGL);
  EXPECT_EQ(Value("settings/render_backend"), "QString:opengl");
  s.SetRenderBackend(static_cast<RenderBackend>(7));
  EXPECT_EQ(Value("settings/render_backend"), "QString:vulkan");
  // Values outside an enumeration are not handled alike: the rumble intensity stores an empty text
  // that reads back as Normal, the deband preset removes its key, and the frame rate stores 0,
  // which reads back as 60.
  s.SetRumbleHapticsIntensity(static_cast<RumbleHapticsIntensity>(9));
  EXPECT_EQ(Value("settings/rumble_haptics_intensity"), "QString:");
  EXPECT_EQ(s.GetRumbleHapticsIntensity(), RumbleHapticsIntensity::Normal);
  s.SetDisconnectAction(DisconnectAction::Ask);
  EXPECT_EQ(Value("settings/disconnect_action"), "QString:ask");
  s.SetPlaceboDebandPreset(PlaceboDebandPreset::Default);
  EXPECT_EQ(Value("placebo_settings/deband_preset", "render"), "QString:default");
  s.SetPlaceboDebandPreset(static_cast<PlaceboDebandPreset>(5));
  EXPECT_EQ(Value("placebo_settings/deband_preset", "render"), "<absent>");
  // The key is written again first, because the step before has already removed it and the None
  // preset would otherwise have nothing to remove.
  s.SetPlaceboDebandPreset(PlaceboDebandPreset::Default);
  s.SetPlaceboDebandPreset(PlaceboDebandPreset::None);
  EXPECT_EQ(Value("placebo_settings/deband_preset", "render"), "<absent>");
  s.SetFPSLocalGen4(static_cast<VexlinVideoFPSPreset>(45));
  EXPECT_EQ(Value("settings/fps_local_gen4"), "QString:0");
  EXPECT_EQ(s.GetFPSLocalGen4(), VEXLIN_VIDEO_FPS_PRESET_60);
  // What is stored and what is read may differ: "pi" is saved as chosen, yet the getter answers
  // Ffmpeg here.
  s.SetDecoder(Decoder::Pi);
  EXPECT_EQ(Value("settings/decoder"), "QString:pi");
  EXPECT_EQ(s.GetDecoder(), Decoder::Ffmpeg);
  s.SetPlaceboGamutMappingLut3dTricubicEnabled(false);
  EXPECT_EQ(Value("placebo_settings/lut3d_tricubic", "render"), "QString:no");
}

TEST_F(PrefsTest, VideoProfilesComeFromThePresets) {
  Settings s;
  // No bitrate has been stored, so the profile carries the one of the 1080p preset, 15000. The
  // remote profile below is 720p and gets 10000 in the same way.
  vexlin_connect_video_profile_t p = s.GetVideoProfileLocalGen5();
  EXPECT_EQ(p.width, 1920u);
  EXPECT_EQ(p.height, 1080u);
  EXPECT_EQ(p.max_fps, 60u);
  EXPECT_EQ(p.bitrate, 15000u);
  EXPECT_EQ(p.codec, VEXLIN_CODEC_H265);
  p = s.GetVideoProfileRemoteGen4();
  EXPECT_EQ(p.width, 1280u);
  EXPECT_EQ(p.height, 720u);
  EXPECT_EQ(p.max_fps, 60u);
  EXPECT_EQ(p.bitrate, 10000u);
  EXPECT_EQ(p.codec, VEXLIN_CODEC_H264);
  // A stored bitrate replaces only the bitrate of the preset; the size and the frame rate stay as
  // they were.
  s.SetBitrateRemoteGen4(25000);
  p = s.GetVideoProfileRemoteGen4();
  EXPECT_EQ(p.width, 1280u);
  EXPECT_EQ(p.max_fps, 60u);
  EXPECT_EQ(p.bitrate, 25000u);
  // The local fourth-generation profile has no bitrate of its own, so it takes 2000 from the 360p
  // preset, while the frame rate and the codec come from their own settings.
  s.SetResolutionLocalGen4(VEXLIN_VIDEO_RESOLUTION_PRESET_360p);
  s.SetFPSLocalGen4(VEXLIN_VIDEO_FPS_PRESET_30);
  s.SetCodecGen4(VEXLIN_CODEC_H265_HDR);
  p = s.GetVideoProfileLocalGen4();
  EXPECT_EQ(p.width, 640u);
  EXPECT_EQ(p.max_fps, 30u);
  EXPECT_EQ(p.bitrate, 2000u);
  EXPECT_EQ(p.codec, VEXLIN_CODEC_H265_HDR);
}

TEST_F(PrefsTest, TokensAreSealedAndPlainOnesStillRead) {
  const QString token = "tok-3f9a1c77e2b54d10";
  {
    // The object is destroyed before the files are searched, so its pending writes have reached
    // the disk by then.
    Settings s;
    s.SetConsoleNetAuthToken(token);
    s.SetConsoleNetRefreshToken(token + "-refresh");
  }
  // Each file of the snapshot is searched, not just the main store. The refresh token begins with
  // the same text, so the plain search covers both tokens. The Base64 search rules out a token
  // that was merely encoded.
  for (const QString &path : Snapshot().keys()) {
    const QByteArray bytes = ReadAll(path);
    EXPECT_FALSE(bytes.contains(token.toUtf8())) << path.toStdString();
    EXPECT_FALSE(bytes.contains(token.toUtf8().toBase64())) << path.toStdString();
  }
  EXPECT_EQ(Probe({"token"}), QStringList{token + "|" + token + "-refresh"});
  Put("settings/consolenet_auth_token", "plain-old-token");
  // A value with the sealed prefix that cannot be opened reads as an empty token and is not handed
  // on as if it were plain text. The unsealed auth token beside it is returned unchanged.
  Put("settings/consolenet_refresh_token", QString(ProtectedValue::kSealedPrefix) + "AAAAbroken");
  EXPECT_EQ(Probe({"token"}), QStringList{"plain-old-token|"});
  Settings s;
  // Reading a plain token does not seal it; storing it again does, as the prefix in the file then
  // shows.
  s.SetConsoleNetAuthToken(s.GetConsoleNetAuthToken());
  EXPECT_TRUE(Value("settings/consolenet_auth_token").startsWith(QString("QString:") + ProtectedValue::kSealedPrefix));
}

TEST_F(PrefsTest, RenderThreadReadsThroughItsOwnObjectsWhileTheGuiThreadWrites) {
  Settings s;
  std::atomic<bool> bad{false};
  std::thread render([&] {
    RenderSettingsReader reader;
    for (int i = 0; i < 10000; i++) {
      const int depth = reader.GetQueueDepthLimit();
      const PlaceboUpscaler up = reader.GetPlaceboUpscaler();
      // The writing loop stores i % 5, so only 0 to 4 can appear, and the default of 2 lies in
      // that range. Another number would mean that the reader saw a value nobody wrote.
      if (depth < 0 || depth > 4) bad = true;
      // Lanczos is accepted as well, although the loop below writes only the other two.
      if (up != PlaceboUpscaler::EwaLanczosSharp && up != PlaceboUpscaler::Bicubic && up != PlaceboUpscaler::Lanczos)
        bad = true;
      // The complete map is fetched in every hundredth round, 100 times in all. A slash in a key
      // would mean that the group name was still attached to it.
      if (i % 100 == 0)
        for (const QString &key : reader.GetPlaceboValues().keys())
          if (key.contains('/')) bad = true;
    }
  });
  // The counts are fixed on both sides, 300 rounds of writing and 10000 of reading, so neither
  // thread waits for the other before the join.
  for (int i = 0; i < 300; i++) {
    s.SetQueueDepthLimit(i % 5);
    s.SetPlaceboUpscaler(i % 2 ? PlaceboUpscaler::Bicubic : PlaceboUpscaler::EwaLanczosSharp);
  }
  // The thread uses the flag by reference, so it has to end before the flag is judged and goes out
  // of scope.
  render.join();
  EXPECT_FALSE(bad);
}

}  // namespace
