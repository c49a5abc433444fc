// Reads the main window's start values from the profile store (see windowprofile.h).
#include "windowprofile.h"

#include <QStringList>

WindowProfile WindowProfile::read(QSettings &store) {
  WindowProfile profile;
  profile.renderBackend =
      store.value(QStringLiteral("settings/render_backend")).toString() == QLatin1String("opengl") ? 1 : 0;
  static const QStringList presets = {"fast", "default", "high_quality", "high_quality_spatial",
                                      "high_quality_advanced_spatial", "custom"};
  const QVariant preset = store.value(QStringLiteral("settings/placebo_preset"));
  profile.placeboPreset = preset.isValid() ? int(presets.indexOf(preset.toString())) : 2;
  const QVariant zoom = store.value(QStringLiteral("settings/zoom_factor"));
  profile.zoomFactor = zoom.isValid() ? zoom.toFloat() : -1.0f;
  profile.vsync = store.value(QStringLiteral("settings/vsync"), true).toBool();
  return profile;
}
