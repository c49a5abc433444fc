// Render parameters: their stored forms, the values the renderer reads, export and import, and
// the facade's dialogs and signals.
#include "qmlsettings.h"
#include "settings.h"

#include "rendersettingsreader.h"

#include <QLocale>

#include <atomic>
#include <thread>

#include "gui/settings/dialog_driver.h"
#include "gui/settings/settings_fixture.h"
#include "gui/settings/signal_order.h"

namespace {

using vtest::SettingsTest;

// The 62 render keys without the group.
QSet<QString> RenderKeys() {
  // The parameter list takes four macros, and passing the same one four times treats its entries
  // alike. The set is built from the list itself, so a new parameter is included without a change
  // here.
  QSet<QString> keys;
#define VANTRO_KEY(stem, key, ...) keys.insert(QStringLiteral(key));
  VANTRO_PLACEBO_PARAMS(VANTRO_KEY, VANTRO_KEY, VANTRO_KEY, VANTRO_KEY)
#undef VANTRO_KEY
  return keys;
}

QStringList RenderSignals() {
  // The names keep the order of the parameter list. The import test compares them in sequence, so
  // reordering the list also changes the order in which the signals are expected.
  QStringList names;
#define VANTRO_SIGNAL(stem, ...) names << QStringLiteral("placebo" #stem "Changed");
  VANTRO_PLACEBO_PARAMS(VANTRO_SIGNAL, VANTRO_SIGNAL, VANTRO_SIGNAL, VANTRO_SIGNAL)
#undef VANTRO_SIGNAL
  return names;
}

// HOME points into the test's own folder, so the Desktop and Downloads folders that the dialogs
// start in lie under Root() and not in the home of the person running the tests.
class PlaceboTest : public SettingsTest {
 protected:
  void SetUp() override {
    SettingsTest::SetUp();
    // The environment belongs to the whole process, so the old value is kept and put back in
    // TearDown; later tests would otherwise still see this test's folder.
    home_ = qgetenv("HOME");
    qputenv("HOME", Root().toUtf8());
    QDir().mkpath(Root() + "/Desktop");
    QDir().mkpath(Root() + "/Downloads");
  }
  void TearDown() override { qputenv("HOME", home_); }
  QString RenderValue(const QString &key) { return Probe({"value=render,placebo_settings/" + key}).value(0); }
  QByteArray home_;
};

TEST_F(PlaceboTest, NewStoreValuesAndTheRendererPairs) {
  Settings s;
  EXPECT_FLOAT_EQ(s.GetPlaceboToneMappingContrastRecovery(), 0.3f);
  EXPECT_FLOAT_EQ(s.GetPlaceboPeakDetectionPeakPercentile(), 99.995f);
  EXPECT_FLOAT_EQ(s.GetPlaceboDebandRadius(), 16.0f);
  // The radius reads as 16 although nothing is stored, so that default comes from the getter and
  // not from values written into a new store.
  EXPECT_EQ(RenderValue("deband_radius"), "<absent>");
  EXPECT_EQ(s.GetPlaceboUpscaler(), PlaceboUpscaler::EwaLanczosSharp);
  EXPECT_EQ(s.GetPlaceboPeakDetectionPreset(), PlaceboPeakDetectionPreset::HighQuality);
  // Only stored keys appear in the map, in their text form ("yes", "99.995"). A setting that is
  // merely at its getter's default, such as the deband radius, is left out.
  const QMap<QString, QString> expected = {{"color_map_preset", "high_quality"}, {"contrast_recovery", "0.3"},
                                           {"deband", "yes"},                  {"peak_detect_preset", "high_quality"},
                                           {"peak_percentile", "99.995"},       {"upscaler", "ewa_lanczossharp"}};
  EXPECT_EQ(s.GetPlaceboValues(), expected);
  EXPECT_EQ(s.GetPlaceboValues().keys(), expected.keys());
  EXPECT_EQ(RenderSettingsReader().GetPlaceboValues(), expected);
}

TEST_F(PlaceboTest, StoredFormsWhateverTheLocaleAndHandEditedValues) {
  // Brazilian Portuguese writes decimals with a comma, so a conversion that followed the default
  // locale would store 1,3 in the second round instead of 1.3.
  for (const QLocale &locale : {QLocale::c(), QLocale(QLocale::Portuguese, QLocale::Brazil)}) {
    QLocale::setDefault(locale);
    Settings s;
    // The number of decimals depends on the key: contrast keeps one, so 1.26 is stored as 1.3 and
    // reads back as 1.3, antiringing strength keeps two, and peak percentile and temperature keep
    // three.
    s.SetPlaceboColorAdjustmentContrast(1.26f);
    s.SetPlaceboPeakDetectionPeakPercentile(100.0f);
    s.SetPlaceboAntiringingStrength(0.35f);
    s.SetPlaceboColorAdjustmentTemperature(-0.5f);
    s.SetPlaceboDebandEnabled(false);
    s.SetPlaceboGamutMappingLut3dSizeI(64);
    QLocale::setDefault(QLocale::c());
    EXPECT_EQ(Probe({"value=render,placebo_settings/contrast", "value=render,placebo_settings/peak_percentile",
                     "value=render,placebo_settings/antiringing_strength",
                     "value=render,placebo_settings/temperature", "value=render,placebo_settings/deband",
                     "value=render,placebo_settings/lut3d_size_I"}),
              (QStringList{"QString:1.3", "QString:100.000", "QString:0.35", "QString:-0.500", "QString:no",
                           "QString:64"}))
        << locale.name().toStdString();
    EXPECT_FLOAT_EQ(s.GetPlaceboColorAdjustmentContrast(), 1.3f);
  }
  // The contrast is quoted because QSettings would split an unquoted comma into a list. Text that
  // is not a number reads as 0 and not as the default, and a switch is on only for the exact
  // "yes": "Yes", "true" and "1" all read as off.
  WriteAll(StoreFile("pl_render_params"),
           "[placebo_settings]\nversion=0\ncontrast=\"1,5\"\ndeband=Yes\nsigmoid=true\ncolor_map=1\n"
           "lut3d_size_h=48\ntone_lut_size=big\n");
  Settings s;
  EXPECT_FLOAT_EQ(s.GetPlaceboColorAdjustmentContrast(), 0.0f);
  EXPECT_FALSE(s.GetPlaceboDebandEnabled());
  EXPECT_FALSE(s.GetPlaceboSigmoidEnabled());
  EXPECT_FALSE(s.GetPlaceboColorMappingEnabled());
  EXPECT_EQ(s.GetPlaceboGamutMappingLut3dSizeH(), 48);
  EXPECT_EQ(s.GetPlaceboToneMappingToneLutSize(), 0);
}

TEST_F(PlaceboTest, ExportThenImportRestoresEveryKeyAndAnnouncesEveryProperty) {
  QString exported;
  {
    Settings s;
    QmlSettings q(&s);
    q.setPlaceboDebandIterations(3);
    q.setPlaceboToneMappingFunction(int(PlaceboToneMappingFunction::Hable));
    SeenDialog seen;
    // The name is given without a suffix, and the export adds ".ini" to it.
    DriveNextDialog(&seen, Root() + "/Desktop/render-export");
    q.exportPlaceboSettings();
    ASSERT_TRUE(seen.found);
    exported = Root() + "/Desktop/render-export.ini";
    ASSERT_TRUE(QFile::exists(exported));
  }
  // A different render store, with an extra key outside the group in the file.
  QFile::remove(StoreFile("pl_render_params"));
  { QSettings ini(exported, QSettings::IniFormat); ini.setValue("outside/key", "kept"); }
  Settings s;
  // The store now differs from the exported file, 9 against 3, so finding 3 afterwards proves that
  // the import replaced the value.
  s.SetPlaceboDebandIterations(9);
  QmlSettings q(&s);
  // Recording starts after the objects are built, so only the import's signals are collected.
  SignalOrder order(&q);
  SeenDialog seen;
  DriveNextDialog(&seen, exported);
  q.importPlaceboSettings();
  ASSERT_TRUE(seen.found);
  // Every property is announced in list order, even those whose value did not change, and
  // placeboChanged comes last.
  EXPECT_EQ(order.names, RenderSignals() + QStringList{"placeboChanged"});
  // The 62 parameters plus the closing signal. The fixed number also catches an entry lost from
  // the shared list, which the comparison above would miss since both sides come from that list.
  EXPECT_EQ(order.names.size(), 63);
  // The import takes over the whole file, including the key outside the group, whereas
  // GetPlaceboValues returns only what lies inside the group.
  EXPECT_EQ(Probe({"value=render,placebo_settings/version", "value=render,placebo_settings/deband_iterations",
                   "value=render,placebo_settings/tone_mapping", "value=render,outside/key",
                   "value=render,placebo_settings/upscaler"}),
            (QStringList{"QString:0", "QString:3", "QString:hable", "QString:kept", "QString:ewa_lanczossharp"}));
  EXPECT_FALSE(s.GetPlaceboValues().contains("key"));
  EXPECT_FALSE(s.GetPlaceboValues().contains("outside/key"));
  // The next start finds "version" and writes nothing.
  const QByteArray after = ReadAll(StoreFile("pl_render_params"));
  Probe({"open"});
  EXPECT_EQ(ReadAll(StoreFile("pl_render_params")), after);
}

TEST_F(PlaceboTest, RefusedImportsChangeAndAnnounceNothing) {
  WriteAll(Root() + "/empty.ini", "");
  WriteAll(Root() + "/malformed.ini", "[placebo_settings\nupscaler=none\n");
  // The content is well formed, so only the removed permissions can cause the refusal.
  WriteAll(Root() + "/unreadable.ini", "[placebo_settings]\nupscaler=none\n");
  QFile::setPermissions(Root() + "/unreadable.ini", QFileDevice::Permissions());
  const struct {
    const char *file, *reason;
  } cases[] = {{"missing.ini", "does not exist"},
               {"empty.ini", "is empty"},
               {"malformed.ini", "malformed"},
               {"unreadable.ini", "cannot be read"}};
  Settings s;
  QmlSettings q(&s);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.file);
    if (QString(c.file) == "unreadable.ini" && geteuid() == 0) continue;  // root reads every file
    const QByteArray before = ReadAll(StoreFile("pl_render_params"));
    // One recorder covers both the direct import and the one through the dialog. The missing file
    // goes through the direct call only, since the dialog accepts existing files alone.
    SignalOrder order(&q);
    vtest::WarningLog warnings;
    EXPECT_FALSE(s.ImportPlaceboSettings(Root() + "/" + c.file));
    EXPECT_TRUE(warnings.Contains(c.reason));
    // Through the dialog as well: a refused file announces nothing.
    if (QFile::exists(Root() + "/" + c.file)) {
      SeenDialog seen;
      DriveNextDialog(&seen, Root() + "/" + c.file);
      q.importPlaceboSettings();
      EXPECT_TRUE(seen.found);
    }
    EXPECT_TRUE(order.names.isEmpty());
    EXPECT_EQ(ReadAll(StoreFile("pl_render_params")), before);
  }
}

TEST_F(PlaceboTest, RenderThreadReadsFullKeysWhileTheGuiThreadWritesAndImports) {
  Settings s;
  // The snapshot is taken before the reading thread starts, so each import in the loop below works
  // from the same finished file.
  s.ExportPlaceboSettings(Root() + "/snapshot.ini");
  const QSet<QString> known = RenderKeys();
  std::atomic<bool> bad{false};
  std::atomic<bool> done{false};
  // The reader is created inside the thread that uses it and shares no object with the writing
  // side. The flags are atomic because both threads touch them.
  std::thread render([&] {
    RenderSettingsReader reader;
    for (int i = 0; i < 10000; i++)
      for (const QString &key : reader.GetPlaceboValues().keys())
        if (!known.contains(key)) bad = true;
    done = true;
  });
  // Writing goes on until the reader has done its 10000 rounds, so the two sides overlap for the
  // whole run.
  for (int i = 0; !done; i++) {
    s.SetPlaceboDebandGrain(float(i % 7));
    // The None preset removes its key and Default writes it, so the set of keys changes under the
    // reader. Missing keys are accepted; only a name outside the known list counts as an error.
    s.SetPlaceboDebandPreset(i % 2 ? PlaceboDebandPreset::Default : PlaceboDebandPreset::None);
    if (i % 50 == 0) s.ImportPlaceboSettings(Root() + "/snapshot.ini");
  }
  render.join();
  EXPECT_FALSE(bad);
}

TEST_F(PlaceboTest, DialogsShowTheirTitlesFoldersAndFilterAndCancelChangesNothing) {
  Settings s;
  // The empty name selects the default profile, which appears as "Default" in the export title and
  // in the suggested file name. The stores are read after this call, so a change it makes is not
  // mistaken for one made by a dialog.
  s.SetCurrentProfile("");
  QmlSettings q(&s);
  const QByteArray render_before = ReadAll(StoreFile("pl_render_params"));
  const QByteArray app_before = ReadAll(StoreFile("Vantro"));
  SignalOrder order(&q);
  struct Case {
    const char *what;
    std::function<void()> open;
    QString title, directory, selected;
    QFileDialog::AcceptMode accept;
  } cases[] = {
      {"export render", [&] { q.exportPlaceboSettings(); }, "Export Placebo Renderer Settings To File",
       Root() + "/Desktop", Root() + "/Desktop/Vantro-renderer", QFileDialog::AcceptSave},
      {"import render", [&] { q.importPlaceboSettings(); }, "Import Placebo Renderer Settings From File",
       Root() + "/Downloads", QString(), QFileDialog::AcceptOpen},
      {"export profile", [&] { q.exportSettings(); }, "Export Default Profile To File", Root() + "/Desktop",
       Root() + "/Desktop/Vantro-Default", QFileDialog::AcceptSave},
      {"import profile", [&] { q.importSettings(); }, "Import Profile From File", Root() + "/Downloads", QString(),
       QFileDialog::AcceptOpen},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    SeenDialog seen;
    // The driver has to be set up before the dialog opens, because the call that opens it returns
    // only once the dialog has been closed. With no path given, the driver cancels.
    DriveNextDialog(&seen);
    c.open();
    ASSERT_TRUE(seen.found);
    EXPECT_TRUE(seen.qt_own);
    EXPECT_EQ(seen.title, c.title);
    EXPECT_EQ(seen.directory, c.directory);
    EXPECT_EQ(seen.name_filters, QStringList{"Settings files (*.ini)"});
    EXPECT_EQ(seen.accept_mode, c.accept);
    if (c.accept == QFileDialog::AcceptSave) {
      EXPECT_FALSE(seen.confirm_overwrite);
      // The suggested name carries no suffix; the export adds it after the dialog.
      EXPECT_EQ(seen.selected.value(0), c.selected);
    } else {
      EXPECT_EQ(seen.file_mode, QFileDialog::ExistingFile);
    }
  }
  SeenDialog dir;
  DriveNextDialog(&dir);
  // Cancelling the folder choice yields an empty string and not the starting folder.
  EXPECT_EQ(q.chooseSteamBasePath(), "");
  EXPECT_EQ(dir.title, "Choose Steam Base Path");
  EXPECT_EQ(dir.directory, Root() + "/Downloads");
  EXPECT_TRUE(dir.dirs_only);
  EXPECT_FALSE(dir.resolve_symlinks);
  EXPECT_TRUE(dir.qt_own);
  // The recorder has seen all five dialogs. The checks after it show that cancelling wrote to
  // neither store and left no file in the export folder.
  EXPECT_TRUE(order.names.isEmpty());
  EXPECT_EQ(ReadAll(StoreFile("pl_render_params")), render_before);
  EXPECT_EQ(ReadAll(StoreFile("Vantro")), app_before);
  EXPECT_EQ(QDir(Root() + "/Desktop").entryList(QDir::Files), QStringList());
}

}  // namespace
