// Migrations of hand-written old stores, checked in the files and through a fresh process.
#include "settings.h"

#include "productsettingsmigration.h"

#include "gui/settings/settings_fixture.h"

namespace {

using vtest::SettingsTest;

// Apart from the product migration test, the tests write a store by hand, let a separate process
// open it through Construct, and read the outcome through Value, so they check what reached the
// file and not what this process holds in memory.
class MigrationTest : public SettingsTest {
 protected:
  // Runs a fresh probe's construction and returns its whole standard output.
  QString Construct() {
    // The probe migrates the store while it constructs its settings, and its log lines are what
    // callers search. The output is read only after the process has ended, because an earlier read
    // would return just the part that had arrived.
    QProcess p;
    p.setProcessEnvironment(Env());
    p.start(VANTRO_SETTINGS_PROBE, {"open"});
    p.waitForFinished();
    return QString::fromUtf8(p.readAllStandardOutput());
  }
  // The probe prints the stored type, a colon and the value, or "<absent>". A key that holds an
  // empty string therefore reads as "QString:" and can be told apart from a key that is gone.
  QString Value(const QString &key) { return Probe({"value=app," + key}).value(0); }
};

TEST_F(MigrationTest, VersionOneStoresGetTheCurrentHostFieldsAndDecoderKey) {
  // The old decoder value "none" leaves no new key at all, another value is carried over
  // unchanged, and a store with no decoder line ends up with the new key present but empty.
  struct Case {
    const char *decoder_line;
    const char *hw_decoder;
  } cases[] = {{"hw_decode_engine=none\n", "<absent>"},
               {"hw_decode_engine=d3d11va\n", "QString:d3d11va"},
               {"", "QString:"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.hw_decoder);
    // Keys under [General] are the ones QSettings addresses without a group, hence the plain
    // "version" below. In the MAC value the escaped quote is the byte 0x22, so the six bytes read
    // 00 11 22 aa bb cc, which is how the host line begins further down.
    WriteAll(StoreFile("Vantro"), QByteArray("[General]\nversion=1\n[settings]\n") + c.decoder_line +
                                      "[registered_hosts]\nsize=1\n1\\gen4_nickname=Sala\n"
                                      "1\\gen4_mac=@ByteArray(\\0\\x11\\\"\\xaa\\xbb\\xcc)\n1\\ap_ssid=s\n");
    const QString out = Construct();
    EXPECT_TRUE(out.contains("[I] Migrating settings to 2")) << out.toStdString();
    EXPECT_EQ(Value("settings/hw_decoder"), c.hw_decoder);
    EXPECT_EQ(Value("settings/hw_decode_engine"), "<absent>");
    EXPECT_EQ(Value("registered_hosts/1/server_nickname"), "QString:Sala");
    // The written host entry has no target, so this value is supplied by the migration.
    EXPECT_EQ(Value("registered_hosts/1/target"), "QString:1000");
    EXPECT_EQ(Value("registered_hosts/1/gen4_mac"), "<absent>");
    // The first 23 characters are the MAC (12), the nickname (4), the target (4) and three
    // separators; what follows them in the line is not compared.
    EXPECT_EQ(Probe({"hosts"}).value(0).left(23), "001122aabbcc|Sala|1000|");
    EXPECT_EQ(Value("version"), "QString:2");
  }
}

TEST_F(MigrationTest, StoreWithoutVersionKeepsOldFieldsAndNewerVersionIsOnlyLogged) {
  WriteAll(StoreFile("Vantro"), "[registered_hosts]\nsize=1\n1\\gen4_nickname=Sala\n");
  Construct();
  EXPECT_EQ(Value("registered_hosts/1/gen4_nickname"), "QString:Sala");
  // A store newer than the program keeps its data: the old decoder key survives. Its version
  // number is still replaced by 2.
  WriteAll(StoreFile("Vantro"), "[General]\nversion=3\n[settings]\nhw_decode_engine=x\n");
  const QString out = Construct();
  EXPECT_TRUE(out.contains("[E] \x1b[0mSettings version 3 is higher than application one (2)")) << out.toStdString();
  EXPECT_EQ(Value("settings/hw_decode_engine"), "QString:x");
  EXPECT_EQ(Value("version"), "QString:2");
  // A version that is not a number starts no migration, just like a missing one.
  WriteAll(StoreFile("Vantro"), "[General]\nversion=abc\n[registered_hosts]\nsize=1\n1\\gen4_nickname=Sala\n");
  EXPECT_FALSE(Construct().contains("Migrating"));
}

TEST_F(MigrationTest, OldVideoKeysMoveToTheLocalGen5Keys) {
  // Both fps=30 and fps_local_gen5=60 are present, and the old key wins: the new key ends as 30
  // and the old one is removed.
  WriteAll(StoreFile("Vantro"),
           "[settings]\nresolution=540p\nfps=30\nfps_local_gen5=60\ncodec=h264\nbitrate=7000\n");
  Construct();
  EXPECT_EQ(Probe({"value=app,settings/resolution_local_gen5", "value=app,settings/fps_local_gen5",
                   "value=app,settings/codec_local_gen5", "value=app,settings/bitrate_local_gen5",
                   "value=app,settings/fps", "value=app,settings/resolution"}),
            (QStringList{"QString:540p", "QString:30", "QString:h264", "QString:7000", "<absent>", "<absent>"}));
}

TEST_F(MigrationTest, ControllerIdentifiersAreRewritten) {
  // Both parts are read as decimal and written in hexadecimal with at least four digits: 1118
  // becomes 0x045e, and 70000 needs five digits, 0x11170. An empty part, one with hexadecimal
  // letters such as 054c, or one beyond 32 bits such as 4294967296 becomes zero. Text with three
  // parts, with an x in it, or already in the new form stays as it is.
  struct Case {
    const char *stored;
    const char *expected;
  } cases[] = {{"1118:2821", "0x045e:0x0b05"}, {"1356:3302", "0x054c:0x0ce6"}, {"70000:1", "0x11170:0x0001"},
               {"1118:", "0x045e:0x0000"},     {"054c:0ce6", "0x0000:0x0000"}, {"4294967296:1", "0x0000:0x0001"},
               {"1:2:3", "1:2:3"},             {"0x045e:0x0b05", "0x045e:0x0b05"}, {"12x:3", "12x:3"},
               {"\\x664:1", "0x0000:0x0001"}};  // a non-ASCII digit (U+0664) is no digit here
  // The size covers the ten cases plus the guid entry written as number 11. A new case needs a
  // larger size and a new number for that last entry.
  QByteArray store = "[controller_mappings]\nsize=11\n";
  int i = 1;
  for (const Case &c : cases) {
    store += QByteArray::number(i) + "\\vidpid=" + c.stored + "\n" + QByteArray::number(i) +
             "\\controller_mapping=m" + QByteArray::number(i) + "\n";
    i++;
  }
  // An entry that has only a guid keeps its text unchanged but moves it to the vidpid key.
  store += "11\\guid=030000004c050000e60c000000000000\n11\\controller_mapping=g\n";
  WriteAll(StoreFile("Vantro"), store);
  Construct();
  i = 1;
  for (const Case &c : cases) {
    EXPECT_EQ(Value(QString("controller_mappings/%1/vidpid").arg(i)), QString("QString:") + c.expected) << c.stored;
    i++;
  }
  EXPECT_EQ(Value("controller_mappings/11/vidpid"), "QString:030000004c050000e60c000000000000");
  EXPECT_EQ(Value("controller_mappings/11/guid"), "<absent>");
  // Once rewritten, further constructions leave the store as it is.
  const QByteArray once = ReadAll(StoreFile("Vantro"));
  Construct();
  EXPECT_EQ(ReadAll(StoreFile("Vantro")), once);
}

TEST_F(MigrationTest, AbsentMappingArrayGainsSizeZero) {
  Construct();
  EXPECT_EQ(Value("controller_mappings/size"), "QString:0");
}

TEST_F(MigrationTest, ProductMigrationsRunOnce) {
  { Settings s; }
  QSettings app("Marlesk Games", "Vantro");
  Settings s;
  // The first run sets the preset and turns the hardware decoder off. The values chosen next
  // differ from those, so a second run that applied anything again would show up in the file
  // comparison.
  applyProductSettingsMigrations(app, &s);
  EXPECT_EQ(s.GetPlaceboPreset(), PlaceboPreset::HighQualityAdvancedSpatial);
  EXPECT_EQ(s.GetHardwareDecoder(), "none");
  s.SetHardwareDecoder("vulkan");
  s.SetPlaceboPreset(PlaceboPreset::Fast);
  const QByteArray before = ReadAll(StoreFile("Vantro"));
  EXPECT_FALSE(applyProductDefaultVideoPresetMigration(app));
  EXPECT_FALSE(applyProductGraphicsResilienceMigration(app));
  applyProductSettingsMigrations(app, &s);
  EXPECT_EQ(ReadAll(StoreFile("Vantro")), before);
  // The flag under vantro/migrations is stored as true, and the decoder chosen after the first run
  // is still there.
  EXPECT_EQ(Probe({"value=app,settings/render_backend", "value=app,settings/hw_decoder",
                   "value=app,vantro/migrations/windows_graphics_resilience_v2"}),
            (QStringList{"QString:vulkan", "QString:vulkan", "QString:true"}));
}

}  // namespace
