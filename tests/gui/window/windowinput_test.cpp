// The main window's keys and pointer as a user drives them: xdotool's key and pointer events on
// the window under Xvfb with openbox, a stream session through wireguard-go in the namespace
// harness to the console simulator (the in-process tunnel outside CI without it), the results
// from the session's merged controller state and the window's signals (child/input_child.cpp);
// the raw-motion decoding of the pointer capture on records built here.
#include "window_test_support.h"

#include "platform/pointer_capture.h"

#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr int kOpcode = 131;

// A raw motion record as xcb delivers it: the fixed part, the valuator mask, the accelerated
// values and the unaccelerated ones.
std::vector<uint8_t> rawMotion(uint32_t mask, const std::vector<double> &values, uint8_t extension = kOpcode,
                               uint16_t type = XCB_INPUT_RAW_MOTION) {
  std::vector<uint8_t> bytes(sizeof(xcb_input_raw_motion_event_t) + 4 + values.size() * 16);
  auto *event = reinterpret_cast<xcb_input_raw_motion_event_t *>(bytes.data());
  event->response_type = XCB_GE_GENERIC;
  event->extension = extension;
  event->event_type = type;
  event->valuators_len = 1;
  std::memcpy(event + 1, &mask, 4);
  auto *fixed = reinterpret_cast<xcb_input_fp3232_t *>(bytes.data() + sizeof(*event) + 4);
  for (size_t i = 0; i < values.size(); i++) {
    // Accelerated values are twice the raw ones: the decoding must take the raw ones.
    const double accelerated = values[i] * 2;
    fixed[i].integral = int32_t(std::floor(accelerated));
    fixed[i].frac = uint32_t((accelerated - std::floor(accelerated)) * 4294967296.0);
    fixed[values.size() + i].integral = int32_t(std::floor(values[i]));
    fixed[values.size() + i].frac = uint32_t((values[i] - std::floor(values[i])) * 4294967296.0);
  }
  return bytes;
}

TEST(PointerCapture, RawMotionRecords) {
  struct Row {
    const char *what;
    std::vector<uint8_t> event;
    bool absoluteDevice;
    bool decoded;
    double dx, dy;
    bool absolute;
  };
  const Row rows[] = {
      {"both axes", rawMotion(0x3, {10, -3}), false, true, 10, -3, false},
      {"fractions", rawMotion(0x3, {0.5, -1.25}), false, true, 0.5, -1.25, false},
      {"only y", rawMotion(0x2, {7}), false, true, 0, 7, false},
      {"a wheel valuator only", rawMotion(0x8, {120}), false, true, 0, 0, false},
      {"x and a wheel", rawMotion(0x9, {4, 120}), false, true, 4, 0, false},
      {"absolute device", rawMotion(0x3, {800, 400}), true, true, 800, 400, true},
      {"another extension", rawMotion(0x3, {1, 1}, kOpcode + 1), false, false, 0, 0, false},
      {"raw button press", rawMotion(0x3, {1, 1}, kOpcode, XCB_INPUT_RAW_BUTTON_PRESS), false, false, 0, 0, false},
  };
  for (const Row &row : rows) {
    platform::RawPointerMotion motion;
    ASSERT_EQ(platform::pointer_capture_decode_with(row.event.data(), kOpcode, row.absoluteDevice, &motion), row.decoded)
        << row.what;
    if (!row.decoded) continue;
    EXPECT_DOUBLE_EQ(motion.dx, row.dx) << row.what;
    EXPECT_DOUBLE_EQ(motion.dy, row.dy) << row.what;
    EXPECT_EQ(motion.absolute, row.absolute) << row.what;
  }
  xcb_generic_event_t motionNotify{};
  motionNotify.response_type = XCB_MOTION_NOTIFY;
  platform::RawPointerMotion motion;
  EXPECT_FALSE(platform::pointer_capture_decode_with(&motionNotify, kOpcode, false, &motion));
  EXPECT_FALSE(platform::pointer_capture_decode(nullptr, &motionNotify, &motion));
  EXPECT_FALSE(platform::pointer_capture_confine(nullptr, 1, 1));
}

class WindowInput : public ::testing::Test {
 protected:
  QMap<QString, QString> run(const QStringList &args, const char *child = VANTRO_INPUT_CHILD) {
    QProcessEnvironment env = childEnvironment(dir_);
    env.insert("QT_QPA_PLATFORM", "xcb");
    // libplacebo 4.208 keeps a few blocks of its renderer that no call of ours gives back.
    env.insert("ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1");
    int code = -1;
    QStringList all{"-a", "-s", "-screen 0 1920x1040x24", child};
    all << args;
    const QString out = runToEnd("xvfb-run", all, env, &code);
    EXPECT_EQ(code, 0) << out.right(4000).toStdString();
    output_ = out;
    return keyValues(out);
  }
  // The session went through wireguard-go to the console simulator and connected; in CI the
  // in-process tunnel does not stand in for it.
  void expectThroughGateway(const QMap<QString, QString> &v) {
    const QString tunnel = v.value("tunnel");
    if (tunnel != "gateway") {
      EXPECT_NE(qgetenv("CI"), "true") << tunnel.toStdString();
      std::printf("the session used the %s\n", tunnel.toUtf8().constData());
      return;
    }
    EXPECT_EQ(v.value("connected").toStdString(), "true");
  }
  QTemporaryDir dir_;
  QString output_;
};

TEST_F(WindowInput, ProductKeysProfilesGrabsAndThePointer) {
  const auto v = run({"--product"});
  if (v.contains("skip")) GTEST_SKIP() << v.value("skip").toStdString();
  ASSERT_EQ(v.value("active").toStdString(), "true") << output_.toStdString();
  expectThroughGateway(v);
  // W is the cross button while no grab is open, and the scene does not see it.
  EXPECT_EQ(v.value("wDown").toStdString(), "1");
  EXPECT_EQ(v.value("wUp").toStdString(), "0");
  EXPECT_EQ(v.value("wScene").toStdString(), "");
  // Held F5: profile 1 once.
  EXPECT_EQ(v.value("f5Cards").toStdString(), "1:0");
  EXPECT_EQ(v.value("f5Profile").toStdString(), "1");
  // Shift+G from profile 4: profile 0 with the card held until Shift (not Meta) is released.
  EXPECT_EQ(v.value("cycleCards").toStdString(), "0:1");
  EXPECT_EQ(v.value("cycleHeld").toStdString(), "true");
  EXPECT_EQ(v.value("heldAfterMeta").toStdString(), "true");
  EXPECT_EQ(v.value("releasedAfterMeta").toStdString(), "0");
  EXPECT_EQ(v.value("releasedAfterShift").toStdString(), "1");
  EXPECT_FALSE(v.value("gReleaseScene").split(' ').contains("47")) << v.value("gReleaseScene").toStdString();
  // F12 while a key is being captured reaches the scene and opens no chat.
  EXPECT_EQ(v.value("captureF12Scene").toStdString(), "100003b");
  EXPECT_EQ(v.value("captureChat").toStdString(), "0");
  EXPECT_EQ(v.value("chat").toStdString(), "1");
  // Under a grab: one menu for a held F10, keys to the scene, no profile selection.
  EXPECT_EQ(v.value("grabMenus").toStdString(), "1");
  EXPECT_EQ(v.value("grabW").toStdString(), "0");
  EXPECT_EQ(v.value("grabWScene").toStdString(), "57");
  // The scene's focused item has it (keys earlier without a grab never reached the scene).
  EXPECT_EQ(v.value("grabWQml").toStdString(), "100003b 57");
  EXPECT_EQ(v.value("grabSelect").toStdString(), "");
  EXPECT_EQ(v.value("select").toStdString(), "3:0");
  EXPECT_EQ(v.value("wheelToSession").toStdString(), "true");
  EXPECT_EQ(v.value("wheelScene").toStdString(), "0");
  EXPECT_EQ(v.value("grabWheelToSession").toStdString(), "false");
  EXPECT_GE(v.value("grabWheelScene").toInt(), 1);
  // Raw motion at the stored sensitivity, the pointer over the video.
  EXPECT_EQ(v.value("rawMotion").toStdString(), "40,-12");
  EXPECT_EQ(v.value("mouseInside").toStdString(), "true");
  // 1280x720 at (320,160): confined to the client area, then to the frame under a grab.
  EXPECT_EQ(v.value("confined").toStdString(), "true");
  EXPECT_EQ(v.value("pointerConfined").toStdString(), "320,160");
  const QStringList grabbed = v.value("pointerGrabbed").split(',');
  ASSERT_EQ(grabbed.size(), 2);
  EXPECT_LT(grabbed[1].toInt(), 160) << "the frame's title bar is reachable";
  EXPECT_GE(grabbed[0].toInt(), 300);
  EXPECT_GT(grabbed[1].toInt(), 100);
  EXPECT_EQ(v.value("grabsHeld").toStdString(), "1");
  EXPECT_EQ(v.value("grabsHeldW").toStdString(), "0");
  // Deactivation ends the card and the session's key state and frees the pointer.
  EXPECT_EQ(v.value("beforeDeactivate").toStdString(), "1");
  EXPECT_EQ(v.value("deactivatedReleased").toStdString(), "1");
  EXPECT_EQ(v.value("deactivatedState").toStdString(), "0");
  EXPECT_EQ(v.value("confinedAfterDeactivate").toStdString(), "false");
  EXPECT_EQ(v.value("pointerFree").toStdString(), "0,0");
  // The backend refuses the close of a product stream and ends the stream instead.
  EXPECT_EQ(v.value("closeDuringStream").toStdString(), "open visible ending");
  EXPECT_EQ(v.value("grabsAtEnd").toStdString(), "0");
  EXPECT_EQ(v.value("closeWithoutStream").toStdString(), "closed");
}

TEST_F(WindowInput, DesktopControlShortcutsAndDroppedEvents) {
  const auto v = run({});
  if (v.contains("skip")) GTEST_SKIP() << v.value("skip").toStdString();
  ASSERT_EQ(v.value("active").toStdString(), "true") << output_.toStdString();
  expectThroughGateway(v);
  EXPECT_EQ(v.value("wDown").toStdString(), "1");
  // Ctrl+S before the first frame: consumed, nothing changes.
  EXPECT_EQ(v.value("ctrlSNoVideo").toStdString(), "0 0");
  EXPECT_EQ(v.value("ctrlSScene").toStdString(), "");
  EXPECT_EQ(v.value("ctrlZ1").toStdString(), "2 1");
  EXPECT_EQ(v.value("ctrlZ2").toStdString(), "0 2");
  EXPECT_EQ(v.value("ctrlOMenus").toStdString(), "1");
  EXPECT_EQ(v.value("f11").toStdString(), "fullscreen");
  EXPECT_EQ(v.value("f11Again").toStdString(), "normal");
  EXPECT_EQ(v.value("zeroTimestamp").toStdString(), "0 ");
  EXPECT_EQ(v.value("synthesized").toStdString(), "0 57");
  EXPECT_EQ(v.value("touchMouse").toStdString(), "0");
  EXPECT_EQ(v.value("grabsAtEnd").toStdString(), "0");
}

// The keyboard-mapping page of the interface over a product stream, driven as a user does: it
// holds one grab while shown, its capture keeps F12 from the chat, and both end with the page.
TEST_F(WindowInput, MappingPageGrabsAndCapturesOverAStream) {
  const auto v = run({}, VANTRO_PAGE_CHILD);
  if (v.contains("skip")) GTEST_SKIP() << v.value("skip").toStdString();
  EXPECT_EQ(v.value("interface").toStdString(), "1280x720");
  ASSERT_EQ(v.value("page").toStdString(), "shown") << output_.toStdString();
  EXPECT_EQ(v.value("pageGrabs").toStdString(), "1");
  EXPECT_EQ(v.value("mappingButtonWithoutPad").toStdString(), "hidden");
  if (v.value("mappingButtonWithPad") != "no virtual pad") {
    EXPECT_EQ(v.value("mappingButtonWithPad").toStdString(), "shown");
    EXPECT_EQ(v.value("mappingButtonAfterPad").toStdString(), "hidden");
  }
  EXPECT_EQ(v.value("capturing").toStdString(), "true");
  EXPECT_EQ(v.value("captureChat").toStdString(), "0");
  EXPECT_EQ(v.value("captureEnded").toStdString(), "true");
  EXPECT_EQ(v.value("pageAfterBack").toStdString(), "gone");
  EXPECT_EQ(v.value("grabsAfterBack").toStdString(), "0");
  EXPECT_EQ(v.value("chatAfterBack").toStdString(), "1");
}

// The interface's pages opened through the real shell as a user opens them
// (child/shell_pages_child.cpp): each step's printed value, in order.
void expectSteps(const QMap<QString, QString> &v, std::initializer_list<std::pair<const char *, const char *>> steps) {
  for (const auto &[key, value] : steps) EXPECT_EQ(v.value(key).toStdString(), value) << key;
}

TEST_F(WindowInput, StreamMenuInTheShell) {
  const auto v = run({"menu"}, VANTRO_SHELL_PAGES_CHILD);
  if (v.contains("skip")) GTEST_SKIP() << v.value("skip").toStdString();
  ASSERT_EQ(v.value("menuOpen").toStdString(), "true") << output_.toStdString();
  expectSteps(v, {{"menuGrabs", "1"},
                  {"placeboBefore", "hidden"},
                  {"customInView", "true"},
                  {"placeboAfterCustom", "shown"},
                  {"storedPreset", "custom"},
                  {"menuAfterEscape", "closed"},
                  {"grabsAfterEscape", "0"}});
}

TEST_F(WindowInput, ProductPanelInTheShell) {
  const auto v = run({"panel"}, VANTRO_SHELL_PAGES_CHILD);
  ASSERT_EQ(v.value("panelOpen").toStdString(), "true") << output_.toStdString();
  expectSteps(v, {{"panelGrabs", "1"},
                  {"panelFocus", "productPanelCloseButton"},
                  {"section", "audio"},
                  {"sectionAfterEscape", ""},
                  {"panelAfterEscape", "open"},
                  {"focusAfterEscape", "productAudioButton"},
                  {"panelAfterSecondEscape", "closed"},
                  {"grabsAfterClose", "0"}});
}

TEST_F(WindowInput, SettingsDialogInTheShell) {
  const auto v = run({"settings"}, VANTRO_SHELL_PAGES_CHILD);
  EXPECT_EQ(v.value("question").toStdString(), "Would you like to connect to ConsoleNet?");
  ASSERT_EQ(v.value("dialog").toStdString(), "Settings") << output_.toStdString();
  expectSteps(v, {{"afterPageDown", "1:first"},
                  {"afterPageUp", "0:first"},
                  {"disconnectBefore", "<missing>"},
                  {"disconnectAfterChoice", "sleep"},
                  {"configFocus", "manageProfiles"},
                  // Back from the profile page the focus is where it was, with and without a change.
                  {"focusAfterProfilesEscape", "manageProfiles"},
                  {"profilePage", "shown"},
                  {"nameFocus", "newProfileName"},
                  {"acceptForDefault", "Create Profile disabled"},
                  {"acceptForRace", "Create Profile enabled"},
                  {"afterCreate", "settings"},
                  {"title", "Vantro: race"},
                  {"focusAfterCreate", "manageProfiles"},
                  {"afterEscape", "consoleList"}});
}

}  // namespace
