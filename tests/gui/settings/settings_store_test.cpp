// The settings object's stores, profiles, export and import, read back from disk and from a
// fresh process.
#include "settings.h"
#include "host.h"

#include <QTemporaryDir>

#include <csignal>
#include <unistd.h>

#include "gui/settings/settings_fixture.h"

namespace {

using vtest::SettingsTest;

// Records the names of the signals a Settings object emits, in order.
QStringList *RecordSignals(Settings *s) {
  // The list is handed out as a raw pointer and frees itself when s is destroyed, so callers must
  // not delete it or read it after s is gone.
  auto *log = new QStringList;
  QObject::connect(s, &QObject::destroyed, [log] { delete log; });
// The macro turns the signal's name into the logged string, so a signal missing from the lines
// below goes unrecorded and an "is empty" check says nothing about it.
#define VANTRO_RECORD(sig) QObject::connect(s, &Settings::sig, [log] { log->append(#sig); });
  VANTRO_RECORD(RegisteredHostsUpdated)
  VANTRO_RECORD(HiddenHostsUpdated)
  VANTRO_RECORD(ManualHostsUpdated)
  VANTRO_RECORD(ControllerMappingsUpdated)
  VANTRO_RECORD(KeyboardMappingUpdated)
  VANTRO_RECORD(ProductInputProfileChanged)
  VANTRO_RECORD(CurrentProfileChanged)
  VANTRO_RECORD(ProfilesUpdated)
#undef VANTRO_RECORD
  return log;
}

TEST_F(SettingsTest, StoresLieInTheirFilesAndReadBackInAFreshProcess) {
  {
    // Both objects end with this block, before a probe process starts, so the cases below compare
    // what reached the disk and not what one object still holds in memory.
    Settings def;
    def.SetAudioVolume(7);
    Settings work("Work");
    work.SetAudioVolume(9);
    work.SetPlaceboUpscaler(PlaceboUpscaler::Bicubic);
    // Writes the key as an empty value. The last case expects "QString:", a key that is present
    // but empty, which the probe tells apart from a missing one ("<absent>" in a later test).
    def.SetCurrentProfile("");
  }
  struct Case {
    const char *what;
    QStringList args;
    // The probe prints type and value. An INI file holds plain text, so the number 7 comes back in
    // a new process as "QString:7".
    QString expected;
  } cases[] = {
      {"default profile and app store are one file", {"value=app,settings/audio_volume"}, "QString:7"},
      {"Work has its own file", {"profile=Work", "value=profile,settings/audio_volume"}, "QString:9"},
      {"Work's keys stay out of the app store", {"value=app,settings/audio_volume"}, "QString:7"},
      {"version 2 in the app store", {"value=app,version"}, "QString:2"},
      {"version 2 in Work's store", {"profile=Work", "value=profile,version"}, "QString:2"},
      {"render store shared", {"value=render,placebo_settings/upscaler"}, "QString:bicubic"},
      {"current profile written empty", {"value=app,settings/current_profile"}, "QString:"},
  };
  for (const Case &c : cases) EXPECT_EQ(Probe(c.args), QStringList{c.expected}) << c.what;
  EXPECT_TRUE(QFile::exists(StoreFile("Vantro")));
  EXPECT_TRUE(QFile::exists(StoreFile("Vantro-Work")));
}

TEST_F(SettingsTest, NewRenderStoreIsSeededOnceAndNotRewritten) {
  { Settings s; }
  EXPECT_EQ(Probe({"value=render,placebo_settings/version", "value=render,placebo_settings/upscaler",
                   "value=render,placebo_settings/contrast_recovery", "value=render,placebo_settings/peak_percentile",
                   "value=render,placebo_settings/deband", "value=render,placebo_settings/peak_detect_preset",
                   "value=render,placebo_settings/color_map_preset"}),
            (QStringList{"QString:0", "QString:ewa_lanczossharp", "QString:0.3", "QString:99.995", "QString:yes",
                         "QString:high_quality", "QString:high_quality"}));
  { Settings s; s.SetPlaceboUpscaler(PlaceboUpscaler::Nearest); }
  // The bytes are taken after the upscaler was changed from its seeded value. If opening the
  // settings seeded the store again, "nearest" would be lost and the comparison after the probe
  // would fail.
  const QByteArray before = ReadAll(StoreFile("pl_render_params"));
  Probe({"open"});
  EXPECT_EQ(ReadAll(StoreFile("pl_render_params")), before);
  EXPECT_TRUE(before.contains("upscaler=nearest"));
}

TEST_F(SettingsTest, ProfileSwitchAndDeletionSignals) {
  Settings s;
  QStringList *log = RecordSignals(&s);
  s.SetCurrentProfile("Work");
  // The first switch to an unknown name also adds it to the list, and the list signal comes first,
  // so a listener to the second signal already finds the name there.
  EXPECT_EQ(*log, (QStringList{"ProfilesUpdated", "CurrentProfileChanged"}));
  log->clear();
  s.SetCurrentProfile("Work");
  // Choosing the current profile again still emits the change signal, but leaves the list alone.
  EXPECT_EQ(*log, QStringList{"CurrentProfileChanged"});
  log->clear();
  s.SetCurrentProfile("");
  EXPECT_EQ(*log, QStringList{"CurrentProfileChanged"});
  // Names are compared with case: "work" joins "Work" as a second profile and does not select the
  // first one.
  s.SetCurrentProfile("work");
  EXPECT_EQ(s.GetProfileNameList(), (QStringList{"Work", "work"}));
  log->clear();
  // Deleting a valid name that is not in the list still emits the full set of signals. Names that
  // break the naming rule are refused without a signal, as a later test checks.
  s.DeleteProfile("Absent");
  EXPECT_EQ(*log, (QStringList{"ProfilesUpdated", "RegisteredHostsUpdated", "HiddenHostsUpdated",
                               "ManualHostsUpdated", "ControllerMappingsUpdated"}));
  s.DeleteProfile("Work");
  EXPECT_EQ(s.GetProfileNameList(), QStringList{"work"});
  // s is still alive here, so the switch and the deletion must already be on disk for another
  // process to see them. Deleting "Work" leaves the current "work" untouched.
  EXPECT_EQ(Probe({"profiles", "current"}), (QStringList{"work", "work"}));
}

TEST_F(SettingsTest, DeletingAnotherProfileEmptiesItsListsAndKeepsOurs) {
  {
    Settings work("Work");
    work.SetManualHost(ManualHost(-1, "10.0.0.9", false, HostMAC()));
    work.SetAudioVolume(3);
  }
  Settings s;
  s.SetManualHost(ManualHost(-1, "own.example", false, HostMAC()));
  // s was opened on the default store and goes on showing that store's hosts after the switch, so
  // the deletion of "Work" below must not touch the one host it holds.
  s.SetCurrentProfile("Work");
  s.DeleteProfile("Work");
  ASSERT_EQ(s.GetManualHostList().size(), 1);
  EXPECT_EQ(s.GetManualHostList()[0].GetHost(), "own.example");
  // An empty host list prints no line, so the single "<absent>" answers for the volume and shows
  // that both the host and the volume are gone.
  EXPECT_EQ(Probe({"profile=Work", "manual", "value=profile,settings/audio_volume"}), QStringList{"<absent>"});
}

TEST_F(SettingsTest, ExportAddsSuffixAndAutoDecoderAndImportRestoresInAnotherProcess) {
  QTemporaryDir out;
  {
    Settings work("Work");
    work.SetHardwareDecoder("vulkan");
    work.SetAudioVolume(42);
    work.SetControllerMapping("0x054c:0x0ce6", "mapping-string");
    work.SetCurrentProfile("Work");
    // A path without a suffix gets ".ini" added, while "other.cfg" keeps the one it has.
    work.ExportSettings(out.filePath("work-export"));
    work.ExportSettings(out.filePath("other.cfg"));
  }
  EXPECT_TRUE(QFile::exists(out.filePath("work-export.ini")));
  EXPECT_TRUE(QFile::exists(out.filePath("other.cfg")));
  QSettings ini(out.filePath("work-export.ini"), QSettings::IniFormat);
  // The profile itself holds "vulkan"; the exported file carries "auto" in its place.
  EXPECT_EQ(ini.value("settings/hw_decoder").toString(), "auto");
  // The import has just this key to tell it which profile to recreate, since the stores are
  // removed before it runs.
  EXPECT_EQ(ini.value("settings/this_profile").toString(), "Work");
  // A new user: the Work store and the profile list are gone.
  QFile::remove(StoreFile("Vantro-Work"));
  QFile::remove(StoreFile("Vantro"));
  EXPECT_EQ(Probe({"import=" + out.filePath("work-export.ini"), "current", "profiles"}),
            (QStringList{"Work", "Work"}));
  EXPECT_EQ(Probe({"profile=Work", "value=profile,settings/audio_volume", "mappings"}),
            (QStringList{"QString:42", "0x054c:0x0ce6|mapping-string"}));
}

TEST_F(SettingsTest, DefaultProfileExportCarriesAppKeysAndImportsIntoOwnStore) {
  QTemporaryDir out;
  {
    Settings s;
    // Switching to "Work" and back puts it in the profile list while the default profile stays
    // current. The export then has an entry to carry, under index 1 because QSettings arrays count
    // from 1.
    s.SetCurrentProfile("Work");
    s.SetCurrentProfile("");
    s.SetAudioVolume(11);
    s.ExportSettings(out.filePath("default.ini"));
  }
  QSettings ini(out.filePath("default.ini"), QSettings::IniFormat);
  EXPECT_EQ(ini.value("settings/this_profile").toString(), "");
  EXPECT_EQ(ini.value("profiles/1/settings/profile_name").toString(), "Work");
  { Settings s; s.SetAudioVolume(99); }
  // The volume was set to 99 after the export, so reading 11 proves that the import replaced it.
  // The empty second line is the current profile's name.
  EXPECT_EQ(Probe({"import=" + out.filePath("default.ini"), "value=app,settings/audio_volume", "current"}),
            (QStringList{"QString:11", ""}));
}

// Names that would leave the config folder or make a subfolder.
const char *const kBadNames[] = {"../../x", "a/b", "..", "x\\y", "bad:name", "nul\x01"};

TEST_F(SettingsTest, UnusableProfileNamesAreRefusedEverywhere) {
  { Settings s; s.SetAudioVolume(1); }
  for (const char *name : kBadNames) {
    SCOPED_TRACE(name);
    const auto before = Snapshot();
    {
      vtest::WarningLog warnings;
      Settings s;
      QStringList *log = RecordSignals(&s);
      s.SetCurrentProfile(name);
      s.DeleteProfile(name);
      // A refused name stops before any signal, so listeners do not reload for a change that never
      // happened.
      EXPECT_TRUE(log->isEmpty());
      EXPECT_TRUE(warnings.Contains("Refusing"));
    }
    // Compares file names alone, whereas the import check below compares contents too, because a
    // refused import must leave the stores exactly as they were.
    EXPECT_EQ(Snapshot().keys(), before.keys());
    // Through an import file.
    QTemporaryDir out;
    {
      // The inner block destroys this QSettings, which writes the file out before the import reads
      // it.
      QSettings evil(out.filePath("evil.ini"), QSettings::IniFormat);
      evil.setValue("settings/this_profile", QString::fromLatin1(name));
      evil.setValue("settings/audio_volume", 5);
    }
    const auto before_import = Snapshot();
    {
      vtest::WarningLog warnings;
      Settings s;
      s.ImportSettings(out.filePath("evil.ini"));
      EXPECT_TRUE(warnings.Contains("refused"));
    }
    auto after = Snapshot();
    EXPECT_EQ(after, before_import);
    // Through a hand-edited current profile: the default profile opens.
    QSettings app("Marlesk Games", "Vantro");
    app.setValue("settings/current_profile", QString::fromLatin1(name));
    // Forces the edited key to disk before the settings open. The edit changes the store's
    // content, so the last check in this loop can compare only file names.
    app.sync();
    vtest::WarningLog warnings;
    Settings opened(QString::fromLatin1(name));
    EXPECT_EQ(opened.GetProfileName(), "");
    EXPECT_TRUE(warnings.Contains("not usable"));
    QStringList names = Snapshot().keys();
    EXPECT_EQ(names, before.keys());
  }
  EXPECT_EQ(QDir(Config() + "/Marlesk Games").entryList(QDir::Files), (QStringList{"pl_render_params.conf", "Vantro.conf"}));
  EXPECT_FALSE(QFile::exists(Root() + "/x.conf"));
}

// A profile list that an imported file carries keeps only usable names; an unusable name that an
// older import already left in the list can be deleted, and the delete opens no store for it.
TEST_F(SettingsTest, ImportedProfileListsKeepUsableNamesAndListedNamesCanBeDeleted) {
  QTemporaryDir out;
  WriteAll(out.filePath("default.ini"),
           "[settings]\nthis_profile=\n[profiles]\n1\\settings\\profile_name=Work\n"
           "2\\settings\\profile_name=../../x\nsize=2\n");
  EXPECT_EQ(Probe({"import=" + out.filePath("default.ini"), "profiles"}), (QStringList{"Work"}));
  // A second process reads the list again: the unusable entry was left out of the stored list, not
  // just hidden by the process that imported it.
  EXPECT_EQ(Probe({"profiles"}), (QStringList{"Work"}));

  // Writes the store directly and so bypasses the import's filter, which puts the unusable name in
  // the list as entry 1.
  WriteAll(StoreFile("Vantro"),
           "[profiles]\n1\\settings\\profile_name=../../x\n2\\settings\\profile_name=Work\nsize=2\n");
  const auto before = Snapshot().keys();
  EXPECT_EQ(Probe({"profiles"}), (QStringList{"../../x,Work"}));
  // Being listed makes the difference: the same name is refused by DeleteProfile when the list
  // does not hold it.
  EXPECT_EQ(Probe({"delete=../../x", "profiles"}), (QStringList{"Work"}));
  EXPECT_EQ(Probe({"profiles"}), (QStringList{"Work"}));
  EXPECT_EQ(Snapshot().keys(), before);
  EXPECT_FALSE(QFile::exists(Root() + "/x.conf"));
}

TEST_F(SettingsTest, ProfileNameRule) {
  for (const char *ok : {"Work", "work", "A b-c_9", "Fam\u00edlia"}) EXPECT_TRUE(Settings::IsValidProfileName(QString::fromUtf8(ok))) << ok;
  // The length limit is inclusive: 64 characters pass and 65 fail.
  EXPECT_TRUE(Settings::IsValidProfileName(QString(64, 'a')));
  EXPECT_FALSE(Settings::IsValidProfileName(QString(65, 'a')));
  EXPECT_FALSE(Settings::IsValidProfileName(""));
  for (const char *bad : kBadNames) EXPECT_FALSE(Settings::IsValidProfileName(QString::fromLatin1(bad))) << bad;
}

TEST_F(SettingsTest, RefusedImportsChangeNoStoreFile) {
  { Settings s; s.SetAudioVolume(5); s.SetManualHost(ManualHost(-1, "kept", false, HostMAC())); }
  QTemporaryDir out;
  WriteAll(out.filePath("empty.ini"), "");
  WriteAll(out.filePath("malformed.ini"), "[settings\naudio_volume=1\n");
  WriteAll(out.filePath("unreadable.ini"), "[settings]\naudio_volume=1\n");
  // An empty permission set takes away all read access, so the file exists but cannot be opened by
  // an ordinary user.
  QFile::setPermissions(out.filePath("unreadable.ini"), QFileDevice::Permissions());
  WriteAll(out.filePath("traversal.ini"), "[settings]\nthis_profile=../../x\n");
  struct Case {
    const char *file;
    const char *reason;
  } cases[] = {{"missing.ini", "does not exist"},
               {"unreadable.ini", "cannot be read"},
               {"empty.ini", "is empty"},
               {"malformed.ini", "malformed"},
               {"traversal.ini", "unusable profile"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    if (QString(c.file) == "unreadable.ini" && geteuid() == 0) continue;  // root reads every file
    // Taken before the Settings object is built, so the final comparison covers opening the stores
    // as well as the refused import.
    const auto before = Snapshot();
    vtest::WarningLog warnings;
    Settings s;
    s.ImportSettings(out.filePath(c.file));
    EXPECT_TRUE(warnings.Contains(c.reason)) << warnings.Lines().join("\n").toStdString();
    EXPECT_EQ(s.GetManualHostList().size(), 1);
    EXPECT_EQ(Snapshot(), before);
  }
}

TEST_F(SettingsTest, MalformedStoreIsCopiedAsideBeforeTheFirstWrite) {
  const QByteArray damaged = "[settings\naudio_volume=3\n";
  WriteAll(StoreFile("Vantro"), damaged);
  // The log must exist before the settings do, because the constructor alone reads the damaged
  // store, warns and makes the copy.
  vtest::WarningLog warnings;
  { Settings s; }
  EXPECT_TRUE(warnings.Contains("malformed"));
  // The copy equals the original bytes, so it was made before anything was written over the store.
  EXPECT_EQ(ReadAll(StoreFile("Vantro") + ".corrupt"), damaged);
}

TEST_F(SettingsTest, HugeArraySizeReadsOnlyTheEntriesThatExist) {
  WriteAll(StoreFile("Vantro"),
           "[registered_hosts]\nsize=2000000000\n1\\server_nickname=one\n1\\server_mac=@ByteArray(\\0\\0\\0\\0\\0\\x1)\n"
           "2\\server_nickname=two\n2\\server_mac=@ByteArray(\\0\\0\\0\\0\\0\\x2)\n"
           "[manual_hosts]\nsize=-5\n1\\id=1\n1\\host=h\n");
  Settings s;
  // The stored size is not trusted as a loop count: 2000000000 yields the two entries present, and
  // -5 yields none although entry 1 exists.
  EXPECT_EQ(s.GetRegisteredHostList().size(), 2);
  EXPECT_TRUE(s.GetManualHostList().isEmpty());
}

TEST_F(SettingsTest, HostAddedRightBeforeAKillIsReadByAFreshProcess) {
  QProcess p;
  p.setProgram(VANTRO_SETTINGS_PROBE);
  // "hang" keeps the process running after the host is added, so no orderly exit can write the
  // store for it.
  p.setArguments({"addhost=001122aabbcc,Sala,1000100,4321,00112233445566778899aabbccddeeff", "hang"});
  p.setProcessEnvironment(Env());
  p.start();
  ASSERT_TRUE(p.waitForStarted());
  QByteArray out;
  // Waits at most about 30 seconds (300 rounds of 100 ms). Output is gathered across rounds
  // because "added" may arrive in pieces. SIGKILL then runs no destructors, so the host must have
  // been on disk when the word was printed.
  for (int i = 0; i < 300 && !out.contains("added"); i++) {
    p.waitForReadyRead(100);
    out += p.readAllStandardOutput();
  }
  ASSERT_TRUE(out.contains("added"));
  ::kill(static_cast<pid_t>(p.processId()), SIGKILL);
  p.waitForFinished();
  EXPECT_EQ(Probe({"hosts"}),
            QStringList{"001122aabbcc|Sala|1000100|4321|00112233445566778899aabbccddeeff|00112233445566778899aabbccddeeff|"});
}

}  // namespace
