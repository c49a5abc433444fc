// Game controllers as interface input, through the real controller manager over SDL virtual
// pads: the keys of buttons and the stick, auto-repeat, the stream-menu chord and its mask, the
// per-model debounce on the core's clock, and the backend's list with its pending GUIDs and the
// move of GUID-keyed mappings.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QPointer>
#include <QSignalSpy>
#include <QThread>
#include <SDL.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "backend_access.h"
#include "backend_doubles.h"
#include "real_window.h"
#include "settings.h"
#include "controller.h"
#include "controllermanager.h"
#include "platform/clock.h"
#include "qmlcontroller.h"
#include "virtual_pad.h"

namespace {

using A = QmlBackendTestAccess;
using padtest::VirtualPad;

struct Key {
  QEvent::Type type;
  int key;
  Qt::KeyboardModifiers modifiers;
};

// Records the key events that reach the window.
class KeyRecorder : public QObject {
 public:
  std::vector<Key> keys;
  bool eventFilter(QObject *, QEvent *event) override {
    if (event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease) {
      auto *k = static_cast<QKeyEvent *>(event);
      keys.push_back({event->type(), k->key(), k->modifiers()});
    }
    return false;
  }
  std::vector<Key> presses() const {
    std::vector<Key> out;
    for (const Key &k : keys)
      if (k.type == QEvent::KeyPress) out.push_back(k);
    return out;
  }
  std::vector<int> pressedKeys() const {
    std::vector<int> out;
    for (const Key &k : presses()) out.push_back(k.key);
    return out;
  }
};

struct Controllers : ::testing::Test {
  backendtest::TestSettings store;
  QmlMainWindow *window = nullptr;
  KeyRecorder recorder;
  QmlBackend *backend = nullptr;
  ControllerManager *manager = nullptr;

  void SetUp() override {
    manager = ControllerManager::GetInstance();
    if (!manager->IsInitialised()) GTEST_SKIP() << "SDL game controllers unavailable: " << SDL_GetError();
    backend = backendtest::window_backend(window, store.settings);
    window->installEventFilter(&recorder);
    manager->SetAllowJoystickBackgroundEvents(true);
    manager->SetIsAppActive(true);
  }
  void TearDown() override {
    platform::clock_set_manual(false);
    // The debounce entries are process-wide: the real clock must pass what the test clock was
    // moved on, or the next test's first keys would count as repeats.
    QThread::msleep(advanced_ms + 60);
    delete window;
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    Poll();
  }
  void Poll() {
    for (int i = 0; i < 3; ++i) manager->HandleEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  // Runs the event loop (the repeat timers) for ms real milliseconds.
  void Run(int ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
      QThread::usleep(500);
    }
  }
  void Button(VirtualPad &pad, SDL_GameControllerButton b, bool down) {
    SDL_JoystickSetVirtualButton(pad.js, b, down ? 1 : 0);
    Poll();
  }
  void Axis(VirtualPad &pad, SDL_GameControllerAxis a, int value) {
    SDL_JoystickSetVirtualAxis(pad.js, a, Sint16(value));
    Poll();
  }
  // Moves the core's test clock past the debounce of the last key.
  void Later() { Advance(60); }
  void Advance(int ms) {
    platform::clock_advance_us(uint64_t(ms) * 1000);
    advanced_ms += ms;
  }
  // Runs the event loop until done() holds, for at most ten seconds.
  template <typename Done>
  bool WaitFor(Done done) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
      if (t.elapsed() > 10'000) return false;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
      QThread::usleep(500);
    }
    return true;
  }
  // Gives the timers on the test clock a few looks at it (they look every 2 ms), so that one due
  // too early would fire. On a busy machine they may look fewer times: the check only weakens.
  void Settle() { Run(12); }
  int advanced_ms = 0;
};

TEST_F(Controllers, KeyIdsAndTheKeyMap) {
  EXPECT_EQ(QmlController::debounceKey("0x054c:0x0ce6", Qt::Key_Up), "0x054c:0x0ce6:16777235");
  std::vector<std::pair<uint32_t, int>> rows;
  for (const auto &row : QmlController::key_map) rows.emplace_back(row.button, int(row.key));
  const std::vector<std::pair<uint32_t, int>> expected = {
      {0x40, Qt::Key_Up},      {0x80, Qt::Key_Down},      {0x10, Qt::Key_Left},  {0x20, Qt::Key_Right},
      {0x1, Qt::Key_Return},   {0x2, Qt::Key_Escape},     {0x4, Qt::Key_No},     {0x8, Qt::Key_Yes},
      {0x100, Qt::Key_PageUp}, {0x200, Qt::Key_PageDown}, {0x1000, Qt::Key_Menu}, {0x400, Qt::Key_F1},
      {0x800, Qt::Key_F2}};
  EXPECT_EQ(rows, expected);
}

TEST_F(Controllers, HoldingCrossRepeatsFiftyTimes) {
  platform::clock_set_manual(true);
  VirtualPad pad(0x054C, 0x0CE6);
  ASSERT_GE(pad.index, 0) << SDL_GetError();
  Poll();
  ASSERT_EQ(backend->property("controllers").value<QList<QObject *>>().size(), 1);
  Button(pad, SDL_CONTROLLER_BUTTON_A, true);
  ASSERT_EQ(recorder.presses().size(), 1u);
  // The first repeat 250 ms after the press, each later one 80 ms after the one before: the test
  // clock stops a millisecond short of each, then reaches it.
  for (size_t n = 1; n <= size_t(QmlController::kMaxRepeats); ++n) {
    const int interval = n == 1 ? QmlController::kFirstRepeatMs : QmlController::kRepeatMs;
    Advance(interval - 1);
    Settle();
    ASSERT_EQ(recorder.presses().size(), n) << "repeat " << n << " before its time";
    Advance(1);
    ASSERT_TRUE(WaitFor([&] { return recorder.presses().size() == n + 1; })) << "repeat " << n << " missing";
  }
  EXPECT_EQ(recorder.keys.size(), 102u);  // each key a press and a release
  for (const Key &k : recorder.presses()) EXPECT_EQ(k.key, Qt::Key_Return);
  Advance(3 * QmlController::kRepeatMs);
  Settle();
  EXPECT_EQ(recorder.keys.size(), 102u);  // nothing more while it stays held
  Button(pad, SDL_CONTROLLER_BUTTON_A, false);
  EXPECT_EQ(recorder.keys.size(), 102u);  // the release sends nothing
}

TEST_F(Controllers, StickThresholdsAreStrict) {
  platform::clock_set_manual(true);
  VirtualPad pad(0x054C, 0x0CE6);
  ASSERT_GE(pad.index, 0);
  Poll();
  Axis(pad, SDL_CONTROLLER_AXIS_LEFTX, 30000);
  EXPECT_TRUE(recorder.keys.empty());
  Axis(pad, SDL_CONTROLLER_AXIS_LEFTX, 30001);
  EXPECT_EQ(recorder.pressedKeys(), std::vector<int>{Qt::Key_Right});
  Axis(pad, SDL_CONTROLLER_AXIS_LEFTX, 0);
  Later();
  recorder.keys.clear();
  Axis(pad, SDL_CONTROLLER_AXIS_LEFTY, -30001);
  EXPECT_EQ(recorder.pressedKeys(), std::vector<int>{Qt::Key_Up});
  Axis(pad, SDL_CONTROLLER_AXIS_LEFTY, 0);
  Later();
  recorder.keys.clear();
  // Both axes pushed: two keys.
  SDL_JoystickSetVirtualAxis(pad.js, SDL_CONTROLLER_AXIS_LEFTX, -32768);
  SDL_JoystickSetVirtualAxis(pad.js, SDL_CONTROLLER_AXIS_LEFTY, 32767);
  Poll();
  std::vector<int> both = recorder.pressedKeys();
  std::sort(both.begin(), both.end());
  EXPECT_EQ(both, (std::vector<int>{Qt::Key_Left, Qt::Key_Down}));
}

TEST_F(Controllers, ANewerPressTakesOverTheRepeat) {
  platform::clock_set_manual(true);
  VirtualPad pad(0x054C, 0x0CE6);
  ASSERT_GE(pad.index, 0);
  Poll();
  auto count = [&](int key) {
    int n = 0;
    for (int k : recorder.pressedKeys()) n += k == key;
    return n;
  };
  Button(pad, SDL_CONTROLLER_BUTTON_DPAD_UP, true);
  Button(pad, SDL_CONTROLLER_BUTTON_A, true);
  ASSERT_EQ(count(Qt::Key_Up), 1);
  ASSERT_EQ(count(Qt::Key_Return), 1);
  // Cross, pressed last, repeats; the D-pad's key does not.
  Advance(QmlController::kFirstRepeatMs);
  ASSERT_TRUE(WaitFor([&] { return count(Qt::Key_Return) == 2; })) << "no first repeat";
  Advance(QmlController::kRepeatMs);
  ASSERT_TRUE(WaitFor([&] { return count(Qt::Key_Return) == 3; })) << "no second repeat";
  // Releasing the D-pad stops nothing; releasing Cross stops the repeat.
  Button(pad, SDL_CONTROLLER_BUTTON_DPAD_UP, false);
  Advance(QmlController::kRepeatMs);
  ASSERT_TRUE(WaitFor([&] { return count(Qt::Key_Return) == 4; })) << "the repeat ended with the D-pad";
  Button(pad, SDL_CONTROLLER_BUTTON_A, false);
  Advance(3 * QmlController::kRepeatMs);
  Settle();
  EXPECT_EQ(count(Qt::Key_Return), 4);
  EXPECT_EQ(count(Qt::Key_Up), 1);
}

TEST_F(Controllers, StreamMenuChordAndItsMask) {
  platform::clock_set_manual(true);  // no repeat gets past the debounce
  VirtualPad pad(0x054C, 0x0CE6);
  ASSERT_GE(pad.index, 0);
  Poll();
  auto ctrl_o = [&] {
    int n = 0;
    for (const Key &k : recorder.presses()) n += k.key == Qt::Key_O && k.modifiers == Qt::ControlModifier;
    return n;
  };
  const SDL_GameControllerButton chord[] = {SDL_CONTROLLER_BUTTON_LEFTSHOULDER, SDL_CONTROLLER_BUTTON_RIGHTSHOULDER,
                                            SDL_CONTROLLER_BUTTON_LEFTSTICK, SDL_CONTROLLER_BUTTON_RIGHTSTICK};
  auto press_all = [&] {
    for (auto b : chord) Button(pad, b, true);
  };
  auto release_all = [&] {
    for (auto b : chord) Button(pad, b, false);
    Later();
  };
  press_all();
  EXPECT_EQ(recorder.pressedKeys(), (std::vector<int>{Qt::Key_PageUp, Qt::Key_PageDown, Qt::Key_F1, Qt::Key_F2}));
  EXPECT_EQ(ctrl_o(), 0);
  release_all();
  EXPECT_EQ(ctrl_o(), 1);  // once, at the first release

  // The settings change reaches the connected controller: disabled, no chord; enabled again, one.
  backend->qmlSettings()->setProperty("streamMenuEnabled", false);
  press_all();
  release_all();
  EXPECT_EQ(ctrl_o(), 1);
  backend->qmlSettings()->setProperty("streamMenuEnabled", true);
  press_all();
  release_all();
  EXPECT_EQ(ctrl_o(), 2);
}

TEST_F(Controllers, DebouncePerModelOnTheCoreClock) {
  platform::clock_set_manual(true);
  VirtualPad a(0x054C, 0x0CE6), b(0x054C, 0x0CE6), other(0x054C, 0x09CC);
  ASSERT_GE(a.index, 0);
  ASSERT_GE(b.index, 0);
  ASSERT_GE(other.index, 0);
  Poll();
  ASSERT_EQ(A::controllerObjects(*backend).size(), 3);
  Button(a, SDL_CONTROLLER_BUTTON_A, true);
  Button(b, SDL_CONTROLLER_BUTTON_A, true);
  EXPECT_EQ(recorder.presses().size(), 1u);  // the same model within 49 ms: one key
  Button(other, SDL_CONTROLLER_BUTTON_A, true);
  EXPECT_EQ(recorder.presses().size(), 2u);  // another model is not debounced
  Button(a, SDL_CONTROLLER_BUTTON_A, false);
  Button(a, SDL_CONTROLLER_BUTTON_A, true);
  EXPECT_EQ(recorder.presses().size(), 2u);  // the clock stands: still within 49 ms
  platform::clock_advance_us(50'000);
  advanced_ms += 50;
  Button(a, SDL_CONTROLLER_BUTTON_A, false);
  Button(a, SDL_CONTROLLER_BUTTON_A, true);
  EXPECT_EQ(recorder.presses().size(), 3u);
}

TEST_F(Controllers, ListFollowsPlugsAndNotesEachGuid) {
  QSignalSpy changed(backend, &QmlBackend::controllersChanged);
  auto pad = std::make_unique<VirtualPad>(0x054C, 0x0CE6);
  ASSERT_GE(pad->index, 0);
  Poll();
  ASSERT_EQ(changed.count(), 1);
  QPointer<QmlController> first = A::controllerObjects(*backend).value(pad->id);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->isHapticPad());
  EXPECT_TRUE(first->isConsolePad());
  EXPECT_EQ(first->GetVIDPID(), "0x054c:0x0ce6");
  const QString guid = first->GetGUID();
  EXPECT_FALSE(guid.isEmpty());
  EXPECT_EQ(A::pendingGuids(*backend).value("0x054c:0x0ce6"), QStringList{guid});

  // The editor's controller goes away with its pad: the edit ends.
  A::setMappingController(*backend, first->GetController());
  SDL_JoystickSetVirtualButton(pad->js, SDL_CONTROLLER_BUTTON_A, 0);
  const int id = pad->id;
  pad->Detach();
  for (int i = 0; i < 3; ++i) manager->HandleEvents();
  // Closed but not yet deleted: false and empty texts.
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->isHapticPad());
  EXPECT_FALSE(first->isConsolePad());
  EXPECT_TRUE(first->GetGUID().isEmpty());
  EXPECT_TRUE(first->GetVIDPID().isEmpty());
  EXPECT_EQ(A::mappingController(*backend), nullptr);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(first);
  EXPECT_FALSE(A::controllerObjects(*backend).contains(id));
  EXPECT_EQ(changed.count(), 2);

  VirtualPad again(0x054C, 0x0CE6);
  ASSERT_GE(again.index, 0);
  Poll();
  EXPECT_NE(again.id, id);
  ASSERT_TRUE(A::controllerObjects(*backend).contains(again.id));
  EXPECT_EQ(A::pendingGuids(*backend).value("0x054c:0x0ce6"), (QStringList{guid, guid}));
}

TEST_F(Controllers, GuidKeyedMappingMovesToTheVidPidKey) {
  // The GUID of this pad, as SDL gives it before any controller object exists.
  VirtualPad probe(0x054C, 0x0CE6);
  ASSERT_GE(probe.index, 0);
  Poll();
  const QString guid = A::controllerObjects(*backend).value(probe.id)->GetGUID();
  probe.Detach();
  Poll();
  store.settings.SetControllerMapping(guid, guid + ",Pad,a:b0,b:b1");
  VirtualPad pad(0x054C, 0x0CE6);
  ASSERT_GE(pad.index, 0);
  Poll();
  const QMap<QString, QString> mappings = store.settings.GetControllerMappings();
  EXPECT_FALSE(mappings.contains(guid));
  EXPECT_EQ(mappings.value("0x054c:0x0ce6"), "Pad,a:b0,b:b1");
}

}  // namespace
