// The input-profile indicator's preferences of one settings profile ("profile_indicator/" in the
// profile store), read with validation: sizes and positions clamped, an invalid cycle chord
// replaced by Shift+G. A plain value; GUI thread.
#pragma once

class QSettings;

struct ProductIndicatorPreferences {
  int scale = 70;  // percent, 50..140
  int x = 50;      // percent, 0..100
  int y = 0;
  int timerX = 100;
  int timerY = 0;
  bool alwaysVisible = false;
  int cycleKey = 0x47;                // Qt::Key_G
  int cycleModifiers = 0x02000000;    // Qt::ShiftModifier

  void read(const QSettings &store);
  // A key and modifier pair usable as the cycle chord.
  static bool IsValidChord(int key, int modifiers);
};
