/*
 * Reads the renderer's settings straight from the profile store and the shared render store,
 * without going through the GUI thread's object. The constructor opens both stores, and each
 * getter looks its key up anew, so nothing is cached here. Values missing from a store get the
 * defaults given in the getters.
 */
#include "rendersettingsreader.h"

#include "settingsenumtables.h"
#include "settingsfiles.h"

#include <QCoreApplication>

RenderSettingsReader::RenderSettingsReader(const QString &profile)
    : profile_store_(QCoreApplication::organizationName(), ProfileStoreName(profile)),
      render_store_(QCoreApplication::organizationName(), QStringLiteral("pl_render_params")) {
  // Otherwise Qt would look up a key missing here in the organization-wide and system-wide
  // settings, and the defaults below would not apply.
  profile_store_.setFallbacksEnabled(false);
}

int RenderSettingsReader::GetQueueDepthLimit() const {
  // The default of 2 applies only to a missing key. A stored 0 is returned as 0, and so is text
  // that is not a number.
  if (!profile_store_.contains("settings/queue_depth_limit")) return 2;
  return profile_store_.value("settings/queue_depth_limit").toInt();
}

int RenderSettingsReader::GetDisplayTargetPrim() const {
  return profile_store_.value("settings/display_target_prim", 0).toInt();
}
int RenderSettingsReader::GetDisplayTargetTrc() const {
  return profile_store_.value("settings/display_target_trc", 0).toInt();
}
int RenderSettingsReader::GetDisplayTargetPeak() const {
  return profile_store_.value("settings/display_target_peak", 0).toInt();
}
int RenderSettingsReader::GetDisplayTargetContrast() const {
  return profile_store_.value("settings/display_target_contrast", 0).toInt();
}

PlaceboUpscaler RenderSettingsReader::GetPlaceboUpscaler() const {
  return static_cast<PlaceboUpscaler>(settingsenums::Read(render_store_, "placebo_settings/upscaler",
                                                          settingsenums::placebo_upscaler_values,
                                                          static_cast<int>(PlaceboUpscaler::Lanczos)));
}

QMap<QString, QString> RenderSettingsReader::GetPlaceboValues() const { return PlaceboValuesOf(render_store_); }

QMap<QString, QString> RenderSettingsReader::PlaceboValuesOf(const QSettings &store) {
  static const QString kGroup = QStringLiteral("placebo_settings/");
  QMap<QString, QString> values;
  for (const QString &key : store.allKeys()) {
    if (!key.startsWith(kGroup)) continue;
    // "placebo_settings/upscaler" becomes "upscaler". Full keys let the store stay const, since
    // entering a group would change its state.
    const QString name = key.mid(kGroup.size());
    if (name == QLatin1String("version")) continue;
    values.insert(name, store.value(key).toString());
  }
  return values;
}
