// The product's one-time settings migrations, run at start-up on the app store before the main
// window exists; each is guarded by a marker under "vantro/migrations/" in the store it changes.
#pragma once

class QSettings;
class SettingsPrefs;

// Switches once to the render preset "high_quality_advanced_spatial". True when it ran now.
bool applyProductDefaultVideoPresetMigration(QSettings &settings);
// Switches once to the Vulkan back end with software decoding. True when it ran now.
bool applyProductGraphicsResilienceMigration(QSettings &settings);
// Runs both on the app store and applies what ran through the start-up Settings object (its preferences).
void applyProductSettingsMigrations(QSettings &app_store, SettingsPrefs *settings);
