// The main window's renderer set-up as the program starts it: each start is a window_child
// process under Xvfb with lavapipe and an environment and settings of its own.
#include "glvendor.h"
#include "scoped_env.h"
#include "settings.h"
#include "qmlmainwindow.h"
#include "shadercachefile.h"
#include "window_test_support.h"
#include "windowprofile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QCryptographicHash>
#include <QTemporaryDir>
#include <QtEndian>

#include <libplacebo/config.h>

#include <gtest/gtest.h>

namespace {

// One finished run of the child: values are the key and value pairs parsed from output.
struct Start {
  QMap<QString, QString> values;
  QString output;  // standard output and error together
  int exitCode = -1;
};

// All starts within one test share the folder, so a later start sees the settings and the shader
// cache an earlier one left.
class WindowStarts : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    // The program does not create this folder itself, as MissingDataFolderLoadsAndSavesNothing
    // shows; without it no start could save a cache.
    ASSERT_TRUE(QDir().mkpath(dataDir()));
  }

  QString dataDir() const { return dir_.filePath("data/Marlesk Games/Vantro"); }
  QString cachePath() const { return dataDir() + "/pl_shader.cache"; }
  QString settingsPath() const { return dir_.filePath("config/Marlesk Games/Vantro.conf"); }

  // Call it before start(): the child reads the file when it runs, and sync() has put the value on
  // disk by then.
  void storeSetting(const QString &key, const QVariant &value) {
    QSettings store(settingsPath(), QSettings::IniFormat);
    store.setValue(key, value);
    store.sync();
  }

  // Runs the child to its end and checks that it exited with 0 and reported its window destroyed.
  // The checks are EXPECT because ASSERT needs a function returning void, so a caller still gets
  // the result of a failed run.
  Start start(const QStringList &args = {}, const QMap<QString, QString> &extraEnv = {}) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", dir_.path());
    env.insert("XDG_CONFIG_HOME", dir_.filePath("config"));
    env.insert("XDG_DATA_HOME", dir_.filePath("data"));
    // Qt expects a runtime folder that only its owner can enter, which is how QTemporaryDir
    // creates one.
    env.insert("XDG_RUNTIME_DIR", dir_.path());
    env.insert("QT_QPA_PLATFORM", "xcb");
    // No session bus here: Qt's D-Bus thread would try to start one and leave libdbus's buffers.
    env.insert("DBUS_SESSION_BUS_ADDRESS", "disabled:");
    // Values inherited from the caller's shell could force the fallback or change the driver. They
    // are removed before extraEnv is applied, otherwise a test's own values would be lost.
    for (const char *name : {"VEXLIN_FORCE_VULKAN_FALLBACK", "VK_ICD_FILENAMES", "VK_DRIVER_FILES", "VK_INSTANCE_LAYERS"})
      env.remove(name);
    for (auto it = extraEnv.cbegin(); it != extraEnv.cend(); ++it) env.insert(it.key(), it.value());
    Start result;
    // With -a, xvfb-run looks for a free display number, so starts running side by side do not
    // collide.
    result.output = runToEnd("xvfb-run", QStringList{"-a", QStringLiteral(VANTRO_WINDOW_CHILD)} + args, env,
                             &result.exitCode);
    result.values = keyValues(result.output);
    EXPECT_EQ(result.exitCode, 0) << result.output.right(3000).toStdString();
    EXPECT_EQ(result.values.value("destroyed"), "true");
    return result;
  }

  QTemporaryDir dir_;
};

// The envelope anyone can compute from a cache: the earlier layout (magic, format 1, libplacebo's
// API version, the GPU identity, the length, the cache) closed by a plain SHA-256 over it.
QByteArray plainHashEnvelope(const QString &gpu, const QByteArray &cache) {
  // The argument's type sets the field's width: quint32(1) is appended as the bytes 01 00 00 00.
  const auto number = [](QByteArray *out, auto value) {
    char bytes[sizeof value];
    qToLittleEndian(value, bytes);
    out->append(bytes, sizeof value);
  };
  // The explicit length keeps the closing zero byte, which a plain C string would lose: seven
  // letters and the zero make eight bytes.
  QByteArray out("VNTRPLC\0", 8);
  number(&out, quint32(1));
  number(&out, quint32(PL_API_VER));
  // The length counts UTF-8 bytes, not QString characters, because it must match the bytes
  // appended next.
  number(&out, quint32(gpu.toUtf8().size()));
  out.append(gpu.toUtf8());
  number(&out, quint64(cache.size()));
  out.append(cache);
  // The digest is computed before append() changes the array, so it covers everything ahead of it.
  // For "10005-0-1" and a cache of 20 bytes the total is 8 + 4 + 4 + 4 + 9 + 8 + 20 + 32 = 89
  // bytes.
  out.append(QCryptographicHash::hash(out, QCryptographicHash::Sha256));
  return out;
}

// The window's own log lines (libplacebo's left out): a bad cache file must add none.
QStringList windowLogLines(const QString &output) {
  QStringList lines;
  for (const QString &line : output.split('\n'))
    if (line.startsWith("vexlin.gui: ") && !line.startsWith("vexlin.gui: [libplacebo]")) lines << line;
  return lines;
}

// "vendor-device-driver" in lower-case hexadecimal, from vulkaninfo's summary of the first GPU.
QString vulkaninfoIdentity() {
  QProcess info;
  info.start("vulkaninfo", {"--summary"});
  // A missing or hanging tool gives an empty identity, which the caller turns into a failure with
  // an ASSERT.
  if (!info.waitForFinished(60000)) return {};
  const QString text = QString::fromUtf8(info.readAllStandardOutput());
  const auto field = [&](const char *name) {
    // match() stops at the first occurrence, and that is what limits the result to the first GPU
    // listed.
    return QRegularExpression(QStringLiteral("%1\\s*=\\s*(\\S+)").arg(QLatin1String(name))).match(text).captured(1);
  };
  const QStringList driver = field("driverVersion").split('.');
  if (driver.size() != 3) return {};
  // The summary prints the version as three numbers, while the identity holds it packed: major
  // shifted by 22 bits, minor by 12, then patch. So 0.0.1 becomes 1, and 1.2.3 becomes 402003 in
  // hexadecimal.
  const uint32_t version = VK_MAKE_API_VERSION(0, driver[0].toUInt(), driver[1].toUInt(), driver[2].toUInt());
  bool ok = false;
  // Base 16 accepts the leading 0x, so "0x10005" is read and written back as "10005".
  const uint vendor = field("vendorID").toUInt(&ok, 16);
  const uint device = field("deviceID").toUInt(&ok, 16);
  return QStringLiteral("%1-%2-%3").arg(vendor, 0, 16).arg(device, 0, 16).arg(version, 0, 16);
}

TEST_F(WindowStarts, VulkanOnLavapipeNamesTheGpu) {
  const Start s = start();
  EXPECT_EQ(s.values.value("backend"), "0");
  // The expected identity comes from a separate program, so the window's answer is not compared
  // with itself.
  const QString expected = vulkaninfoIdentity();
  ASSERT_FALSE(expected.isEmpty());
  EXPECT_EQ(s.values.value("gpu"), expected);
  EXPECT_EQ(s.values.value("reason"), "");
  // lavapipe has no video-decode queue family.
  EXPECT_EQ(s.values.value("decode1"), "null");
  EXPECT_TRUE(s.output.contains("vexlin.gui: [libplacebo] "));
  EXPECT_EQ(s.values.value("qmlBackend"), "child");
}

TEST_F(WindowStarts, ForcedFallbackWithAnEmptyValue) {
  // The variable is set but empty: its presence alone forces the fallback.
  const Start s = start({}, {{"VEXLIN_FORCE_VULKAN_FALLBACK", ""}});
  EXPECT_EQ(s.values.value("backend"), "1");
  EXPECT_EQ(s.values.value("reason"), "Forced Vulkan fallback for testing");
  EXPECT_TRUE(s.output.contains("Vulkan renderer initialization failed, falling back to OpenGL: Forced Vulkan fallback "
                                "for testing"));
  EXPECT_EQ(s.values.value("gpu"), "unknown");
}

TEST_F(WindowStarts, OpenGLChosenInTheSettingsFile) {
  storeSetting("settings/render_backend", "opengl");
  const Start s = start({"--gl-from-thread"});
  // The context operations run on the context's thread for a caller on another.
  EXPECT_EQ(s.values.value("glFromThread"), "true");
  EXPECT_EQ(s.values.value("backend"), "1");
  EXPECT_EQ(s.values.value("gpu"), "unknown");
  EXPECT_EQ(s.values.value("decode1"), "null");
  // OpenGL by choice is not a failure, so the reason stays empty, unlike in the forced fallback.
  EXPECT_EQ(s.values.value("reason"), "");
  EXPECT_FALSE(s.output.contains("falling back"));
}

TEST_F(WindowStarts, DeviceWithoutWaitSemaphoresFallsBack) {
  const Start s = start({"--no-wait-semaphores"});
  EXPECT_EQ(s.values.value("backend"), "1");
  // A single unresolved function gives up Vulkan as a whole, and the reason names it.
  EXPECT_EQ(s.values.value("reason"), "Failed to resolve Vulkan symbol vkWaitSemaphores");
}

TEST_F(WindowStarts, FailedDecodeContextIsRetriedThenKept) {
  const Start s = start({"--decode-seam"});
  EXPECT_EQ(s.values.value("backend"), "0");
  EXPECT_EQ(s.values.value("decode1"), "null");
  EXPECT_EQ(s.output.count("Failed to create Vulkan decode context"), 1);
  EXPECT_EQ(s.values.value("decode2"), "context");
  EXPECT_EQ(s.values.value("decodeSame"), "true");
  // Two initialisations in all: the failed one, which is not remembered as final, and the
  // successful one, whose context is then handed out again.
  EXPECT_EQ(s.values.value("decodeInits"), "2");
}

TEST_F(WindowStarts, ValidationLayerReportsNothing) {
  const Start s = start({}, {{"VK_INSTANCE_LAYERS", "VK_LAYER_KHRONOS_validation"},
                             {"VK_LOADER_DEBUG", "layer"},
                             {"VK_KHRONOS_VALIDATION_REPORT_FLAGS", "error,warn"},
                             {"VK_KHRONOS_VALIDATION_DEBUG_ACTION", "VK_DBG_LAYER_ACTION_LOG_MSG"}});
  // Without the layer the two checks for its messages would pass on an empty ground, so the
  // loader's own log must first show that it was inserted.
  ASSERT_TRUE(s.output.contains("Insert instance layer \"VK_LAYER_KHRONOS_validation\""));
  EXPECT_EQ(s.values.value("backend"), "0");
  EXPECT_FALSE(s.output.contains("Validation Error")) << s.output.toStdString();
  EXPECT_FALSE(s.output.contains("VUID-")) << s.output.toStdString();
}

TEST_F(WindowStarts, SecondStartLoadsTheCacheOnlyWhenItsEnvelopeHolds) {
  ScopedEnv env;  // this process opens the envelopes with the children's key
  env.set("XDG_DATA_HOME", QFile::encodeName(dir_.filePath("data")));
  const Start first = start();
  EXPECT_EQ(first.values.value("cacheLoaded"), "0");
  const Start second = start();
  EXPECT_EQ(second.values.value("cacheLoaded"), first.values.value("cacheSize"));
  // Equal sizes alone would also hold if nothing had been saved and both were 0.
  EXPECT_NE(second.values.value("cacheLoaded"), "0");

  QFile file(cachePath());
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QByteArray good = file.readAll();
  file.close();
  const QString gpu = second.values.value("gpu");
  const QByteArray inner = ShaderCacheFile::unwrap(good, gpu);
  ASSERT_FALSE(inner.isEmpty());
  QByteArray flipped = good;
  // One bit in the middle byte changes; the length stays the same, so a size check could not
  // notice it.
  flipped[flipped.size() / 2] = char(flipped[flipped.size() / 2] ^ 0x01);
  // Each row breaks one condition. The foreign GPU row is properly sealed but for another
  // identity, and the half-length row has a correct plain hash but was made without the key.
  const struct {
    const char *name;
    QByteArray bytes;
  } rows[] = {
      {"empty", QByteArray()},
      {"truncated", good.left(good.size() - 1)},
      {"bit flipped", flipped},
      {"oversized", good + QByteArray(ShaderCacheFile::kMaxCacheBytes + 1024, 'x')},
      {"foreign GPU", ShaderCacheFile::wrap("1002-73bf-1", ShaderCacheFile::unwrap(good, gpu))},
      {"bare renderer bytes", ShaderCacheFile::unwrap(good, gpu)},
      {"rewrapped at half length", plainHashEnvelope(gpu, inner.left(inner.size() / 2))},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    QFile out(cachePath());
    // Each row rewrites the whole file, because the previous start may have saved a new cache over
    // it.
    ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
    out.write(row.bytes);
    out.close();
    const Start s = start();
    EXPECT_EQ(s.values.value("cacheLoaded"), "0");
    // Compared with a start that loaded a good cache, so the usual lines cancel out and only an
    // extra or missing one fails.
    EXPECT_EQ(windowLogLines(s.output), windowLogLines(second.output));
  }
}

TEST_F(WindowStarts, MissingDataFolderLoadsAndSavesNothing) {
  // SetUp() made the folder, so it has to be removed again before the start.
  ASSERT_TRUE(QDir(dataDir()).removeRecursively());
  const Start s = start();
  EXPECT_EQ(s.values.value("cacheLoaded"), "0");
  EXPECT_FALSE(QFileInfo::exists(dataDir()));
}

// --- without a display ---

TEST(WindowProfile, StoredPresetGivesTheVideoPreset) {
  QTemporaryDir dir;
  ScopedEnv env;
  env.set("XDG_CONFIG_HOME", QFile::encodeName(dir.path()));
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir.path());
  QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, dir.path());
  QCoreApplication::setOrganizationName("Marlesk Games");
  QCoreApplication::setApplicationName("Vantro");
  // An absent value, an unknown text and the number 7 all give 2, the same preset as
  // "high_quality".
  const struct {
    const char *name;
    QVariant stored;
    int preset;
  } rows[] = {
      {"absent", QVariant(), 2},
      {"fast", "fast", 0},
      {"default", "default", 1},
      {"high quality", "high_quality", 2},
      {"high quality spatial", "high_quality_spatial", 3},
      {"advanced spatial", "high_quality_advanced_spatial", 4},
      {"custom", "custom", 5},
      {"7", 7, 2},
      {"text", "sharpest", 2},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    {
      // The store is destroyed, and with that written out, before Settings reads the file. The
      // rows share this file, so the absent row has to remove the key.
      QSettings store(dir.filePath("Marlesk Games/Vantro.conf"), QSettings::IniFormat);
      if (row.stored.isValid())
        store.setValue("settings/placebo_preset", row.stored);
      else
        store.remove("settings/placebo_preset");
    }
    Settings settings;
    EXPECT_EQ(QmlMainWindow::videoPresetFor(WindowProfile::read(settings).placeboPreset), row.preset);
  }
  // -1 and 6 lie just outside the range 0 to 5; every number outside gives 2, and those inside are
  // kept.
  for (int stored : {-1, 6, 7, 1000}) EXPECT_EQ(QmlMainWindow::videoPresetFor(stored), 2) << stored;
  for (int stored = 0; stored <= 5; ++stored) EXPECT_EQ(QmlMainWindow::videoPresetFor(stored), stored);
}

TEST(ShaderCacheEnvelope, OnlyAnIntactEnvelopeOfThisGpuOpens) {
  QTemporaryDir data;
  ScopedEnv env;
  env.set("XDG_DATA_HOME", QFile::encodeName(data.path()));
  const QByteArray cache("renderer cache bytes", 20);
  const QByteArray good = ShaderCacheFile::wrap("10005-0-1", cache);
  EXPECT_EQ(ShaderCacheFile::unwrap(good, "10005-0-1"), cache);
  EXPECT_TRUE(ShaderCacheFile::unwrap(good, "10005-0-2").isEmpty());
  // Every proper prefix is tried, from no bytes to all but the last, so a cut inside any field
  // must be refused and not read past the end.
  for (qsizetype cut = 0; cut < good.size(); ++cut)
    ASSERT_TRUE(ShaderCacheFile::unwrap(good.left(cut), "10005-0-1").isEmpty()) << cut;
  // The top bit of each byte is flipped in turn, so no part of the envelope, its lengths included,
  // may go unchecked.
  for (qsizetype at = 0; at < good.size(); ++at) {
    QByteArray flipped = good;
    flipped[at] = char(flipped[at] ^ 0x80);
    ASSERT_TRUE(ShaderCacheFile::unwrap(flipped, "10005-0-1").isEmpty()) << at;
  }
  EXPECT_TRUE(ShaderCacheFile::unwrap(good + "x", "10005-0-1").isEmpty());
  // Only this user's client makes an envelope that opens: one anybody can compute does not, and
  // neither does one sealed under another user's key.
  EXPECT_TRUE(ShaderCacheFile::unwrap(plainHashEnvelope("10005-0-1", cache), "10005-0-1").isEmpty());
  QTemporaryDir other;
  // Only the data folder changes; the bytes and the GPU are those that opened above. The key
  // therefore depends on this folder.
  env.set("XDG_DATA_HOME", QFile::encodeName(other.path()));
  EXPECT_TRUE(ShaderCacheFile::unwrap(good, "10005-0-1").isEmpty());
  // One byte over the limit is refused when sealing too, and an empty result is how wrap() reports
  // it.
  EXPECT_TRUE(ShaderCacheFile::wrap("gpu", QByteArray(ShaderCacheFile::kMaxCacheBytes + 1, 'x')).isEmpty());
}

TEST(GlVendor, MakerFromTheVendorText) {
  // "Corporation" contains the letters "ati", so a search for ATI that ignored case would take
  // NVIDIA's text for AMD's. An empty text is Other.
  const struct {
    const char *vendor;
    GlVendor kind;
  } rows[] = {
      {"ATI Technologies Inc.", GlVendor::Amd},
      {"AMD", GlVendor::Amd},
      {"Advanced Micro Devices, Inc. (AMD)", GlVendor::Amd},
      {"NVIDIA Corporation", GlVendor::Nvidia},
      {"Intel", GlVendor::Other},
      {"Mesa", GlVendor::Other},
      {"Mesa/X.org", GlVendor::Other},
      {"", GlVendor::Other},
  };
  for (const auto &row : rows) EXPECT_EQ(glVendorKind(row.vendor), row.kind) << row.vendor;
}

}  // namespace
