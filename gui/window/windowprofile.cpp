// Reads the main window's start values from the profile's settings (see windowprofile.h).
#include "windowprofile.h"

#include "settings/settingsprefs.h"

WindowProfile WindowProfile::read(SettingsPrefs &settings) {
  WindowProfile profile;
  profile.renderBackend = static_cast<int>(settings.GetRenderBackend());
  profile.placeboPreset = static_cast<int>(settings.GetPlaceboPreset());
  profile.zoomFactor = settings.GetZoomFactor();
  profile.vsync = settings.GetProfileStore()->value(QStringLiteral("settings/vsync"), true).toBool();
  return profile;
}
