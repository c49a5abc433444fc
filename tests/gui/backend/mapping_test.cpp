// The controller mapping editor over SDL virtual pads and the real controller manager: choosing a
// pad by a press, captured inputs bound per column, apply and reset against the store file and
// SDL's own mapping database, and the registration of stored mappings per pending GUID. Log lines
// are read through the backend's session-log capture.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <SDL.h>

#include <functional>
#include <memory>

#include "backend_access.h"
#include "backend_doubles.h"
#include "real_window.h"
#include "settings.h"
#include "controllermanager.h"
#include "core/log_lines.h"
#include "qmlcontroller.h"
#include "virtual_pad.h"

namespace {

using A = QmlBackendTestAccess;
using padtest::VirtualPad;

// These values are both what a row reports as buttonValue and what updateButton takes as its
// element, so Row and Bind share them.
constexpr int kCross = 0x1, kMoon = 0x2, kPyramid = 0x8, kDpadUp = 0x40, kShare = 0x2000, kGuide = 0x8000,
              kLeftX = 0x4000000;
// The store's key for a model: lower-case hex with 0x before each half. It has to match the ids
// given to VirtualPad, here 0x054C and 0x0CE6.
const char *const kVidPid = "0x054c:0x0ce6";
// The test's own starting mapping of a pad: Cross on two buttons, Moon and Box on one each.
const QString kBase = QStringLiteral("a:b0,a:b1,b:b2,x:b3");

// Each test gets its own store, window and backend, but the controller manager is one shared
// instance. A typical test makes a pad, calls Poll so that the backend sees it, sets SDL's mapping
// with Base, picks the pad with Choose, edits with Bind and then applies or quits.
struct Mapping : ::testing::Test {
  backendtest::TestSettings store;
  QmlMainWindow *window = nullptr;
  QmlBackend *backend = nullptr;
  ControllerManager *manager = nullptr;
  logtest::LogLines lines;
  vexlin_log_t log{};

  void SetUp() override {
    manager = ControllerManager::GetInstance();
    // gtest still runs TearDown after a skip here; window is then null, and deleting a null
    // pointer does nothing.
    if (!manager->IsInitialised()) GTEST_SKIP() << "SDL game controllers unavailable: " << SDL_GetError();
    manager->SetAllowJoystickBackgroundEvents(true);
    manager->SetIsAppActive(true);
    Make();
  }
  void Make() {
    backend = backendtest::window_backend(window, store.settings);
    // The log holds a pointer to lines, and the backend is given a pointer to the log, so both
    // fixture members must outlive the attachment that TearDown undoes first.
    vexlin_log_init(&log, VEXLIN_LOG_ALL, logtest::LogLines::cb, &lines);
    A::attachLog(&log);
  }
  void TearDown() override {
    A::attachLog(nullptr);
    delete window;
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    Poll();
  }
  // Drives the manager by hand instead of waiting for an event loop. The deferred deletes are run
  // last, so an object given to deleteLater while the events were handled is gone when Poll
  // returns.
  void Poll() {
    for (int i = 0; i < 3; ++i) manager->HandleEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  // Needs a Poll after the pad is made: until the backend has a controller object for the pad's
  // id, the result is an empty string.
  QString Guid(const VirtualPad &pad) {
    QmlController *c = A::controllerObjects(*backend).value(pad.id);
    return c ? c->GetGUID() : QString();
  }
  // SDL's CRC of the pad's name, as its GUID carries it (bytes 2 and 3, little-endian).
  static QString Crc(const QString &guid) { return guid.mid(6, 2) + guid.mid(4, 2); }
  // Puts SDL's mapping of the pad in a known state (SDL's database outlives every test).
  void Base(const VirtualPad &pad, const QString &entries,
            const QString &name = QStringLiteral("Wireless Controller")) {
    // For a GUID that begins 0300cdab, Crc gives abcd, and the text ends in
    // ",crc:abcd,platform:Linux".
    const QString guid = Guid(pad);
    const QString text = guid + "," + name + "," + entries + ",crc:" + Crc(guid) + ",platform:Linux";
    // SDL answers 1 for a new mapping, 0 for an updated one and -1 for an error, so both good
    // results pass. A failed ASSERT leaves only this helper; the test that called it goes on.
    ASSERT_GE(SDL_GameControllerAddMapping(text.toUtf8().constData()), 0) << SDL_GetError();
  }
  // SDL hands over a string that the caller must free, or null when it has no mapping for the
  // GUID; null becomes an empty string here. The text begins with the GUID itself.
  QString SdlMapping(const QString &guid) {
    char *text = SDL_GameControllerMappingForGUID(SDL_JoystickGetGUIDFromString(guid.toUtf8().constData()));
    const QString out = QString::fromUtf8(text ? text : "");
    SDL_free(text);
    return out;
  }
  // SDL reports a virtual pad's state when it updates, so the press needs a Poll of its own: set
  // and cleared between two updates, the button would leave no event.
  void Press(VirtualPad &pad, int button) {
    SDL_JoystickSetVirtualButton(pad.js, button, 1);
    Poll();
    SDL_JoystickSetVirtualButton(pad.js, button, 0);
    Poll();
  }
  // The press only tells the editor which pad is meant. Button 5 is not in kBase, and the rows
  // read afterwards still hold just the starting bindings.
  void Choose(VirtualPad &pad, bool reset = false) {
    backend->beginControllerMapping(reset);
    Press(pad, 5);
  }
  // Arms the editor and runs move on the pad; the input reported, or "" when none was.
  QString Capture(const std::function<void()> &move) {
    // A new spy for each capture, so an input reported earlier cannot be taken for this one. The
    // Poll after move is needed for hats and axes, whose moves do not poll by themselves.
    QSignalSpy selected(backend, &QmlBackend::controllerMappingButtonSelected);
    backend->controllerMappingSelectButton();
    move();
    Poll();
    return selected.isEmpty() ? QString() : selected.first().first().toString();
  }
  QString CaptureButton(VirtualPad &pad, int n) { return Capture([&] { Press(pad, n); }); }
  // The input is checked before it is bound, so if the capture goes wrong the mapping stays as it
  // was and the failure shows here.
  void Bind(int element, VirtualPad &pad, int n, int column) {
    const QString input = CaptureButton(pad, n);
    ASSERT_EQ(input, QStringLiteral("b%1").arg(n));
    backend->updateButton(element, input, column);
  }
  QStringList Row(int element) {
    for (const QVariant &row : backend->currentControllerMapping()) {
      const QVariantMap map = row.toMap();
      if (map.value("buttonValue").toInt() == element) return map.value("physicalButton").toStringList();
    }
    // Differs from an empty list, which means that the element has a row but no binding.
    return {QStringLiteral("<no row>")};
  }
  // The stored mappings as a fresh reader of the store file sees them.
  QMap<QString, QString> StoredOnDisk() {
    QSettings *profile = store.settings.GetProfileStore();
    // Writes out what is still held in memory. The copy then gets a path of its own because
    // QSettings objects on one file share their data within a process, and a reader on the
    // original path could answer from memory instead of the disk.
    profile->sync();
    QTemporaryDir dir;
    const QString copy = dir.filePath("copy.conf");
    EXPECT_TRUE(QFile::copy(profile->fileName(), copy));
    QSettings reader(copy, QSettings::IniFormat);
    QMap<QString, QString> out;
    const int n = reader.beginReadArray("controller_mappings");
    for (int i = 0; i < n; ++i) {
      reader.setArrayIndex(i);
      out.insert(reader.value("vidpid").toString(), reader.value("controller_mapping").toString());
    }
    reader.endArray();
    return out;
  }
};

TEST_F(Mapping, ChoosingAPadStartsTheEditFromSdlsMapping) {
  VirtualPad pad(0x054C, 0x0CE6);
  ASSERT_GE(pad.index, 0) << SDL_GetError();
  Poll();
  Base(pad, kBase);
  QSignalSpy started(backend, &QmlBackend::controllerMappingInProgressChanged);
  Choose(pad);
  ASSERT_EQ(started.count(), 1);
  EXPECT_TRUE(backend->controllerMappingInProgress());
  EXPECT_TRUE(backend->controllerMappingDefaultMapping());
  EXPECT_FALSE(backend->controllerMappingAltered());
  EXPECT_EQ(backend->currentControllerType(), "Wireless Controller");
  // The count matches part of a line: the expected text stops at the first binding, while the
  // logged mapping goes on.
  EXPECT_EQ(lines.count("Original controller mapping: " + Guid(pad).toStdString() + ",Wireless Controller,a:b0"), 1u)
      << lines.all();

  const QVariantList rows = backend->currentControllerMapping();
  ASSERT_EQ(rows.size(), 21);
  QList<int> values;
  for (const QVariant &r : rows) values.append(r.toMap().value("buttonValue").toInt());
  EXPECT_FALSE(values.contains(kShare));
  EXPECT_FALSE(values.contains(kGuide));
  EXPECT_EQ(rows.first().toMap().value("buttonName").toString(), "Cross");
  EXPECT_EQ(rows.last().toMap().value("buttonName").toString(), "MIC");
  // Two entries for the same element become two columns, in the order of the mapping text. Pyramid
  // has no entry in kBase, yet its row is there and empty.
  EXPECT_EQ(Row(kCross), (QStringList{"b0", "b1"}));
  EXPECT_EQ(Row(kPyramid), QStringList{});

  // Share and Guide are refused.
  QSignalSpy changed(backend, &QmlBackend::currentControllerMappingChanged);
  backend->updateButton(kShare, "b9", 0);
  backend->updateButton(kGuide, "b9", 0);
  EXPECT_EQ(changed.count(), 0);

  // Quitting clears the whole state of the edit, the pad's type and the rows included, so the
  // getters give empty values until the next pad is chosen.
  backend->controllerMappingQuit();
  EXPECT_FALSE(backend->controllerMappingInProgress());
  EXPECT_FALSE(backend->controllerMappingDefaultMapping());
  EXPECT_TRUE(backend->currentControllerMapping().isEmpty());
  EXPECT_TRUE(backend->currentControllerType().isEmpty());
}

TEST_F(Mapping, CapturedInputsBindByColumn) {
  VirtualPad pad(0x054C, 0x0CE6);
  ASSERT_GE(pad.index, 0);
  Poll();
  enum Kind { Button, Hat, Axis };
  struct Case {
    const char *what;
    int element;
    int column;
    Kind kind;
    int n;
    QStringList expected;
    int other;  // an element whose row must then be empty (0: none)
  };
  // Each expected row follows from kBase, where Cross is [b0, b1]. Putting b9 in column 0 gives
  // [b9, b1]. Pyramid has nothing, so b9 asked for in column 1 lands first and gives [b9]. An
  // input belongs to one element at a time: b2 given to Cross leaves Moon empty. SDL_HAT_UP is 1,
  // hence h0.1 for hat 0.
  const Case cases[] = {
      {"two bindings, column 0", kCross, 0, Button, 9, {"b9", "b1"}, 0},
      {"two bindings, column 1", kCross, 1, Button, 9, {"b0", "b9"}, 0},
      {"one binding, column 1", kMoon, 1, Button, 9, {"b2", "b9"}, 0},
      {"no binding, column 1", kPyramid, 1, Button, 9, {"b9"}, 0},
      {"another element's only binding", kCross, 0, Button, 2, {"b2", "b1"}, kMoon},
      {"a hat direction", kDpadUp, 0, Hat, SDL_HAT_UP, {"h0.1"}, 0},
      {"an axis with analog mapping on", kLeftX, 0, Axis, 4, {"a4"}, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Every round sets the mapping again and opens a new edit, so a case does not build on the
    // binding made by the one before.
    Base(pad, kBase);
    Choose(pad);
    ASSERT_TRUE(backend->controllerMappingInProgress());
    // Has to be set for the edit at hand, because quitting turns it off again, as the check at the
    // end of the loop shows.
    if (c.kind == Axis) backend->setEnableAnalogStickMapping(true);
    const QString input = Capture([&] {
      if (c.kind == Button) Press(pad, c.n);
      if (c.kind == Hat) SDL_JoystickSetVirtualHat(pad.js, 0, Uint8(c.n));
      if (c.kind == Axis) SDL_JoystickSetVirtualAxis(pad.js, c.n, 20000);
    });
    // Press lets go of its button, but a hat or an axis stays where it was put. Both are centred
    // before the next round, or the held input could be taken for that round's.
    SDL_JoystickSetVirtualHat(pad.js, 0, SDL_HAT_CENTERED);
    SDL_JoystickSetVirtualAxis(pad.js, 4, 0);
    Poll();
    backend->updateButton(c.element, input, c.column);
    EXPECT_EQ(Row(c.element), c.expected);
    if (c.other) {
      EXPECT_EQ(Row(c.other), QStringList{});
    }
    EXPECT_TRUE(backend->controllerMappingAltered());
    backend->controllerMappingQuit();
    EXPECT_FALSE(backend->enableAnalogStickMapping());
  }

  // With analog mapping off an axis is not captured; the next button still is.
  Choose(pad);
  // The same move to 20000 gave a4 in the table above; only the analog setting differs.
  QString input = Capture([&] { SDL_JoystickSetVirtualAxis(pad.js, 4, 20000); });
  EXPECT_TRUE(input.isEmpty());
  input = Capture([&] { Press(pad, 7); });
  EXPECT_EQ(input, "b7");
  SDL_JoystickSetVirtualAxis(pad.js, 4, 0);
  backend->controllerMappingQuit();
}

TEST_F(Mapping, RebindingInPlaceChangesNothingAndUndoingClearsAltered) {
  VirtualPad pad(0x054C, 0x0CE6);
  ASSERT_GE(pad.index, 0);
  Poll();
  Base(pad, kBase);
  Choose(pad);
  QSignalSpy changed(backend, &QmlBackend::currentControllerMappingChanged);
  QSignalSpy altered(backend, &QmlBackend::controllerMappingAlteredChanged);
  Bind(kCross, pad, 1, 0);  // already Cross's
  EXPECT_EQ(changed.count(), 0);
  EXPECT_EQ(Row(kCross), (QStringList{"b0", "b1"}));

  // Cross goes from [b0, b1] to [b9, b1] and back. Altered compares with the start of the edit, so
  // it turns true and then false: two signals, and two changes of the mapping.
  Bind(kCross, pad, 9, 0);
  EXPECT_TRUE(backend->controllerMappingAltered());
  Bind(kCross, pad, 0, 0);  // b0 back in front of b1
  EXPECT_EQ(Row(kCross), (QStringList{"b0", "b1"}));
  EXPECT_FALSE(backend->controllerMappingAltered());
  EXPECT_EQ(altered.count(), 2);
  EXPECT_EQ(changed.count(), 2);
  backend->controllerMappingQuit();
}

TEST_F(Mapping, ApplyStoresUnderTheVidPidAndAnEditBackToTheDefaultForgetsIt) {
  VirtualPad pad(0x054C, 0x0CE6);
  ASSERT_GE(pad.index, 0);
  Poll();
  Base(pad, kBase);
  const QString guid = Guid(pad);
  // SDL's own text before the edit, kept to show at the end that forgetting the stored mapping
  // brings back exactly this.
  const QString fallback = SdlMapping(guid);
  Choose(pad);
  Bind(kPyramid, pad, 9, 0);
  lines.clear();
  backend->controllerMappingApply();
  backend->controllerMappingQuit();

  // The stored text has no GUID, since it is kept per model and the GUID is put in front at
  // registration. The entries come out sorted by key, which moves crc and platform ahead of x and
  // y although Base gave x:b3 before them.
  const QString stored = "Wireless Controller,a:b0,a:b1,b:b2,crc:" + Crc(guid) + ",platform:Linux,x:b3,y:b9";
  EXPECT_EQ(StoredOnDisk(), (QMap<QString, QString>{{kVidPid, stored}}));
  // Registered at least once: the GUID is still pending from the connection as well.
  EXPECT_GE(lines.count("Updated controller mapping for guid: " + guid.toStdString()) +
                lines.count("Added controller mapping for guid: " + guid.toStdString()),
            1u)
      << lines.all();
  EXPECT_EQ(SdlMapping(guid), guid + "," + stored);

  // The second edit of the run starts from the stored mapping; giving the default's bindings
  // back forgets it and hands SDL the default again.
  Choose(pad);
  EXPECT_FALSE(backend->controllerMappingDefaultMapping());
  EXPECT_EQ(Row(kPyramid), QStringList{"b9"});
  Bind(kCross, pad, 9, 1);  // Cross [b0, b9]: Pyramid loses its only binding
  Bind(kCross, pad, 1, 1);  // Cross [b0, b1] again
  EXPECT_EQ(Row(kPyramid), QStringList{});
  // Altered is measured against this edit's start, where Pyramid had b9, not against the default.
  // The bindings now equal the default, which is why the apply below removes the entry instead of
  // storing it.
  EXPECT_TRUE(backend->controllerMappingAltered());
  lines.clear();
  backend->controllerMappingApply();
  backend->controllerMappingQuit();
  EXPECT_TRUE(StoredOnDisk().isEmpty());
  EXPECT_EQ(SdlMapping(guid), fallback);
  // Exactly one registration this time: the first apply took the GUID off the pending list, so
  // only the edited pad itself is updated.
  EXPECT_EQ(lines.count("Updated controller mapping for guid: " + guid.toStdString()), 1u) << lines.all();
}

TEST_F(Mapping, NameStarStoresTheDeviceName) {
  VirtualPad pad(0x054C, 0x0CE6, "Star Pad");
  ASSERT_GE(pad.index, 0);
  Poll();
  // With "*" as the mapping's name, the editor shows the name that the pad reports, and the stored
  // text begins with that name.
  Base(pad, kBase, "*");
  Choose(pad);
  EXPECT_EQ(backend->currentControllerType(), "Star Pad");
  Bind(kPyramid, pad, 9, 0);
  backend->controllerMappingApply();
  backend->controllerMappingQuit();
  const QString stored = StoredOnDisk().value(kVidPid);
  EXPECT_TRUE(stored.startsWith("Star Pad,a:b0,")) << stored.toStdString();
}

TEST_F(Mapping, PendingGuidsOfOneModelAreRegisteredOnce) {
  struct Case {
    const char *what;
    // A mapping stored before the pads connect is registered for both at connection, and then no
    // GUID is left waiting for the apply.
    bool stored_before;
    bool both_at_apply;
  };
  const Case cases[] = {{"nothing stored at connection", false, true}, {"a mapping stored before", true, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Both rounds use the fixture's one store, and the apply of the first round leaves a mapping
    // in it.
    store.settings.RemoveControllerMapping(kVidPid);
    if (c.stored_before) store.settings.SetControllerMapping(kVidPid, "Wireless Controller," + kBase);
    lines.clear();
    // The ids are the same but the names differ, and SDL puts a CRC of the name in the GUID, so
    // one store key covers two GUIDs.
    VirtualPad first(0x054C, 0x0CE6, "Pad One"), second(0x054C, 0x0CE6, "Pad Two");
    ASSERT_GE(second.index, 0);
    Poll();
    const QString g1 = Guid(first), g2 = Guid(second);
    ASSERT_NE(g1, g2);
    EXPECT_EQ(A::pendingGuids(*backend).contains(kVidPid), !c.stored_before);
    EXPECT_EQ(lines.count("controller mapping for guid: " + g2.toStdString()), c.stored_before ? 1u : 0u);
    Base(first, kBase);
    Choose(first);
    Bind(kPyramid, first, 9, 0);
    lines.clear();
    backend->controllerMappingApply();
    backend->controllerMappingQuit();
    EXPECT_GE(lines.count("controller mapping for guid: " + g1.toStdString()), 1u) << lines.all();
    // The second pad is not the one edited. It is registered by the apply only if its GUID was
    // still pending; otherwise its single registration came at connection, before lines was
    // cleared.
    EXPECT_EQ(lines.count("controller mapping for guid: " + g2.toStdString()), c.both_at_apply ? 1u : 0u);
    EXPECT_FALSE(A::pendingGuids(*backend).contains(kVidPid));
    // The pads of this round must be gone before the next makes two more with the same names.
    first.Detach();
    second.Detach();
    Poll();
  }
}

TEST_F(Mapping, PendingGuidWithoutADefaultIsSkippedAndDropped) {
  VirtualPad pad(0x054C, 0x0CE6);
  ASSERT_GE(pad.index, 0);
  Poll();
  const QString unknown = "03000000aaaa0000bbbb000000000000";
  A::addPendingGuid(*backend, kVidPid, unknown);
  lines.clear();
  // Writing the store registers the pending GUIDs at once, with no Poll in between. The GUID that
  // SDL has no mapping for is reported and skipped, the real pad's is still registered, and both
  // leave the pending list.
  store.settings.SetControllerMapping(kVidPid, "Wireless Controller," + kBase);
  EXPECT_EQ(lines.count("Error retrieving controller mapping of GUID " + unknown.toStdString() + "with error: "), 1u)
      << lines.all();
  EXPECT_EQ(lines.count("controller mapping for guid: " + Guid(pad).toStdString()), 1u);
  EXPECT_EQ(lines.count("controller mapping for guid: " + unknown.toStdString()), 0u);
  EXPECT_FALSE(A::pendingGuids(*backend).contains(kVidPid));
}

TEST_F(Mapping, RefusedMappingIsReportedAndStaysStored) {
  VirtualPad pad(0x054C, 0x0CE6);
  ASSERT_GE(pad.index, 0);
  Poll();
  lines.clear();
  // There is no binding after the name, so SDL rejects the text. The store is not rolled back when
  // that happens.
  store.settings.SetControllerMapping(kVidPid, "Only A Name");
  EXPECT_EQ(lines.count("Error setting controller mapping for guid: " + Guid(pad).toStdString() + " with error: "), 1u)
      << lines.all();
  EXPECT_EQ(StoredOnDisk().value(kVidPid), "Only A Name");
}

TEST_F(Mapping, SteamVirtualPadOnlyForAResetAndResetForgetsOnlyAStoredMapping) {
  VirtualPad steam(0x28DE, 0x11FF, "Steam Virtual Gamepad");
  ASSERT_GE(steam.index, 0);
  Poll();
  if (!A::controllerObjects(*backend).contains(steam.id)) GTEST_SKIP() << "SDL hides the Steam virtual pad";
  QSignalSpy refused(backend, &QmlBackend::controllerMappingSteamControllerSelected);
  Choose(steam);
  EXPECT_EQ(refused.count(), 1);
  EXPECT_FALSE(backend->controllerMappingInProgress());
  EXPECT_EQ(A::mappingController(*backend), nullptr);

  // A reset goes on; with nothing stored it only quits.
  Base(steam, kBase);
  Choose(steam, true);
  ASSERT_TRUE(backend->controllerMappingInProgress());
  lines.clear();
  backend->controllerMappingReset();
  EXPECT_FALSE(backend->controllerMappingInProgress());
  EXPECT_EQ(lines.count("controller mapping for guid: "), 0u) << lines.all();

  // With a stored mapping the reset forgets it and hands SDL the default.
  const QString guid = Guid(steam);
  // Read before the store is written, because that write can itself register a:b5 with SDL for a
  // pending pad.
  const QString fallback = SdlMapping(guid);
  store.settings.SetControllerMapping("0x28de:0x11ff", "Wireless Controller,a:b5");
  Choose(steam, true);
  ASSERT_TRUE(backend->controllerMappingInProgress());
  backend->controllerMappingReset();
  EXPECT_FALSE(backend->controllerMappingInProgress());
  EXPECT_TRUE(StoredOnDisk().isEmpty());
  EXPECT_EQ(SdlMapping(guid), fallback);
}

TEST_F(Mapping, UnpluggedMidEditEndsTheEditWithNothingStored) {
  auto pad = std::make_unique<VirtualPad>(0x054C, 0x0CE6);
  ASSERT_GE(pad->index, 0);
  Poll();
  Base(*pad, kBase);
  Choose(*pad);
  Bind(kPyramid, *pad, 9, 0);
  QSignalSpy ended(backend, &QmlBackend::controllerMappingInProgressChanged);
  pad->Detach();
  Poll();
  EXPECT_EQ(ended.count(), 1);
  EXPECT_FALSE(backend->controllerMappingInProgress());
  EXPECT_EQ(A::mappingDeviceId(*backend), -1);
  // The edit still held b9 for Pyramid when the pad went away; an apply after the end must not
  // bring it to the store.
  backend->controllerMappingApply();
  EXPECT_TRUE(StoredOnDisk().isEmpty());
}

// A hint entry holds ":" in its value and must come back as it went; a stored mapping without
// SDL's CRC entry must not have that entry glued to its last binding.
TEST_F(Mapping, HintsAndSdlsCrcEntrySurviveTheRoundTrip) {
  VirtualPad pad(0x054C, 0x0CE6);
  ASSERT_GE(pad.index, 0);
  Poll();
  const QString guid = Guid(pad);
  // Of the two colons the first ends the key and the second belongs to the value, so an entry must
  // be split at the first one only.
  const QString hint = "hint:SDL_GAMECONTROLLER_USE_BUTTON_LABELS:=1";
  Base(pad, kBase + "," + hint);
  Choose(pad);
  Bind(kPyramid, pad, 9, 0);
  backend->controllerMappingApply();
  backend->controllerMappingQuit();
  EXPECT_TRUE(StoredOnDisk().value(kVidPid).contains("," + hint + ",")) << StoredOnDisk().value(kVidPid).toStdString();
  EXPECT_TRUE(SdlMapping(guid).contains("," + hint + ","));

  // An older stored form without "crc:", registered when the pad is plugged in again.
  pad.Detach();
  Poll();
  store.settings.SetControllerMapping(kVidPid, "Wireless Controller,a:b1,b:b0");
  // The same ids and the same default name give the same GUID, so the one read from the first pad
  // still fits.
  VirtualPad again(0x054C, 0x0CE6);
  ASSERT_GE(again.index, 0);
  Poll();
  const QString registered = SdlMapping(guid);
  EXPECT_TRUE(registered.startsWith(guid + ",Wireless Controller,a:b1,b:b0,crc:")) << registered.toStdString();
  Choose(again);
  // An exact match: with the CRC entry glued on, Moon's binding would be longer than b0.
  EXPECT_EQ(Row(kMoon), QStringList{"b0"});
  backend->controllerMappingQuit();
}

// A profile switch registers the new profile's mappings at once for the pads still waiting for
// one; a pad of a model the new profile has no mapping for keeps waiting.
TEST_F(Mapping, ProfileSwitchRegistersTheNewProfilesMappingsForPendingPads) {
  const char *const other_vidpid = "0x054c:0x09cc";
  VirtualPad pad(0x054C, 0x0CE6), other(0x054C, 0x09CC, "Other Pad");
  ASSERT_GE(other.index, 0);
  Poll();
  const QString guid = Guid(pad);
  ASSERT_TRUE(A::pendingGuids(*backend).contains(kVidPid));
  ASSERT_TRUE(A::pendingGuids(*backend).contains(other_vidpid));
  Base(pad, kBase);
  const QString profile = backendtest::next_profile();
  // A temporary Settings writes into the new profile while the backend still works with the old
  // one, so nothing is registered before the switch.
  Settings(profile).SetControllerMapping(kVidPid, "Wireless Controller,a:b4,b:b5");

  lines.clear();
  store.settings.SetCurrentProfile(profile);  // no event is handled before the checks
  EXPECT_EQ(lines.count("controller mapping for guid: " + guid.toStdString()), 1u) << lines.all();
  const QString registered = SdlMapping(guid);
  EXPECT_TRUE(registered.startsWith(guid + ",Wireless Controller,a:b4,b:b5,")) << registered.toStdString();
  EXPECT_FALSE(A::pendingGuids(*backend).contains(kVidPid));
  EXPECT_TRUE(A::pendingGuids(*backend).contains(other_vidpid));
}

}  // namespace
