// Rewrites of older stored forms that every Settings construction runs on its stores
// (settings source only; the product's one-time migrations are in productsettingsmigration.h).
#pragma once

class QSettings;

// Version of the stored layout that the migrations bring a store up to (Settings::kSettingsVersion).
constexpr int kStoredSettingsVersion = 2;

// Version 1 to 2: registered-host field names, the old hardware-decoder key.
void MigrateSettings(QSettings *settings);
// The single video keys of old versions move to the local Gen5 keys.
void MigrateVideoProfile(QSettings *settings);
// "controller_mappings": "guid" becomes "vidpid", decimal identifiers become "0x%04x:0x%04x".
void MigrateControllerMappings(QSettings *settings);
