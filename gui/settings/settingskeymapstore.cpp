// SettingsKeyMapStore: the key map of the five input profiles (keyboard keys and wheel
// directions bound to controller buttons), the active input profile and the controller
// mappings. GUI thread.
#include "settingskeymapstore.h"

#include <QCoreApplication>
#include <QKeySequence>
#include <QSet>
#include <QSettings>
#include <QVariantList>

#include "settingsarray.h"

namespace {

constexpr int kCross = 0x1, kDpadUp = 0x40, kDpadDown = 0x80, kShare = 0x2000, kOptions = 0x1000, kGuide = 0x8000;
constexpr int kWheelUp = -1, kWheelDown = -2;
constexpr int kUnknownKey = 0x1FFFFFF;
constexpr int kFirstRefusedF = 0x1000033, kLastRefusedF = 0x100003A;  // F4 .. F11
constexpr int kInputProfiles = 5;

struct ButtonInfo {
  int value;
  const char *name;
  bool in_key_map;
};

const ButtonInfo kButtons[] = {
    {0x1, QT_TRANSLATE_NOOP("Settings", "Cross"), true},
    {0x2, QT_TRANSLATE_NOOP("Settings", "Moon"), true},
    {0x4, QT_TRANSLATE_NOOP("Settings", "Box"), true},
    {0x8, QT_TRANSLATE_NOOP("Settings", "Pyramid"), true},
    {0x10, QT_TRANSLATE_NOOP("Settings", "D-Pad Left"), true},
    {0x20, QT_TRANSLATE_NOOP("Settings", "D-Pad Right"), true},
    {0x40, QT_TRANSLATE_NOOP("Settings", "D-Pad Up"), true},
    {0x80, QT_TRANSLATE_NOOP("Settings", "D-Pad Down"), true},
    {0x100, QT_TRANSLATE_NOOP("Settings", "L1"), true},
    {0x200, QT_TRANSLATE_NOOP("Settings", "R1"), true},
    {0x400, QT_TRANSLATE_NOOP("Settings", "L3"), true},
    {0x800, QT_TRANSLATE_NOOP("Settings", "R3"), true},
    {0x1000, QT_TRANSLATE_NOOP("Settings", "Options"), true},
    {0x2000, QT_TRANSLATE_NOOP("Settings", "Share"), false},
    {0x4000, QT_TRANSLATE_NOOP("Settings", "Touchpad"), true},
    {0x8000, QT_TRANSLATE_NOOP("Settings", "Guide"), false},
    {0x10000, QT_TRANSLATE_NOOP("Settings", "L2"), true},
    {0x20000, QT_TRANSLATE_NOOP("Settings", "R2"), true},
    {0x40000, QT_TRANSLATE_NOOP("Settings", "Left Stick Right"), true},
    {0x80000, QT_TRANSLATE_NOOP("Settings", "Left Stick Left"), true},
    {0x100000, QT_TRANSLATE_NOOP("Settings", "Left Stick Up"), true},
    {0x200000, QT_TRANSLATE_NOOP("Settings", "Left Stick Down"), true},
    {0x400000, QT_TRANSLATE_NOOP("Settings", "Right Stick Right"), true},
    {0x800000, QT_TRANSLATE_NOOP("Settings", "Right Stick Left"), true},
    {0x1000000, QT_TRANSLATE_NOOP("Settings", "Right Stick Up"), true},
    {0x2000000, QT_TRANSLATE_NOOP("Settings", "Right Stick Down"), true},
    {0x4000000, QT_TRANSLATE_NOOP("Settings", "Left Stick X"), false},
    {0x8000000, QT_TRANSLATE_NOOP("Settings", "Left Stick Y"), false},
    {0x10000000, QT_TRANSLATE_NOOP("Settings", "Right Stick X"), false},
    {0x20000000, QT_TRANSLATE_NOOP("Settings", "Right Stick Y"), false},
    {0x40000000, QT_TRANSLATE_NOOP("Settings", "MIC"), false},
};

const ButtonInfo *FindButton(int button) {
  for (const ButtonInfo &b : kButtons)
    if (b.value == button) return &b;
  return nullptr;
}

bool InKeyMap(int button) {
  const ButtonInfo *b = FindButton(button);
  return b && b->in_key_map;
}

// "D-Pad Up" -> "d-pad_up".
QString ButtonKey(int button) {
  return QString::fromLatin1(FindButton(button)->name).replace(QLatin1Char(' '), QLatin1Char('_')).toLower();
}

// The built-in single key of a button in an input profile (0 and 3 share the first column).
int DefaultKey(int profile, int button) {
  switch (button) {
    case 0x1: return Qt::Key_Space;
    case 0x2: return Qt::Key_Control;
    case 0x4: return Qt::Key_R;
    case 0x8: return profile == 4 ? Qt::Key_F : Qt::Key_E;
    case 0x10: return Qt::Key_Left;
    case 0x20: return Qt::Key_Right;
    case 0x40: return profile == 2 ? Qt::Key_PageUp : Qt::Key_Up;
    case 0x80: return profile == 2 ? Qt::Key_PageDown : Qt::Key_Down;
    case 0x100: return Qt::Key_Tab;
    case 0x200: return profile == 4 ? Qt::Key_Return : Qt::Key_Q;
    case 0x400: return Qt::Key_Shift;
    case 0x800: return Qt::Key_V;
    case 0x1000: return Qt::Key_P;
    case 0x4000: return Qt::Key_M;
    case 0x10000:
      if (profile == 1 || profile == 2) return Qt::Key_S;
      return profile == 4 ? Qt::Key_Q : Qt::Key_Alt;
    case 0x20000:
      if (profile == 1 || profile == 2) return Qt::Key_W;
      return profile == 4 ? Qt::Key_E : Qt::Key_Return;
    case 0x40000: return Qt::Key_D;
    case 0x80000: return Qt::Key_A;
    case 0x100000:
      if (profile == 1) return kUnknownKey;
      return profile == 2 ? Qt::Key_Up : Qt::Key_W;
    case 0x200000:
      if (profile == 1) return kUnknownKey;
      return profile == 2 ? Qt::Key_Down : Qt::Key_S;
    case 0x400000: return Qt::Key_L;
    case 0x800000: return Qt::Key_J;
    case 0x1000000: return Qt::Key_I;
    case 0x2000000: return Qt::Key_K;
  }
  return 0;
}

// A stored input list, element by element. A list of one element reads back from the INI file
// as a plain text, which must not be taken as a sequence of characters.
QList<int> StoredCodes(const QVariant &stored) {
  QList<int> codes;
  if (!stored.isValid()) return codes;
  if (stored.typeId() == QMetaType::QString) {
    codes.append(stored.toInt());
    return codes;
  }
  for (const QVariant &v : stored.toList()) codes.append(v.toInt());
  return codes;
}

}  // namespace

SettingsKeyMapStore::SettingsKeyMapStore(QSettings &profile_store, QObject *parent)
    : QObject(parent), profile_store_(profile_store) {}

QString SettingsKeyMapStore::GetVexlinControllerButtonName(int button) {
  const ButtonInfo *b = FindButton(button);
  if (!b) return QStringLiteral("Unknown");
  return QCoreApplication::translate("Settings", b->name);
}

QList<int> SettingsKeyMapStore::GetKeyMapButtons() {
  QList<int> buttons;
  for (const ButtonInfo &b : kButtons)
    if (b.in_key_map) buttons.append(b.value);
  return buttons;
}

bool SettingsKeyMapStore::IsValidInputCode(int code) {
  if (code == kWheelUp || code == kWheelDown) return true;
  if (code < 1 || code > kUnknownKey - 1) return false;
  return code < kFirstRefusedF || code > kLastRefusedF;
}

void SettingsKeyMapStore::SetProductInputProfile(int profile) {
  if (profile < 0 || profile >= kInputProfiles || profile == input_profile_) return;
  input_profile_ = profile;
  emit KeyboardMappingUpdated();
  emit ProductInputProfileChanged();
}

QString SettingsKeyMapStore::InputKeyPrefix() const {
  if (input_profile_ == 0) return QStringLiteral("keymap/");
  return QStringLiteral("input_profiles/%1/keymap/").arg(input_profile_);
}

QMap<int, Qt::Key> SettingsKeyMapStore::GetControllerMapping() const {
  QMap<int, Qt::Key> result;
  const QString prefix = InputKeyPrefix();
  for (int button : GetKeyMapButtons()) {
    int key = DefaultKey(input_profile_, button);
    const QString stored = prefix + ButtonKey(button);
    if (profile_store_.contains(stored)) {
      const QKeySequence seq =
          QKeySequence::fromString(profile_store_.value(stored).toString(), QKeySequence::NativeText);
      key = seq.isEmpty() ? 0 : (seq[0].toCombined() & 0x1FFFFFF);
    }
    result.insert(button, static_cast<Qt::Key>(key));
  }
  return result;
}

QMap<int, QList<int>> SettingsKeyMapStore::GetProductInputBindings() const {
  const QMap<int, Qt::Key> single = GetControllerMapping();
  const QString prefix = InputKeyPrefix();
  QMap<int, QList<int>> explicit_c, stored_c, default_c, result;
  for (auto it = single.constBegin(); it != single.constEnd(); ++it) {
    const int button = it.key();
    result.insert(button, {});
    const QString list_key = prefix + ButtonKey(button) + QStringLiteral("_inputs");
    if (profile_store_.contains(list_key)) {
      explicit_c.insert(button, StoredCodes(profile_store_.value(list_key)));
      continue;
    }
    const bool has_single = profile_store_.contains(prefix + ButtonKey(button));
    (has_single ? stored_c : default_c)[button].append(static_cast<int>(it.value()));
    if (button == kOptions && !(has_single && it.value() != Qt::Key_P)) default_c[button].append(Qt::Key_Escape);
    if (button == kDpadUp) default_c[button].append(kWheelUp);
    if (button == kDpadDown) default_c[button].append(kWheelDown);
  }
  QSet<int> used;
  for (const auto *candidates : {&explicit_c, &stored_c, &default_c}) {
    for (auto it = candidates->constEnd(); it != candidates->constBegin();) {
      --it;
      for (int code : it.value()) {
        if (!IsValidInputCode(code) || used.contains(code)) continue;
        used.insert(code);
        result[it.key()].append(code);
      }
    }
  }
  return result;
}

QString SettingsKeyMapStore::EditProductInputBinding(int button, int input, bool remove) {
  const QMap<int, QList<int>> bindings = GetProductInputBindings();
  if (!IsValidInputCode(input) || !InKeyMap(button))
    return QCoreApplication::translate("Settings", "Essa entrada não pode ser usada no mapeamento.");
  QList<int> list = bindings.value(button);
  if (remove) {
    if (!list.removeOne(input)) return QString();
  } else {
    if (list.contains(input)) return QString();
    for (const QList<int> &other : bindings)
      if (other.contains(input))
        return QCoreApplication::translate("Settings", "Essa entrada já está em outra ação. Remova-a de lá primeiro.");
    list.append(input);
  }
  // A list of ints as a variant list: a QList<int> variant does not load in another process.
  QVariantList stored;
  for (int code : list) stored.append(code);
  WriteAndSync(profile_store_, InputKeyPrefix() + ButtonKey(button) + QStringLiteral("_inputs"), stored);
  emit KeyboardMappingUpdated();
  return QString();
}

void SettingsKeyMapStore::SetControllerButtonMapping(int button, Qt::Key key) {
  if ((button & kShare) || (button & kGuide)) return;
  if (key >= kFirstRefusedF && key <= kLastRefusedF) return;
  if (!InKeyMap(button)) return;
  WriteAndSync(profile_store_, InputKeyPrefix() + ButtonKey(button),
               QKeySequence(key).toString(QKeySequence::PortableText));
  emit KeyboardMappingUpdated();
}

void SettingsKeyMapStore::ClearKeyMapping() {
  const QString prefix = InputKeyPrefix();
  for (int button : GetKeyMapButtons()) {
    profile_store_.remove(prefix + ButtonKey(button));
    profile_store_.remove(prefix + ButtonKey(button) + QStringLiteral("_inputs"));
  }
  profile_store_.sync();
  emit KeyboardMappingUpdated();
}

QMap<Qt::Key, int> SettingsKeyMapStore::GetControllerMappingForDecoding() const {
  QMap<Qt::Key, int> result;
  const QMap<int, QList<int>> bindings = GetProductInputBindings();
  for (auto it = bindings.constBegin(); it != bindings.constEnd(); ++it)
    for (int code : it.value())
      if (code > 0) result.insert(static_cast<Qt::Key>(code), it.key());
  return result;
}

int SettingsKeyMapStore::GetWheelButton(int delta) const {
  if (delta == 0) return 0;
  const int wanted = delta > 0 ? kWheelUp : kWheelDown;
  const QMap<int, QList<int>> bindings = GetProductInputBindings();
  for (auto it = bindings.constBegin(); it != bindings.constEnd(); ++it)
    if (it.value().contains(wanted)) return it.key();
  return 0;
}

void SettingsKeyMapStore::LoadControllerMappings(QSettings *store) {
  QSettings &s = store ? *store : profile_store_;
  controller_mappings_.clear();
  for (int i : BeginReadArrayEntries(s, "controller_mappings")) {
    s.setArrayIndex(i);
    controller_mappings_.insert(s.value("vidpid").toString(), s.value("controller_mapping").toString());
  }
  s.endArray();
  emit ControllerMappingsUpdated();
}

void SettingsKeyMapStore::SaveControllerMappings(QSettings *store) {
  QSettings &s = store ? *store : profile_store_;
  WriteArray(s, "controller_mappings", controller_mappings_, [&](auto it) {
    s.setValue("vidpid", it.key());
    s.setValue("controller_mapping", it.value());
  });
}

void SettingsKeyMapStore::SetControllerMapping(const QString &vidpid, const QString &mapping) {
  controller_mappings_.insert(vidpid, mapping);
  SaveControllerMappings();
  emit ControllerMappingsUpdated();
}

void SettingsKeyMapStore::RemoveControllerMapping(const QString &vidpid) {
  controller_mappings_.remove(vidpid);
  SaveControllerMappings();
  emit ControllerMappingsUpdated();
}
