// The product decoder choice and crash guard on the real app store: an INI file in a temporary
// XDG_CONFIG_HOME, each step also read back from the file on disk.
#include "productdecoderruntime.h"

#include "scoped_env.h"
#include "window_test_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

using namespace ProductDecoderRuntime;

// The two contexts differ in the part before the bar and share the version after it, so a test
// that passes from kA to kB stands for a change of GPU under the same program version. The crash
// test checks that attemptContext("10005-0-1") gives exactly kA.
const QString kA = "10005-0-1|0.6.17";
const QString kB = "1002-73bf-1f|0.6.17";
// Relative to "vantro/graphics/", which onDisk() puts in front. An empty map from onDisk() speaks
// for these five records only, so a new record has to be added here to be covered.
const char *const kKeys[] = {"decoder_attempt/active", "decoder_attempt/context", "decoder_attempt/name",
                             "decoder_quarantine/context", "decoder_quarantine/names"};

// Every test gets a fresh folder, so no attempt or quarantine passes from one test to the next.
class DecoderGuard : public ::testing::Test {
 protected:
  void SetUp() override {
    testApplication();
    // The two names pick the file a default-constructed QSettings opens, so they must agree with
    // iniPath(). The version must agree with the end of kA and kB.
    QCoreApplication::setOrganizationName("Marlesk Games");
    QCoreApplication::setApplicationName("Vantro");
    QCoreApplication::setApplicationVersion("0.6.17");
    ASSERT_TRUE(dir_.isValid());
    env_.set("XDG_CONFIG_HOME", QFile::encodeName(dir_.path()));
    // Qt keeps the user folder of its stores for the whole process; point it here for this test.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir_.path());
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, dir_.path());
  }

  QString iniPath() const { return dir_.filePath("Marlesk Games/Vantro.conf"); }

  // The five records as the file on disk holds them (read from a copy, past Qt's cache).
  QMap<QString, QString> onDisk() {
    const QString copy = dir_.filePath("copy.ini");
    // QFile::copy() refuses to overwrite, so without this the second call in a test would find the
    // old copy and return an empty map.
    QFile::remove(copy);
    QMap<QString, QString> records;
    // No store file reads as no records, so the isEmpty() checks hold whether the file is absent
    // or merely holds none of the keys.
    if (!QFile::copy(iniPath(), copy)) return records;
    QSettings disk(copy, QSettings::IniFormat);
    for (const char *key : kKeys) {
      const QVariant value = disk.value(QStringLiteral("vantro/graphics/") + key);
      // Absent records stay out of the map, so contains() shows absence, while value() gives an
      // empty text for it. Lists are joined by commas: cuda and d3d11va read as "cuda,d3d11va".
      if (value.isValid()) records.insert(key, value.toStringList().join(','));
    }
    return records;
  }

  // QSettings::setPath() acts on this process only; a child finds the same store through the
  // variable.
  QProcessEnvironment childEnvironment() const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_CONFIG_HOME", dir_.path());
    return env;
  }

  // Declared before env_ and so destroyed after it: the folder outlives the variable that points
  // to it.
  QTemporaryDir dir_;
  ScopedEnv env_;
};

TEST(DecoderChoice, RequestOfferAndQuarantineGiveTheRow) {
  const QStringList offered{"none", "vulkan", "cuda", "auto"};
  // The request is trimmed and its case ignored, but the two lists are matched as written:
  // "vulkan" does not find an offered "Vulkan", and a quarantined "CUDA" does not stop "cuda".
  // Empty, blank and "none" count as a request for software, whereas a name not offered or
  // quarantined counts as a fallback.
  const struct {
    const char *requested;
    QStringList available;
    QStringList quarantined;
    const char *decoder;
    const char *reason;
  } rows[] = {
      {" VULKAN ", offered, {}, "vulkan", "explicit"},
      {"", offered, {}, "", "software_requested"},
      {"   ", offered, {}, "", "software_requested"},
      {" None ", offered, {}, "", "software_requested"},
      {"AUTO", offered, {}, "", "auto_software_safe_default"},
      {"cuda", offered, {"cuda"}, "", "software_fallback"},
      {"d3d11va", offered, {}, "", "software_fallback"},
      {"vulkan", {"none", "Vulkan", "auto"}, {}, "", "software_fallback"},
      {"cuda", offered, {"CUDA"}, "cuda", "explicit"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.requested);
    const WindowsDecoderSelection selection = selectWindowsDecoder(row.requested, row.available, row.quarantined);
    EXPECT_EQ(selection.decoder.toStdString(), row.decoder);
    EXPECT_EQ(selection.reason.toStdString(), row.reason);
  }
}

TEST_F(DecoderGuard, QuarantineOfAnotherContextIsDropped) {
  QSettings store;
  quarantineAttempt(store, kA, "cuda");
  EXPECT_EQ(onDisk().value("decoder_quarantine/names"), "cuda");
  EXPECT_TRUE(consumeInterruptedAttempt(store, kB).isEmpty());
  // The records are deleted, not just passed over, so a later return to kA would not bring the
  // entry back.
  EXPECT_TRUE(onDisk().isEmpty());
}

TEST_F(DecoderGuard, InterruptedAttemptIsQuarantinedOnceUnderItsContext) {
  QSettings store;
  quarantineAttempt(store, kA, "cuda");
  beginAttempt(store, kA, "d3d11va");
  // Nothing here calls sync(): the record must reach the disk within beginAttempt(), or a crash
  // straight after it would leave no trace.
  EXPECT_EQ(onDisk().value("decoder_attempt/active"), "true");
  EXPECT_EQ(onDisk().value("decoder_attempt/context"), kA);
  EXPECT_EQ(onDisk().value("decoder_attempt/name"), "d3d11va");

  EXPECT_EQ(consumeInterruptedAttempt(store, kA), (QStringList{"cuda", "d3d11va"}));
  const QMap<QString, QString> after = onDisk();
  EXPECT_EQ(after.value("decoder_quarantine/names"), "cuda,d3d11va");
  EXPECT_FALSE(after.contains("decoder_attempt/active"));
  // With the attempt gone, a second call returns the same list and leaves the file unchanged.
  EXPECT_EQ(consumeInterruptedAttempt(store, kA), (QStringList{"cuda", "d3d11va"}));
  EXPECT_EQ(onDisk(), after);

  // Now both a quarantine and an open attempt belong to kA. Under kB both go, and the interrupted
  // "vulkan" is not quarantined.
  beginAttempt(store, kA, "vulkan");
  EXPECT_TRUE(consumeInterruptedAttempt(store, kB).isEmpty());
  EXPECT_TRUE(onDisk().isEmpty());
}

TEST_F(DecoderGuard, InactiveOrNamelessAttemptsAreRemovedWithoutAnEntry) {
  QSettings store;
  // QVariant would convert the text "yes" to true, so the second row shows that plain conversion
  // is not enough to make an attempt active.
  const struct {
    const char *name;
    QVariant active;
    QVariant decoder;
  } rows[] = {{"inactive", false, "vulkan"},
              {"active as other text", "yes", "vulkan"},
              {"empty name", true, ""},
              {"name of the wrong type", true, QStringList{"vulkan", "cuda"}}};
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    store.setValue("vantro/graphics/decoder_attempt/active", row.active);
    // The context matches the one consumed below, so a row cannot be dropped merely for being
    // foreign.
    store.setValue("vantro/graphics/decoder_attempt/context", kA);
    store.setValue("vantro/graphics/decoder_attempt/name", row.decoder);
    store.sync();
    EXPECT_TRUE(consumeInterruptedAttempt(store, kA).isEmpty());
    EXPECT_TRUE(onDisk().isEmpty());
  }
}

TEST_F(DecoderGuard, EmptyDecoderOpensNoAttempt) {
  QSettings store;
  beginAttempt(store, kA, "vulkan");
  // An empty name also closes the attempt already open: the "vulkan" record is gone afterwards.
  beginAttempt(store, kA, "");
  EXPECT_TRUE(onDisk().isEmpty());
  beginAttempt(store, kA, "cuda");
  completeAttempt(store);
  EXPECT_TRUE(onDisk().isEmpty());
}

TEST_F(DecoderGuard, QuarantineKeepsOneEntryAndRewritesTheContext) {
  QSettings store;
  quarantineAttempt(store, kA, "vulkan");
  quarantineAttempt(store, kA, "vulkan");
  EXPECT_EQ(onDisk().value("decoder_quarantine/names"), "vulkan");
  beginAttempt(store, kB, "cuda");
  // An empty name adds no entry, yet it still closes the attempt and moves the quarantine to kB,
  // which drops kA's "vulkan".
  quarantineAttempt(store, kB, "");
  const QMap<QString, QString> disk = onDisk();
  EXPECT_EQ(disk.value("decoder_quarantine/context"), kB);
  EXPECT_EQ(disk.value("decoder_quarantine/names"), "");
  EXPECT_FALSE(disk.contains("decoder_attempt/name"));
}

TEST_F(DecoderGuard, CrashedProcessLeavesTheAttemptForTheNextStart) {
  const QString lavapipe = attemptContext("10005-0-1");
  EXPECT_EQ(lavapipe, kA);
  QProcess::ExitStatus status = QProcess::NormalExit;
  runToEnd(QStringLiteral(VANTRO_DECODER_GUARD_CHILD), {"crash", lavapipe, "vulkan"}, childEnvironment(), nullptr,
           &status);
  // A regular exit could leave a record too; this makes sure the process really died.
  EXPECT_EQ(status, QProcess::CrashExit);
  EXPECT_EQ(onDisk().value("decoder_attempt/name"), "vulkan");

  QSettings store;
  EXPECT_EQ(consumeInterruptedAttempt(store, lavapipe), QStringList{"vulkan"});
  // The first call turned the attempt into a quarantine entry; the repeated call supplies that
  // entry to the choice, so "vulkan" is refused although it is offered.
  const WindowsDecoderSelection next =
      selectWindowsDecoder("vulkan", {"none", "vulkan", "auto"}, consumeInterruptedAttempt(store, lavapipe));
  EXPECT_EQ(next.decoder, "");
  EXPECT_EQ(next.reason, "software_fallback");
}

TEST_F(DecoderGuard, SecondProcessSeesTheRecordsAsSoonAsTheCallReturns) {
  QProcess writer;
  writer.setProcessEnvironment(childEnvironment());
  writer.start(QStringLiteral(VANTRO_DECODER_GUARD_CHILD), {"quarantine", kA, "cuda"});
  ASSERT_TRUE(writer.waitForReadyRead(60000));
  ASSERT_TRUE(writer.readLine().startsWith("done=true"));
  // The writer is still running: only what its sync put on disk can be read.
  const QMap<QString, QString> read =
      keyValues(runToEnd(QStringLiteral(VANTRO_DECODER_GUARD_CHILD), {"read"}, childEnvironment()));
  // Done only after the reader has finished, so that the writer's exit cannot be what saved the
  // records.
  writer.closeWriteChannel();
  EXPECT_TRUE(writer.waitForFinished(60000));
  EXPECT_EQ(read.value("decoder_quarantine/context"), kA);
  EXPECT_EQ(read.value("decoder_quarantine/names"), "cuda");
  EXPECT_EQ(read.value("decoder_attempt/active"), "<absent>");
}

TEST_F(DecoderGuard, UnwritableStoreStillChooses) {
  ASSERT_TRUE(QDir().mkpath(dir_.filePath("Marlesk Games")));
  {
    // The inner scope destroys the store, and so writes it out, before the file becomes read-only.
    QSettings store;
    quarantineAttempt(store, kA, "cuda");
  }
  ASSERT_TRUE(QFile::setPermissions(iniPath(), QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther));
  {
    QSettings store;
    beginAttempt(store, kA, "vulkan");
    const QStringList quarantined = consumeInterruptedAttempt(store, kA);
    // The superuser can write despite the file mode, so the attempt may or may not have been
    // recorded. Either result is accepted as long as the choice agrees with the returned list.
    EXPECT_EQ(selectWindowsDecoder("vulkan", {"vulkan"}, quarantined).reason,
              quarantined.contains("vulkan") ? "software_fallback" : "explicit");
    quarantineAttempt(store, kA, "vulkan");
    completeAttempt(store);
  }
  // A folder in place of the store's file cannot be written even by the superuser.
  ASSERT_TRUE(QFile::remove(iniPath()));
  ASSERT_TRUE(QDir().mkpath(iniPath()));
  QSettings store;
  beginAttempt(store, kA, "vulkan");
  EXPECT_EQ(store.status(), QSettings::AccessError);
  // Consuming under kB keeps an attempt held only in memory for kA from blocking the choice.
  EXPECT_EQ(selectWindowsDecoder(" Vulkan", {"vulkan"}, consumeInterruptedAttempt(store, kB)).decoder, "vulkan");
  quarantineAttempt(store, kA, "vulkan");
  completeAttempt(store);
}

}  // namespace
