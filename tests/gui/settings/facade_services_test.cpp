// The facade's key map view, indicator preferences and services: decoders, consoles, profiles,
// audio devices through SDL, the relaunch, and the profile dialogs.
#include "qmlsettings.h"
#include "settings.h"
#include "host.h"

#include "productindicatorpreferences.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QKeySequence>
#include <QMetaProperty>
#include <QThread>
#include <QThreadPool>

#include <SDL.h>

#include "gui/settings/dialog_driver.h"
#include "gui/settings/settings_fixture.h"
#include "gui/settings/signal_order.h"

namespace {

using vtest::SettingsTest;

// The facade returns its refusals as text for the user, and an empty string means success. The
// tests compare the whole text, so a change of wording must be made here too.
const QString kTaken = QString::fromUtf8("Essa entrada já está em outra ação. Remova-a de lá primeiro.");
const QString kRefused = QString::fromUtf8("Essa entrada não pode ser usada no mapeamento.");

// Finds a row by its button code. An unknown button gives an empty map, so reading a field from it
// yields an invalid value instead of failing the lookup.
QVariantMap Row(const QVariantList &rows, int button) {
  for (const QVariant &r : rows)
    if (r.toMap().value("buttonValue").toInt() == button) return r.toMap();
  return {};
}

// Builds one JSON array of five arrays, 24 rows each, and compares it with the fixture as parsed
// documents, so indentation and the order of object keys in the file do not matter.
TEST_F(SettingsTest, MappingViewRowsOfTheFiveProfilesMatchTheFixture) {
  Settings s;
  QmlSettings q(&s);
  QJsonArray profiles;
  for (int p = 0; p < 5; p++) {
    q.setInputProfile(p);
    const QVariantList rows = q.controllerMapping();
    EXPECT_EQ(rows.size(), 24);
    profiles.append(QJsonArray::fromVariantList(rows));
  }
  const QByteArray json = QJsonDocument(profiles).toJson();
  const QString fixture = QString(qgetenv("VANTRO_SOURCE_DIR")) + "/tests/gui/settings/fixtures/mapping_rows.json";
  // With this variable set, the fixture is replaced by the current rows before the comparison
  // reads it, which is how the file is renewed after an intended change of the view.
  if (qEnvironmentVariableIsSet("VANTRO_WRITE_FIXTURES")) WriteAll(fixture, json);
  EXPECT_EQ(QJsonDocument::fromJson(json), QJsonDocument::fromJson(ReadAll(fixture))) << fixture.toStdString();
}

// Moves one facade through profiles 0, 1, 4 and back to 0. The rows are a snapshot, so they are
// fetched again after each change of profile.
TEST_F(SettingsTest, MappingViewCases) {
  Settings s;
  QmlSettings q(&s);
  QVariantList rows = q.controllerMapping();
  QVariantMap cross = Row(rows, 0x1);
  EXPECT_EQ(cross["buttonName"], QString::fromUtf8("Pular / escalar"));
  const QVariantList inputs = cross["inputs"].toList();
  ASSERT_EQ(inputs.size(), 1);
  // "input" is the raw Qt key code, 32 for Space, and "label" is the text shown for it.
  EXPECT_EQ(inputs[0].toMap()["input"], 32);
  EXPECT_EQ(inputs[0].toMap()["label"], QKeySequence(Qt::Key_Space).toString(QKeySequence::PortableText));
  const QVariantList up = Row(rows, 0x40)["inputs"].toList();
  // In profile 0 this button holds a key first and the wheel second, and the wheel has its own
  // label because it is no key.
  ASSERT_EQ(up.size(), 2);
  EXPECT_EQ(up[1].toMap()["label"], QString::fromUtf8("Roda ↑"));
  EXPECT_EQ(Row(rows, 0x20000)["mouseName"], "Mouse esquerdo");
  EXPECT_EQ(Row(rows, 0x1000000)["buttonName"], QString::fromUtf8("Olhar · Right Stick Up"));
  SignalOrder order(&q);
  // Profiles run from 0 to 4, so 7 is ignored without a signal and the rows stay those of profile
  // 0.
  q.setInputProfile(7);
  EXPECT_TRUE(order.names.isEmpty());
  q.setInputProfile(1);
  EXPECT_EQ(order.names, QStringList{"controllerMappingChanged"});
  rows = q.controllerMapping();
  const QVariantMap left_up = Row(rows, 0x100000);
  EXPECT_EQ(left_up["actionGroupName"], QString::fromUtf8("Fazer curva"));
  EXPECT_EQ(left_up["buttonName"], QString::fromUtf8("Fazer curva · Left Stick Up"));
  // In this profile W and S serve other buttons, and a button left without input still has its
  // row, with an empty list.
  EXPECT_TRUE(left_up["inputs"].toList().isEmpty());
  EXPECT_EQ(Row(rows, 0x100)["mouseName"], "Mouse direito");
  // Mouse names move between buttons with the profile: the right button is on 0x100 here and on
  // 0x10000 in profile 4.
  EXPECT_FALSE(Row(rows, 0x10000).contains("mouseName"));
  q.setInputProfile(4);
  rows = q.controllerMapping();
  EXPECT_EQ(Row(rows, 0x1)["buttonName"], "Abrir paraquedas");
  EXPECT_EQ(Row(rows, 0x2)["buttonName"], QString::fromUtf8("Sem ação indicada"));
  EXPECT_EQ(Row(rows, 0x4)["buttonName"], QString::fromUtf8("Sem ação indicada"));
  EXPECT_EQ(Row(rows, 0x10000)["mouseName"], "Mouse direito");
  q.setInputProfile(0);
  // The sign of the delta picks the direction. +120 is wheel up, which 0x40 already holds, so 0x80
  // is told it is taken; -120 is wheel down, which 0x80 holds itself, so that succeeds; 0 has no
  // direction and is refused.
  EXPECT_EQ(q.bindControllerWheel(0x80, 120), kTaken);
  EXPECT_EQ(q.bindControllerWheel(0x80, -120), "");
  EXPECT_EQ(q.bindControllerWheel(0x80, 0), kRefused);
  // F5 is refused by the key map, yet its text comes back; F12 is stored and announced twice.
  order.names.clear();
  EXPECT_EQ(q.changeControllerKey(0x1, Qt::Key_F5), QKeySequence(Qt::Key_F5).toString(QKeySequence::PortableText));
  EXPECT_EQ(order.names, QStringList{"controllerMappingChanged"});
  // contains() matches a whole element of the list, so this shows Space as the one input still
  // stored for the button.
  EXPECT_TRUE(Probe({"bindings=0"}).contains(QString("1=%1").arg(int(Qt::Key_Space))));
  order.names.clear();
  EXPECT_EQ(q.changeControllerKey(0x1, Qt::Key_F12), "F12");
  EXPECT_EQ(order.names, (QStringList{"controllerMappingChanged", "controllerMappingChanged"}));
  order.names.clear();
  // The key map takes no input for 0x2000, so this goes as with F5: the text comes back and the
  // facade's single signal is the only one.
  EXPECT_EQ(q.changeControllerKey(0x2000, Qt::Key_X), "X");
  EXPECT_EQ(order.names, QStringList{"controllerMappingChanged"});
  // With false as last argument the key is added, not swapped: R stays first and Z follows, stored
  // as "4=82 90".
  EXPECT_EQ(q.editControllerInput(0x4, Qt::Key_Z, false), "");
  EXPECT_TRUE(Probe({"bindings=0"}).contains(QString("4=%1 %2").arg(int(Qt::Key_R)).arg(int(Qt::Key_Z))));
  EXPECT_TRUE(Probe({"bindings=0"}).contains(QString("1=%1").arg(int(Qt::Key_F12))));
}

// Checks the defaults of an empty store, then what read() makes of bad stored values, then what
// saving through the facade clamps or refuses.
TEST_F(SettingsTest, IndicatorPreferences) {
  Settings s;
  QmlSettings q(&s);
  QVariantMap m = q.profileIndicator();
  EXPECT_EQ(m, (QVariantMap{{"scale", 70}, {"x", 50}, {"y", 0}, {"alwaysVisible", false}, {"timerX", 100},
                            {"timerY", 0}, {"shortcut", QKeySequence(Qt::SHIFT | Qt::Key_G).toString()}}));
  QSettings *store = s.GetProfileStore();
  const struct {
    int scale, x, expected_scale, expected_x;
  } clamps[] = {{20, -5, 50, 0}, {300, 150, 140, 100}};
  // The values go straight into the store, past the checks made on saving, so read() has to bring
  // them into range itself: a scale of 20 becomes 50 and 300 becomes 140, an x of -5 becomes 0 and
  // 150 becomes 100.
  for (const auto &c : clamps) {
    store->setValue("profile_indicator/scale", c.scale);
    store->setValue("profile_indicator/x", c.x);
    ProductIndicatorPreferences p;
    p.read(*store);
    EXPECT_EQ(p.scale, c.expected_scale);
    EXPECT_EQ(p.x, c.expected_x);
  }
  const struct {
    int key, modifiers;
    bool kept;
  } chords[] = {{Qt::Key_F5, Qt::ShiftModifier, false},
                {Qt::Key_F12, Qt::ShiftModifier, true},
                {Qt::Key_Escape, 0, false},
                {Qt::Key_Control, 0, false},
                {Qt::Key_G, Qt::MetaModifier, false},
                {Qt::Key_F4, 0, false},
                {Qt::Key_F3, Qt::ControlModifier | Qt::AltModifier, true},
                {Qt::Key_G, Qt::KeypadModifier, false}};
  // A refused chord is replaced as a pair by Shift+G; key and modifiers are never mixed from two
  // sources. Meta+G thus reads as Shift+G. For the rows whose key is already G, only the
  // comparison of modifiers can show the refusal.
  for (const auto &c : chords) {
    store->setValue("profile_indicator/cycle_key", c.key);
    store->setValue("profile_indicator/cycle_modifiers", c.modifiers);
    ProductIndicatorPreferences p;
    p.read(*store);
    EXPECT_EQ(p.cycleKey, c.kept ? c.key : int(Qt::Key_G)) << c.key;
    EXPECT_EQ(p.cycleModifiers, c.kept ? c.modifiers : int(Qt::ShiftModifier)) << c.key;
  }
  // Puts the default chord back, since the last row of the loop left keypad modifiers in the
  // store.
  store->setValue("profile_indicator/cycle_key", int(Qt::Key_G));
  store->setValue("profile_indicator/cycle_modifiers", int(Qt::ShiftModifier));
  int updated = 0;
  QObject::connect(&s, &Settings::ProductIndicatorPreferencesUpdated, [&] { updated++; });
  SignalOrder order(&q);
  // Numbers out of range are clamped and saved, not refused: scale 200 becomes 140, x -10 becomes
  // 0 and timer x 120 becomes 100. Key 0 with modifiers 0 is no error either; the store then holds
  // Shift+G, as 71 and 33554432 (0x02000000).
  EXPECT_TRUE(q.saveProfileIndicator(200, -10, 50, true, 0, 0, 120, 30));
  EXPECT_EQ(updated, 1);
  EXPECT_EQ(order.names, QStringList{"profileIndicatorChanged"});
  EXPECT_EQ(Probe({"value=app,profile_indicator/scale", "value=app,profile_indicator/x", "value=app,profile_indicator/y",
                   "value=app,profile_indicator/timer_x", "value=app,profile_indicator/timer_y",
                   "value=app,profile_indicator/always_visible", "value=app,profile_indicator/cycle_key",
                   "value=app,profile_indicator/cycle_modifiers"}),
            (QStringList{"QString:140", "QString:0", "QString:50", "QString:100", "QString:30", "QString:true",
                         "QString:71", "QString:33554432"}));
  const QByteArray before = ReadAll(StoreFile("Vantro"));
  // 0x01000033 is F4 without modifiers. A bad chord refuses the whole save, so the valid numbers
  // beside it are not written: the file stays the same byte for byte and no further signal comes.
  EXPECT_FALSE(q.saveProfileIndicator(70, 50, 0, false, 0x01000033, 0, 100, 0));
  EXPECT_FALSE(q.saveProfileIndicator(70, 50, 0, false, Qt::Key_G, Qt::MetaModifier, 100, 0));
  EXPECT_EQ(updated, 1);
  EXPECT_EQ(ReadAll(StoreFile("Vantro")), before);
  EXPECT_EQ(q.profileShortcutName(0, 0), "");
  // 0x01000020 is the Shift key alone. A modifier without a key has no name, so the text is empty
  // just as for key 0.
  EXPECT_EQ(q.profileShortcutName(0x01000020, 0), "");
  EXPECT_EQ(q.profileShortcutName(0x47, 0x04000000), QKeySequence(Qt::CTRL | Qt::Key_G).toString());
}

// Only the last MAC byte is set, so 1 gives 000000000001. The record starts zeroed and one byte
// less than the field is copied, which keeps the nickname terminated however long it is.
RegisteredHost Host(uint8_t last, const char *nick, int target) {
  vexlin_registered_host_t r = {};
  r.target = static_cast<VexlinTarget>(target);
  r.server_mac[5] = last;
  strncpy(r.server_nickname, nick, sizeof(r.server_nickname) - 1);
  return RegisteredHost(r);
}

TEST_F(SettingsTest, FacadeServices) {
  Settings s;
  QmlSettings q(&s);
  EXPECT_EQ(q.availableDecoders(), (QStringList{"none", "vulkan", "auto"}));
  s.AddRegisteredHost(Host(1, "Sala", 1000));
  s.AddRegisteredHost(Host(2, "Quarto", 1000100));
  const QVariantList hosts = q.registeredHosts();
  ASSERT_EQ(hosts.size(), 2);
  EXPECT_EQ(hosts[0].toMap(), (QVariantMap{{"name", "Sala"}, {"mac", "000000000001"}, {"gen5", false}}));
  EXPECT_EQ(hosts[1].toMap()["gen5"], true);
  SignalOrder order(&q);
  // The argument is a position in the list. With two consoles, -1 and 2 lie just outside 0..1 and
  // must change nothing and signal nothing.
  q.deleteRegisteredHost(-1);
  q.deleteRegisteredHost(2);
  EXPECT_EQ(q.registeredHosts().size(), 2);
  EXPECT_TRUE(order.names.isEmpty());
  q.deleteRegisteredHost(0);
  EXPECT_EQ(order.names, QStringList{"registeredHostsChanged"});
  EXPECT_EQ(Probe({"hosts"}).size(), 1);
  EXPECT_EQ(q.profiles(), (QStringList{"default", "create new profile"}));
  // An empty name deletes nothing; the one signal counted is still that of the console removed
  // above.
  q.deleteProfile("");
  EXPECT_EQ(order.names.size(), 1);
  // Slots holding 0 are left out of the text together with their plus sign, so 9, 0, 10, 0 reads
  // "L1+R1" with no gap.
  s.SetDpadTouchShortcut1(9);
  s.SetDpadTouchShortcut2(0);
  s.SetDpadTouchShortcut3(10);
  s.SetDpadTouchShortcut4(0);
  EXPECT_EQ(q.stringForDpadShortcut(), "L1+R1");
  for (auto set : {&Settings::SetDpadTouchShortcut1, &Settings::SetDpadTouchShortcut3}) (s.*set)(0);
  EXPECT_EQ(q.stringForDpadShortcut(), "");
  EXPECT_EQ(q.logDirectory(), Data() + "/Marlesk Games/Vantro/log");
  EXPECT_TRUE(QDir(q.logDirectory()).exists());
  // The auto-connect MAC: text that is not twelve hexadecimal digits selects no console.
  for (const char *text : {"zz", "0000", "", "0000000000000002"}) {
    // The last text is sixteen digits long and ends in 2, the MAC of the console still registered.
    // It is neither cut nor matched by its end, so the result is zero as for the short texts.
    q.setAutoConnectMac(text);
    EXPECT_EQ(q.autoConnectMac(), "000000000000") << text;
  }
  // Thirteen characters without the G leave exactly twelve digits, the MAC of "Quarto", which is
  // still registered.
  q.setAutoConnectMac("00000000000G2");  // lenient hexadecimal: the G is skipped
  EXPECT_EQ(q.autoConnectMac(), "000000000002");
  q.setAutoConnectMac("000000000002");
  EXPECT_EQ(q.autoConnectMac(), "000000000002");
}

// The lists SDL itself reports with the current driver.
QPair<QStringList, QStringList> SdlLists() {
  QPair<QStringList, QStringList> lists;
  // Capture devices go into the first list and playback devices into the second. The audio
  // subsystem must be initialised when this runs.
  for (int capture : {1, 0}) {
    QStringList &names = capture ? lists.first : lists.second;
    for (int i = 0; i < SDL_GetNumAudioDevices(capture); i++) names << QString::fromUtf8(SDL_GetAudioDeviceName(i, capture));
  }
  return lists;
}

TEST_F(SettingsTest, AudioDeviceListsComeFromSdlOnThePool) {
  for (const char *driver : {"dummy", "disk"}) {
    SCOPED_TRACE(driver);
    // SDL reads this variable when its audio subsystem starts, so it is set before the init, and
    // the subsystem is shut down at the end of each pass to let the next driver take effect.
    qputenv("SDL_AUDIODRIVER", driver);
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_AUDIO), 0) << SDL_GetError();
    Settings s;
    QmlSettings q(&s);
    int emitted = 0;
    bool on_gui_thread = true;
    // Connected without a receiver object, the lambda runs in the thread that emits. It therefore
    // checks that the facade signals from the GUI thread although the devices are listed on the
    // pool.
    QObject::connect(&q, &QmlSettings::audioDevicesChanged, [&] {
      emitted++;
      on_gui_thread = on_gui_thread && QThread::currentThread() == QCoreApplication::instance()->thread();
    });
    // Two requests in a row must give two signals; they are not merged into one.
    q.refreshAudioDevices();
    q.refreshAudioDevices();
    // The signals need the event loop to turn on this thread, so waiting means processing events.
    // The wait ends at the second signal or after about five seconds.
    for (int i = 0; i < 1000 && emitted < 2; i++) {
      QCoreApplication::processEvents();
      QThread::msleep(5);
    }
    EXPECT_EQ(emitted, 2);
    EXPECT_TRUE(on_gui_thread);
    const auto expected = SdlLists();
    EXPECT_EQ(q.availableAudioInDevices(), expected.first);
    EXPECT_EQ(q.availableAudioOutDevices(), expected.second);
    // A facade destroyed while its enumeration runs.
    {
      QmlSettings gone(&s);
      // The facade goes out of scope right after asking, so the work may outlive it. Waiting for
      // the pool and then processing events lets a late result arrive while the test is still
      // watching.
      gone.refreshAudioDevices();
    }
    QThreadPool::globalInstance()->waitForDone(5000);
    QCoreApplication::processEvents();
    // Comes after the wait for the pool, because an enumeration still running would be using SDL.
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
  }
  qunsetenv("SDL_AUDIODRIVER");
}

TEST_F(SettingsTest, RelaunchLeavesOutLaunchLinks) {
  // The program name goes, and so do the links, whatever the letter case of their scheme. The
  // other arguments keep their order.
  EXPECT_EQ(QmlSettings::RelaunchArguments({"prog", "quorvel://iniciar?token=a", "--x", "QuorVel://demo?token=b", "y"}),
            (QStringList{"--x", "y"}));
  const QString record = Root() + "/record.txt";
  QProcessEnvironment env = Env();
  env.insert("VANTRO_PROBE_RECORD", record);
  QProcess p;
  p.setProcessEnvironment(env);
  p.start(VANTRO_SETTINGS_PROBE, {"restart", "quorvel://iniciar?token=secret1", "--keep", "QUORVEL://demo?token=secret2",
                                  "second"});
  ASSERT_TRUE(p.waitForFinished(10000));
  EXPECT_EQ(p.exitCode(), 0);
  QStringList lines;
  // The relaunched program is a process of its own that waitForFinished() above does not cover, so
  // the record file is polled for up to about five seconds until it has two lines: the first start
  // and the relaunch.
  for (int i = 0; i < 100 && lines.size() < 2; i++) {
    QThread::msleep(50);
    lines = QString::fromUtf8(ReadAll(record)).split('\n', Qt::SkipEmptyParts);
  }
  ASSERT_EQ(lines.size(), 2);
  // A line holds the arguments of one start, joined by the character 0x1f. The relaunch must show
  // no trace of either link or its token.
  EXPECT_EQ(lines[1].split(QChar(0x1f)), (QStringList{"restart", "--keep", "second"}));
  // The pause gives a wrong third start time to write its line before the count is taken again.
  QThread::msleep(300);
  EXPECT_EQ(QString::fromUtf8(ReadAll(record)).split('\n', Qt::SkipEmptyParts).size(), 2);  // once only
  // A start that fails keeps the program running, with the warning.
  const QString copy = Root() + "/probe-copy";
  // The failing case runs from a copy in the test's own folder, so the probe that the other tests
  // start is left alone.
  ASSERT_TRUE(QFile::copy(VANTRO_SETTINGS_PROBE, copy));
  QFile::remove(record);
  QProcess failing;
  failing.setProcessEnvironment(env);
  failing.start(copy, {"restart-unexecutable", "x"});
  ASSERT_TRUE(failing.waitForFinished(10000));
  EXPECT_EQ(failing.exitCode(), 4);
  EXPECT_TRUE(failing.readAllStandardOutput().contains("still running"));
  EXPECT_TRUE(failing.readAllStandardError().contains("Failed to relaunch application for renderer backend switch"));
}

TEST_F(SettingsTest, ProfileImportThroughTheDialog) {
  const QByteArray home = qgetenv("HOME");
  // Moves the home folder below the test's root for the Downloads path, and the last line of the
  // test puts it back for those that follow.
  qputenv("HOME", Root().toUtf8());
  QDir().mkpath(Root() + "/Downloads");
  {
    // This block ends before the import, so the exporting object is gone by then. It makes "Work"
    // the current profile, which the import must carry over, as checked at the end.
    Settings other("Work");
    other.SetAudioVolume(66);
    other.SetCurrentProfile("Work");
    other.ExportSettings(Root() + "/Downloads/work.ini");
  }
  // The section header lacks its closing bracket. Importing such a file must leave the facade
  // silent.
  WriteAll(Root() + "/Downloads/bad.ini", "[settings\naudio_volume=1\n");
  Settings s;
  QmlSettings q(&s);
  SignalOrder order(&q);
  SeenDialog seen;
  // The driver is armed before the call, because importSettings() does not return until its dialog
  // is closed and the timer fires inside that wait. It deletes itself after one dialog, so the
  // second import arms another.
  DriveNextDialog(&seen, Root() + "/Downloads/bad.ini");
  q.importSettings();
  EXPECT_TRUE(seen.found);
  EXPECT_TRUE(order.names.isEmpty());
  DriveNextDialog(&seen, Root() + "/Downloads/work.ini");
  q.importSettings();
  const QStringList got = order.names;
  // Every property once (the lists' own signals come from the loads as well), render ones last.
  const QMetaObject *mo = q.metaObject();
  const QSet<QString> from_loads = {"registeredHostsChanged", "profilesChanged"};
  // These have a notify signal, yet an import is expected not to emit them.
  const QSet<QString> never = {"useZeroCopyChanged", "profileIndicatorChanged", "productStreamPreferencesChanged"};
  // Starting at propertyOffset() skips what QObject itself declares. A property newly added to the
  // facade is covered without a change here: its signal must come once per import unless it is
  // named in one of the two sets.
  for (int i = mo->propertyOffset(); i < mo->propertyCount(); i++) {
    if (!mo->property(i).hasNotifySignal()) continue;
    const QString sig = QString::fromLatin1(mo->property(i).notifySignal().name());
    if (from_loads.contains(sig)) continue;
    EXPECT_EQ(got.count(sig), never.contains(sig) ? 0 : 1) << sig.toStdString();
  }
  EXPECT_EQ(got.count("placeboChanged"), 1);
  EXPECT_EQ(got.last(), "placeboChanged");
  EXPECT_EQ(s.GetCurrentProfile(), "Work");
  qputenv("HOME", home);
}

}  // namespace
