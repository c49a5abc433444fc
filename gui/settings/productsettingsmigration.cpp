#include "productsettingsmigration.h"

#include "settingsprefs.h"

#include <QSettings>

namespace {

constexpr const char *kVideoPresetMarker = "vantro/migrations/default_video_preset_hq_advanced_spatial_v1";
constexpr const char *kGraphicsMarker = "vantro/migrations/windows_graphics_resilience_v2";

}  // namespace

bool applyProductDefaultVideoPresetMigration(QSettings &s) {
  if (s.value(kVideoPresetMarker, false).toBool()) return false;
  s.setValue("settings/placebo_preset", QStringLiteral("high_quality_advanced_spatial"));
  s.setValue(kVideoPresetMarker, true);
  s.sync();
  return true;
}

bool applyProductGraphicsResilienceMigration(QSettings &s) {
  if (s.value(kGraphicsMarker, false).toBool()) return false;
  s.setValue("settings/render_backend", QStringLiteral("vulkan"));
  s.setValue("settings/hw_decoder", QStringLiteral("none"));
  s.setValue(kGraphicsMarker, true);
  s.sync();
  return true;
}

void applyProductSettingsMigrations(QSettings &app_store, SettingsPrefs *settings) {
  if (applyProductDefaultVideoPresetMigration(app_store) && settings)
    settings->SetPlaceboPreset(PlaceboPreset::HighQualityAdvancedSpatial);
  if (applyProductGraphicsResilienceMigration(app_store) && settings) {
    settings->SetRenderBackend(RenderBackend::Vulkan);
    settings->SetHardwareDecoder(QStringLiteral("none"));
  }
}
