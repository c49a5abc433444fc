#include "productindicatorpreferences.h"

#include <QSettings>

#include <algorithm>

bool ProductIndicatorPreferences::IsValidChord(int key, int modifiers) {
  if (key < 1 || key > 0x1FFFFFE) return false;
  if (key == 0x01000000) return false;                        // Escape
  if (key >= 0x01000020 && key <= 0x01000023) return false;  // Shift, Control, Meta, Alt
  if (key >= 0x01000033 && key <= 0x0100003A) return false;  // F4 .. F11
  return (static_cast<unsigned>(modifiers) & ~0x0E000000u) == 0;  // Shift, Control, Alt only
}

void ProductIndicatorPreferences::read(const QSettings &s) {
  *this = ProductIndicatorPreferences();
  scale = std::clamp(s.value("profile_indicator/scale", 70).toInt(), 50, 140);
  x = std::clamp(s.value("profile_indicator/x", 50).toInt(), 0, 100);
  y = std::clamp(s.value("profile_indicator/y", 0).toInt(), 0, 100);
  timerX = std::clamp(s.value("profile_indicator/timer_x", 100).toInt(), 0, 100);
  timerY = std::clamp(s.value("profile_indicator/timer_y", 0).toInt(), 0, 100);
  alwaysVisible = s.value("profile_indicator/always_visible", false).toBool();
  const int key = s.value("profile_indicator/cycle_key", 0x47).toInt();
  const int modifiers = s.value("profile_indicator/cycle_modifiers", 0x02000000).toInt();
  if (IsValidChord(key, modifiers)) {
    cycleKey = key;
    cycleModifiers = modifiers;
  }
}
