// SettingsRenderStore: the render parameters of the shared render store, the render choices
// stored by name, and the store's export and import. GUI thread.
#include "settingsrenderstore.h"

#include "rendersettingsreader.h"
#include "settingsarray.h"
#include "settingsenumtables.h"
#include "settingsfiles.h"
#include "settingslog.h"

#include <QTemporaryDir>

SettingsRenderStore::SettingsRenderStore(const QString &organization)
    : store_(organization, QStringLiteral("pl_render_params")) {
  KeepCorruptStore(store_);
}

void SettingsRenderStore::Seed() {
  if (store_.contains("placebo_settings/version")) return;
  store_.beginGroup("placebo_settings");
  store_.setValue("version", QStringLiteral("0"));
  store_.setValue("upscaler", QStringLiteral("ewa_lanczossharp"));
  store_.setValue("deband", QStringLiteral("yes"));
  store_.setValue("peak_detect_preset", QStringLiteral("high_quality"));
  store_.setValue("color_map_preset", QStringLiteral("high_quality"));
  store_.setValue("contrast_recovery", 0.3);
  store_.setValue("peak_percentile", 99.995);
  store_.endGroup();
  store_.sync();
}

#define VANTRO_DEFINE_REAL(stem, key, def, decimals)                                                                   \
  float SettingsRenderStore::GetPlacebo##stem() const { return store_.value("placebo_settings/" key, def).toFloat(); } \
  void SettingsRenderStore::SetPlacebo##stem(float value) {                                                            \
    WriteAndSync(store_, "placebo_settings/" key, QString::number(static_cast<double>(value), 'f', decimals));         \
  }
#define VANTRO_DEFINE_INT(stem, key, def)                                                                          \
  int SettingsRenderStore::GetPlacebo##stem() const { return store_.value("placebo_settings/" key, def).toInt(); } \
  void SettingsRenderStore::SetPlacebo##stem(int value) { WriteAndSync(store_, "placebo_settings/" key, value); }
#define VANTRO_DEFINE_SWITCH(stem, key, def)                                                               \
  bool SettingsRenderStore::GetPlacebo##stem() const {                                                     \
    return store_.value("placebo_settings/" key, (def) ? "yes" : "no").toString() == QLatin1String("yes"); \
  }                                                                                                        \
  void SettingsRenderStore::SetPlacebo##stem(bool value) {                                                 \
    WriteAndSync(store_, "placebo_settings/" key, QString::fromLatin1(value ? "yes" : "no"));              \
  }
VANTRO_PLACEBO_PARAMS(VANTRO_DEFINE_REAL, VANTRO_DEFINE_INT, VANTRO_DEFINE_SWITCH, VANTRO_PLACEBO_SKIP)
#undef VANTRO_DEFINE_REAL
#undef VANTRO_DEFINE_INT
#undef VANTRO_DEFINE_SWITCH

QMap<QString, QString> SettingsRenderStore::GetPlaceboValues() const {
  return RenderSettingsReader::PlaceboValuesOf(store_);
}

void SettingsRenderStore::ExportPlaceboSettings(QString path) {
  if (!PrepareExportFile(&path)) {
    qCWarning(vexlinGui) << "Cannot write the render settings export" << path;
    return;
  }
  QSettings out(path, QSettings::IniFormat);
  for (const QString &key : store_.allKeys()) out.setValue(key, store_.value(key));
  out.sync();
}

bool SettingsRenderStore::ImportPlaceboSettings(QString path) {
  QTemporaryDir scratch;
  QString copy;
  const QString refusal = IniImportRefusal(path, scratch, &copy);
  if (!refusal.isEmpty()) {
    qCWarning(vexlinGui) << "Render settings import of" << path << "refused:" << refusal;
    return false;
  }
  QSettings source(copy, QSettings::IniFormat);
  store_.clear();
  for (const QString &key : source.allKeys()) store_.setValue(key, source.value(key));
  store_.sync();
  return true;
}

// ---- the render choices stored by name

#define VANTRO_ENUM(type, Name, key, table, def)                                                             \
  type SettingsRenderStore::Get##Name() const {                                                              \
    return static_cast<type>(settingsenums::Read(store_, key, settingsenums::table, static_cast<int>(def))); \
  }                                                                                                          \
  void SettingsRenderStore::Set##Name(type value) {                                                          \
    WriteAndSync(store_, key, settingsenums::table.value(static_cast<int>(value)));                          \
  }

VANTRO_ENUM(PlaceboUpscaler, PlaceboUpscaler, "placebo_settings/upscaler", placebo_upscaler_values,
            PlaceboUpscaler::Lanczos)
VANTRO_ENUM(PlaceboUpscaler, PlaceboPlaneUpscaler, "placebo_settings/plane_upscaler", placebo_upscaler_values,
            PlaceboUpscaler::None)
VANTRO_ENUM(PlaceboDownscaler, PlaceboDownscaler, "placebo_settings/downscaler", placebo_downscaler_values,
            PlaceboDownscaler::Hermite)
VANTRO_ENUM(PlaceboDownscaler, PlaceboPlaneDownscaler, "placebo_settings/plane_downscaler", placebo_downscaler_values,
            PlaceboDownscaler::None)
VANTRO_ENUM(PlaceboFrameMixer, PlaceboFrameMixer, "placebo_settings/frame_mixer", placebo_frame_mixer_values,
            PlaceboFrameMixer::Oversample)
VANTRO_ENUM(PlaceboGamutMappingFunction, PlaceboGamutMappingFunction, "placebo_settings/gamut_mapping",
            placebo_gamut_mapping_function_values, PlaceboGamutMappingFunction::Perceptual)
VANTRO_ENUM(PlaceboToneMappingFunction, PlaceboToneMappingFunction, "placebo_settings/tone_mapping",
            placebo_tone_mapping_function_values, PlaceboToneMappingFunction::Spline)
VANTRO_ENUM(PlaceboToneMappingMetadata, PlaceboToneMappingMetadata, "placebo_settings/tone_map_metadata",
            placebo_tone_mapping_metadata_values, PlaceboToneMappingMetadata::Any)
#undef VANTRO_ENUM

// The render presets: no name (value 0 or outside the table) removes the key.
#define VANTRO_PRESET(type, Name, key, table)                                            \
  type SettingsRenderStore::Get##Name() const {                                          \
    return static_cast<type>(settingsenums::Read(store_, key, settingsenums::table, 0)); \
  }                                                                                      \
  void SettingsRenderStore::Set##Name(type value) {                                      \
    const QString name = settingsenums::table.value(static_cast<int>(value));            \
    if (name.isEmpty())                                                                  \
      RemoveAndSync(store_, key);                                                        \
    else                                                                                 \
      WriteAndSync(store_, key, name);                                                   \
  }

VANTRO_PRESET(PlaceboDebandPreset, PlaceboDebandPreset, "placebo_settings/deband_preset", placebo_deband_preset_values)
VANTRO_PRESET(PlaceboSigmoidPreset, PlaceboSigmoidPreset, "placebo_settings/sigmoid_preset",
              placebo_sigmoid_preset_values)
VANTRO_PRESET(PlaceboColorAdjustmentPreset, PlaceboColorAdjustmentPreset, "placebo_settings/color_adjustment_preset",
              placebo_color_adjustment_preset_values)
VANTRO_PRESET(PlaceboPeakDetectionPreset, PlaceboPeakDetectionPreset, "placebo_settings/peak_detect_preset",
              placebo_peak_detection_preset_values)
VANTRO_PRESET(PlaceboColorMappingPreset, PlaceboColorMappingPreset, "placebo_settings/color_map_preset",
              placebo_color_mapping_preset_values)
#undef VANTRO_PRESET
