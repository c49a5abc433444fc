// What the main window reads of the profile when it sets up its renderer: the back end, the
// video preset, the zoom factor, and vsync from the profile store ("settings/vsync", default on).
#pragma once

class SettingsPrefs;

struct WindowProfile {
  int renderBackend = 0;
  int placeboPreset = 2;
  float zoomFactor = -1;
  bool vsync = true;

  static WindowProfile read(SettingsPrefs &settings);
};
