// What the main window reads of the profile when it sets up its renderer: the back end, the
// video preset, the zoom factor and vsync, read by name from the profile's store ("vulkan" 0 or
// "opengl" 1; the preset names "fast" 0 to "custom" 5, absent 2; an unknown back end 0).
#pragma once

#include <QSettings>

struct WindowProfile {
  int renderBackend = 0;
  int placeboPreset = 2;
  float zoomFactor = -1;
  bool vsync = true;

  static WindowProfile read(QSettings &store);
};
