// The settings facade: defaults, the emit-on-every-write rule, rebinding and its refresh order,
// the logging rule, and QML bindings through a real engine.
#include "qmlsettings.h"
#include "settings.h"

#include "settingslog.h"

#include <QMetaProperty>
#include <QQmlApplicationEngine>
#include <QQmlContext>

#include "gui/settings/settings_fixture.h"
#include "gui/settings/signal_order.h"

namespace {

using vtest::SettingsTest;

// Filter rules belong to the process, and the facade installs them from the stored verbose flag,
// so a rule set by one test would otherwise decide what the next one logs. An empty rule string
// removes what was set through the same call.
class QmlSettingsTest : public SettingsTest {
 protected:
  void TearDown() override { QLoggingCategory::setFilterRules(QString()); }
};

TEST_F(QmlSettingsTest, EmptyStoreDefaults) {
  Settings s;
  QmlSettings q(&s);
  const struct {
    const char *property;
    QVariant expected;
  } rows[] = {
      {"remoteStreamAsk", true},        {"addSteamShortcutAsk", true},   {"hideCursor", true},
      {"logSanitize", true},            {"vSyncEnabled", true},          {"useZeroCopy", true},
      {"allowJoystickBackgroundEvents", true}, {"streamerMode", false},  {"showStreamStats", false},
      {"logVerbose", false},            {"buttonsByPosition", false},    {"startMicUnmuted", false},
      {"fullscreenDoubleClick", false}, {"iDROnFECFailureEnabled", false}, {"audioVideoDisabled", 0},
      {"hapticOverride", 1.0f},         {"packetLossReportedMax", 5},    {"rendererBackend", 0},
      {"inputProfile", 0},              {"autoConnectMac", "000000000000"}, {"currentProfile", ""},
      {"decoder", "auto"},              {"audioVolume", 128},            {"queueDepthLimit", 2},
      {"videoPreset", 2},               {"windowType", 3},               {"resolutionLocalGen5", 4},
      {"fpsRemoteGen5", 60},            {"dpadTouchIncrement", 30},      {"streamMenuShortcut4", 12u},
      {"profiles", QStringList{"default", "create new profile"}},
  };
  // Reads go by name through the meta-object, as QML does it. The fixture's folders are new for
  // each test, so nothing is stored and the values are pure defaults. A misspelt name yields an
  // invalid QVariant and fails its row.
  for (const auto &row : rows) EXPECT_EQ(q.property(row.property), row.expected) << row.property;
  EXPECT_EQ(q.stringForDpadShortcut(), "L1+R1+D-Pad Up");
  EXPECT_EQ(q.stringForStreamMenuShortcut(), "L1+R1+L3+R3");
}

TEST_F(QmlSettingsTest, EveryWriteEmitsButTheTwoThatOnlyEmitOnChange) {
  Settings s;
  QmlSettings q(&s);
  SignalOrder order(&q);
  const QMetaObject *mo = q.metaObject();
  int checked = 0;
  // Starting at propertyOffset skips what QObject itself declares, such as objectName.
  for (int i = mo->propertyOffset(); i < mo->propertyCount(); i++) {
    const QMetaProperty p = mo->property(i);
    if (!p.isWritable()) continue;
    const QString name = QString::fromLatin1(p.name());
    const QString signal = QString::fromLatin1(p.notifySignal().name());
    order.names.clear();
    // Writes back the value just read, so a setter that compares first stays silent while one that
    // emits unconditionally counts one. The names are cleared before each write because several
    // properties may share a notify signal.
    ASSERT_TRUE(p.write(&q, p.read(&q))) << p.name();
    const int expected = (name == "rendererBackend" || name == "inputProfile") ? 0 : 1;
    EXPECT_EQ(order.Count(signal), expected) << p.name();
    checked++;
  }
  // Keeps the loop from passing without having checked much, for example if properties lost their
  // setters.
  EXPECT_GT(checked, 130);
  // Percent to fraction and back.
  q.setProperty("packetLossReportedMax", 5);
  // A separate process reads this from disk, so the write must have reached the file: 5 percent is
  // stored as the text 0.05.
  EXPECT_EQ(Probe({"value=app,settings/packet_loss_reported_max"}), QStringList{"QString:0.05"});
  // 5.7 percent must read as 5, so the conversion drops the remainder and does not round to 6.
  s.GetProfileStore()->setValue("settings/packet_loss_reported_max", "0.057");
  EXPECT_EQ(q.property("packetLossReportedMax"), 5);
  // Every percent the slider can set reads back as itself, though most fractions have no exact float.
  for (int percent = 0; percent <= 100; percent++) {
    // Dropping the remainder alone would fail here: in doubles 0.29 * 100 is 28.999999999999996,
    // which would read back as 28 and not 29.
    q.setProperty("packetLossReportedMax", percent);
    EXPECT_EQ(q.property("packetLossReportedMax").toInt(), percent);
  }
  q.setProperty("packetLossReportedMax", 5);
  // The renderer back end: invalid values and the stored value change and emit nothing.
  order.names.clear();
  vtest::WarningLog warnings;
  // 2 is refused with a warning, and 0 equals the current default. The absent key below shows that
  // neither call stored anything.
  q.setRendererBackend(2);
  q.setRendererBackend(0);
  EXPECT_TRUE(order.names.isEmpty());
  EXPECT_TRUE(warnings.Contains("Ignoring invalid renderer backend value: 2"));
  EXPECT_EQ(Probe({"value=app,settings/render_backend"}), QStringList{"<absent>"});
  q.setRendererBackend(1);
  EXPECT_EQ(order.names, QStringList{"rendererBackendChanged"});
  order.names.clear();
  q.setInputProfile(7);
  EXPECT_TRUE(order.names.isEmpty());
  // Going from 0 to 2 is announced by controllerMappingChanged alone, as the exact list comparison
  // demands.
  q.setInputProfile(2);
  EXPECT_EQ(order.names, QStringList{"controllerMappingChanged"});
}

TEST_F(QmlSettingsTest, RebindingAnnouncesEveryPropertyOnceInRefreshOrder) {
  Settings s;
  QmlSettings q(&s);
  Settings work("Work");
  SignalOrder order(&q);
  // The signals are emitted during this call, so the recorder holds the full sequence when it
  // returns, with no event loop run.
  q.setSettings(&work);
  // A reference, not a copy: clearing order.names further down empties it too, so checks on the
  // refresh must come before that.
  const QStringList &got = order.names;
  ASSERT_FALSE(got.isEmpty());
  EXPECT_EQ(got.last(), "placeboChanged");
  EXPECT_EQ(got.count("placeboChanged"), 1);
  for (const char *never : {"useZeroCopyChanged", "profileIndicatorChanged", "productStreamPreferencesChanged"})
    EXPECT_EQ(got.count(never), 0) << never;
  // Every other notify signal exactly once.
  const QMetaObject *mo = q.metaObject();
  // A set, because properties can share a notify signal; counting per property would expect too
  // many.
  QSet<QString> notify;
  for (int i = mo->propertyOffset(); i < mo->propertyCount(); i++)
    if (mo->property(i).hasNotifySignal()) notify.insert(QString::fromLatin1(mo->property(i).notifySignal().name()));
  notify -= QSet<QString>{"useZeroCopyChanged", "profileIndicatorChanged", "productStreamPreferencesChanged"};
  for (const QString &sig : notify) EXPECT_EQ(got.count(sig), 1) << sig.toStdString();
  // With each notify signal seen once, this leaves room for just one signal that is no property's
  // notify, and rules out stray extras.
  EXPECT_EQ(got.size(), notify.size() + 1);
  // The order: the general signals as the refresh lists them, then the 62 render ones.
  const QStringList head = {"remoteStreamAskChanged", "addSteamShortcutAskChanged", "hideCursorChanged",
                            "audioVideoDisabledChanged", "resolutionLocalGen4Changed"};
  EXPECT_EQ(got.mid(0, 5), head);
  const qsizetype profiles = got.indexOf("profilesChanged");
  // Takes the four entries before profilesChanged and that entry itself, so the five must be
  // adjacent and not merely in order.
  EXPECT_EQ(got.mid(profiles - 4, 5), (QStringList{"controllerMappingChanged", "packetLossReportedMaxChanged",
                                                    "queueDepthLimitChanged", "currentProfileChanged",
                                                    "profilesChanged"}));
  EXPECT_EQ(got.value(profiles + 1), "placeboUpscalerChanged");
  EXPECT_EQ(got.value(got.size() - 2), "placeboToneMappingContrastSmoothnessChanged");
  EXPECT_LT(got.indexOf("hapticOverrideChanged"), got.indexOf("rumbleHapticsIntensityChanged"));
  EXPECT_LT(got.indexOf("allowJoystickBackgroundEventsChanged"), got.indexOf("startMicUnmutedChanged"));
  // Signals of the new object now reach the facade.
  order.names.clear();
  // Changes the second Settings directly, so the signal arrives only if rebinding also connected
  // the facade to it.
  work.SetCurrentProfile("Other");
  EXPECT_TRUE(order.names.contains("profilesChanged"));
}

TEST_F(QmlSettingsTest, LoggingRuleFollowsTheStoredFlag) {
  QLoggingCategory::setFilterRules(QString());
  {
    Settings s;
    // Written before the facade exists, so its construction must apply the flag; no setter has run
    // when the category is first checked.
    s.GetProfileStore()->setValue("settings/log_verbose", false);
    QmlSettings q(&s);
    EXPECT_FALSE(vexlinGui().isDebugEnabled());
    q.setLogVerbose(true);
    EXPECT_TRUE(vexlinGui().isDebugEnabled());
  }
  // Drops the rule left by the first facade, so that it cannot decide the checks below. The second
  // Settings reads the true which setLogVerbose stored.
  QLoggingCategory::setFilterRules(QString());
  Settings s;
  QmlSettings q(&s);
  EXPECT_TRUE(vexlinGui().isDebugEnabled());
  q.setLogVerbose(false);
  EXPECT_FALSE(vexlinGui().isDebugEnabled());
  EXPECT_EQ(Probe({"value=app,settings/log_verbose"}), QStringList{"QString:false"});
}

TEST_F(QmlSettingsTest, QmlBindingsFollowChanges) {
  Settings s;
  QmlSettings q(&s);
  WriteAll(Root() + "/binding.qml",
           "import QtQml\nQtObject {\n  property bool b: facade.hideCursor\n  property int i: facade.audioVolume\n"
           "  property real r: facade.hapticOverride\n  property string s: facade.decoder\n}\n");
  // Declared after the facade and so destroyed before it, which means the bindings are gone by the
  // time the object they read is.
  QQmlApplicationEngine engine;
  // Must precede load: the bindings are evaluated while the root object is created and need the
  // name facade by then.
  engine.rootContext()->setContextProperty("facade", &q);
  engine.load(QUrl::fromLocalFile(Root() + "/binding.qml"));
  ASSERT_EQ(engine.rootObjects().size(), 1);
  QObject *root = engine.rootObjects().first();
  EXPECT_EQ(root->property("b"), true);
  EXPECT_EQ(root->property("i"), 128);
  EXPECT_DOUBLE_EQ(root->property("r").toDouble(), 1.0);
  EXPECT_EQ(root->property("s"), "auto");
  // Through the facade's setters, which write through Settings.
  q.setHideCursor(false);
  q.setAudioVolume(77);
  // 0.5 and the later 0.25 are exact in binary, so float to double keeps them equal; 0.1f would
  // not equal 0.1.
  q.setHapticOverride(0.5f);
  q.setDecoder("vulkan");
  EXPECT_EQ(root->property("b"), false);
  EXPECT_EQ(root->property("i"), 77);
  EXPECT_DOUBLE_EQ(root->property("r").toDouble(), 0.5);
  EXPECT_EQ(root->property("s"), "vulkan");
  // Through Settings directly, announced by a refresh.
  s.SetAudioVolume(12);
  s.SetHardwareDecoder("none");
  s.GetProfileStore()->setValue("settings/hide_cursor", true);
  s.GetProfileStore()->setValue("settings/haptic_override", 0.25f);
  q.refreshAllKeys();
  EXPECT_EQ(root->property("b"), true);
  EXPECT_EQ(root->property("i"), 12);
  EXPECT_DOUBLE_EQ(root->property("r").toDouble(), 0.25);
  EXPECT_EQ(root->property("s"), "none");
}

}  // namespace
