// The key map: defaults per input profile, the hand-out of codes, edits, and the stored lists
// read back in a fresh process.
#include "settings.h"

#include "gui/settings/settings_fixture.h"

namespace {

using vtest::SettingsTest;

// Each code is a single bit. Stick directions count as buttons too and are bound like the others.
constexpr int kCross = 0x1, kDpadUp = 0x40, kDpadDown = 0x80, kOptions = 0x1000, kShare = 0x2000, kGuide = 0x8000;
constexpr int kL2 = 0x10000, kR2 = 0x20000, kLeftUp = 0x100000, kLeftDown = 0x200000;
const QString kRefused = QString::fromUtf8("Essa entrada não pode ser usada no mapeamento.");
const QString kTaken = QString::fromUtf8("Essa entrada já está em outra ação. Remova-a de lá primeiro.");

TEST_F(SettingsTest, DefaultBindingsPerInputProfile) {
  Settings s;
  // Negative codes stand for the wheel, -1 for up and -2 for down; positive ones are Qt keys.
  // 0x2000 and 0x8000 do not appear because they take no binding.
  const QMap<int, QList<int>> p0 = {
      {0x1, {Qt::Key_Space}},        {0x2, {Qt::Key_Control}},       {0x4, {Qt::Key_R}},
      {0x8, {Qt::Key_E}},            {0x10, {Qt::Key_Left}},         {0x20, {Qt::Key_Right}},
      {0x40, {Qt::Key_Up, -1}},      {0x80, {Qt::Key_Down, -2}},     {0x100, {Qt::Key_Tab}},
      {0x200, {Qt::Key_Q}},          {0x400, {Qt::Key_Shift}},       {0x800, {Qt::Key_V}},
      {0x1000, {Qt::Key_P, Qt::Key_Escape}}, {0x4000, {Qt::Key_M}},  {0x10000, {Qt::Key_Alt}},
      {0x20000, {Qt::Key_Return}},   {0x40000, {Qt::Key_D}},         {0x80000, {Qt::Key_A}},
      {0x100000, {Qt::Key_W}},       {0x200000, {Qt::Key_S}},        {0x400000, {Qt::Key_L}},
      {0x800000, {Qt::Key_J}},       {0x1000000, {Qt::Key_I}},       {0x2000000, {Qt::Key_K}},
  };
  EXPECT_EQ(s.GetProductInputBindings(), p0);
  // Here the argument is a direction, not an input code: 1 is up, -1 is down and 0 belongs to no
  // button.
  EXPECT_EQ(s.GetWheelButton(1), kDpadUp);
  EXPECT_EQ(s.GetWheelButton(-1), kDpadDown);
  EXPECT_EQ(s.GetWheelButton(0), 0);
  EXPECT_EQ(s.GetControllerMappingForDecoding().value(Qt::Key_Escape), kOptions);
  for (Qt::Key key : s.GetControllerMappingForDecoding().keys()) EXPECT_GT(int(key), 0);
  // The 24 buttons hold 27 inputs, as two have a wheel code beside their key and Options has two
  // keys. Without the two wheel codes, 25 keys are left to decode.
  EXPECT_EQ(s.GetControllerMappingForDecoding().size(), 25);
  s.SetProductInputProfile(1);
  auto b = s.GetProductInputBindings();
  // An input belongs to one button at a time, so with S on L2 and W on R2 the stick directions
  // that had them are left empty.
  EXPECT_EQ(b[kL2], QList<int>{Qt::Key_S});
  EXPECT_EQ(b[kR2], QList<int>{Qt::Key_W});
  EXPECT_TRUE(b[kLeftUp].isEmpty());
  EXPECT_TRUE(b[kLeftDown].isEmpty());
  s.SetProductInputProfile(2);
  b = s.GetProductInputBindings();
  EXPECT_EQ(b[kDpadUp], (QList<int>{Qt::Key_PageUp, -1}));
  EXPECT_EQ(b[kDpadDown], (QList<int>{Qt::Key_PageDown, -2}));
  EXPECT_EQ(b[kLeftUp], QList<int>{Qt::Key_Up});
  EXPECT_EQ(b[kLeftDown], QList<int>{Qt::Key_Down});
  s.SetProductInputProfile(4);
  b = s.GetProductInputBindings();
  EXPECT_EQ(b[0x8], QList<int>{Qt::Key_F});
  EXPECT_EQ(b[0x200], QList<int>{Qt::Key_Return});
  EXPECT_EQ(b[kR2], QList<int>{Qt::Key_E});
}

TEST_F(SettingsTest, StoredSingleKeysAndInputCodes) {
  Settings s;
  int updates = 0;
  QObject::connect(&s, &Settings::KeyboardMappingUpdated, [&] { updates++; });
  // Storing a single key takes it away from its former button without asking.
  // EditProductInputBinding() refuses in the same situation.
  s.SetControllerButtonMapping(kCross, Qt::Key_W);
  EXPECT_EQ(s.GetProductInputBindings()[kCross], QList<int>{Qt::Key_W});
  EXPECT_TRUE(s.GetProductInputBindings()[kLeftUp].isEmpty());
  // P is the default key of Options, so its second default, Escape, stays. O is not, and replaces
  // both.
  s.SetControllerButtonMapping(kOptions, Qt::Key_P);
  EXPECT_EQ(s.GetProductInputBindings()[kOptions], (QList<int>{Qt::Key_P, Qt::Key_Escape}));
  s.SetControllerButtonMapping(kOptions, Qt::Key_O);
  EXPECT_EQ(s.GetProductInputBindings()[kOptions], QList<int>{Qt::Key_O});
  EXPECT_EQ(updates, 3);
  // None of these four calls has an effect: Share and Guide take no key, and F4 and F11 cannot be
  // bound. The count of updates therefore stays at 3.
  s.SetControllerButtonMapping(kShare, Qt::Key_X);
  s.SetControllerButtonMapping(kGuide, Qt::Key_X);
  s.SetControllerButtonMapping(kCross, Qt::Key_F4);
  s.SetControllerButtonMapping(kCross, Qt::Key_F11);
  EXPECT_EQ(updates, 3);
  s.SetControllerButtonMapping(kCross, Qt::Key_F12);
  EXPECT_EQ(s.GetProductInputBindings()[kCross], QList<int>{Qt::Key_F12});
  // The codes an edit accepts.
  const struct {
    int code;
    bool valid;
  } codes[] = {{0, false}, {-3, false}, {0x1FFFFFF, false}, {Qt::Key_F4, false}, {Qt::Key_F11, false},
               {Qt::Key_F12, true}, {-1, true}, {-2, true}, {Qt::Key_X, true}};
  for (const auto &c : codes) EXPECT_EQ(Settings::IsValidInputCode(c.code), c.valid) << c.code;
  EXPECT_EQ(s.EditProductInputBinding(0x4, 0, false), kRefused);
  EXPECT_EQ(s.EditProductInputBinding(0x4, Qt::Key_F11, false), kRefused);
  // X is a valid code, so this refusal is due to the button, not to the key.
  EXPECT_EQ(s.EditProductInputBinding(kShare, Qt::Key_X, false), kRefused);
  EXPECT_EQ(s.EditProductInputBinding(0x4, Qt::Key_F10, false), kRefused);
}

TEST_F(SettingsTest, EditingInputListsAndTheirStoredForm) {
  {
    Settings s;
    int updates = 0;
    QObject::connect(&s, &Settings::KeyboardMappingUpdated, [&] { updates++; });
    // W is held by Left Stick Up, so it has to be removed there (true) before Cross can add it
    // (false).
    EXPECT_EQ(s.EditProductInputBinding(kCross, Qt::Key_W, false), kTaken);
    EXPECT_EQ(s.EditProductInputBinding(kLeftUp, Qt::Key_W, true), "");
    EXPECT_EQ(s.EditProductInputBinding(kCross, Qt::Key_W, false), "");
    EXPECT_EQ(s.GetProductInputBindings()[kCross], (QList<int>{Qt::Key_Space, Qt::Key_W}));
    EXPECT_EQ(updates, 2);
    // Adding a code the button already has and removing one it lacks both succeed without a
    // signal, so the count stays at 2.
    EXPECT_EQ(s.EditProductInputBinding(kCross, Qt::Key_W, false), "");
    EXPECT_EQ(s.EditProductInputBinding(kCross, Qt::Key_Z, true), "");
    EXPECT_EQ(updates, 2);
    EXPECT_EQ(s.EditProductInputBinding(kDpadUp, Qt::Key_X, false), "");
    EXPECT_EQ(s.GetProductInputBindings()[kDpadUp], (QList<int>{Qt::Key_Up, -1, Qt::Key_X}));
    EXPECT_EQ(s.EditProductInputBinding(kDpadDown, -2, true), "");  // a list of one element
    s.SetProductInputProfile(2);
    EXPECT_EQ(s.EditProductInputBinding(kL2, Qt::Key_S, true), "");
    // Clears the active profile 2 only: L2 gets S back there, while the edits made in profile 0
    // survive.
    s.ClearKeyMapping();
    s.SetProductInputProfile(0);
    EXPECT_EQ(s.GetProductInputBindings()[kCross], (QList<int>{Qt::Key_Space, Qt::Key_W}));
  }
  // A fresh process sees the same bindings, the empty list of Left Stick Up included.
  const QStringList p0 = Probe({"bindings=0"});
  EXPECT_TRUE(p0.contains(QString("%1=%2 %3").arg(kCross).arg(int(Qt::Key_Space)).arg(int(Qt::Key_W))));
  // The button is listed with nothing after the sign, so an emptied list is not taken for a
  // missing one, which would bring back the default W.
  EXPECT_TRUE(p0.contains(QString("%1=").arg(kLeftUp)));
  EXPECT_TRUE(p0.contains(QString("%1=%2 -1 %3").arg(kDpadUp).arg(int(Qt::Key_Up)).arg(int(Qt::Key_X))));
  EXPECT_TRUE(p0.contains(QString("%1=%2").arg(kDpadDown).arg(int(Qt::Key_Down))));
  EXPECT_TRUE(Probe({"bindings=2"}).contains(QString("%1=%2").arg(kL2).arg(int(Qt::Key_S))));
  const QByteArray conf = ReadAll(StoreFile("Vantro"));
  EXPECT_FALSE(conf.contains("QList<int>")) << conf.constData();  // a user type another process cannot load
}

TEST_F(SettingsTest, HandEditedListsDropInvalidAndRepeatedCodes) {
  // 87 is W and 88 is X. Cross keeps one W of its three entries, and Box drops the text that is no
  // number and keeps X.
  WriteAll(StoreFile("Vantro"),
           "[keymap]\ncross_inputs=87, 87, 0\nbox_inputs=abc, 88\nmoon_inputs=88\nmoon=\ncircle=x\n"
           "[input_profiles]\n3\\keymap\\cross=\"not a key sequence!!\"\n");
  Settings s;
  auto b = s.GetProductInputBindings();
  EXPECT_EQ(b[kCross], QList<int>{Qt::Key_W});
  // Two lists holding X: the button with the higher value (Box) gets it.
  EXPECT_EQ(b[0x4], QList<int>{Qt::Key_X});
  EXPECT_TRUE(b[0x2].isEmpty()) << b[0x2].size() << " " << (b[0x2].isEmpty() ? 0 : b[0x2][0]);
  EXPECT_TRUE(b[kLeftUp].isEmpty());  // W went to Cross's list
  s.SetProductInputProfile(3);
  // A stored key that cannot be read leaves the button empty; it does not fall back to Space.
  EXPECT_TRUE(s.GetProductInputBindings()[kCross].isEmpty());
}

TEST_F(SettingsTest, InputProfileChangesSignalOnlyForNewValidValues) {
  Settings s;
  QStringList log;
  QObject::connect(&s, &Settings::KeyboardMappingUpdated, [&] { log << "keymap"; });
  QObject::connect(&s, &Settings::ProductInputProfileChanged, [&] { log << "profile"; });
  // 0 is already active, and 5 and -1 lie outside 0..4, so none of the three may signal.
  s.SetProductInputProfile(0);
  s.SetProductInputProfile(5);
  s.SetProductInputProfile(-1);
  EXPECT_TRUE(log.isEmpty());
  s.SetProductInputProfile(3);
  // The key map is announced before the profile, and listeners can rely on that order.
  EXPECT_EQ(log, (QStringList{"keymap", "profile"}));
  EXPECT_EQ(s.InputKeyPrefix(), "input_profiles/3/keymap/");
  EXPECT_EQ(Settings::GetVexlinControllerButtonName(0x40000000), "MIC");
  // 3 has two bits set, so it names no single button.
  EXPECT_EQ(Settings::GetVexlinControllerButtonName(3), "Unknown");
}

}  // namespace
