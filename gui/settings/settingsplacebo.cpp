// Settings: the render parameters of the shared render store and its export and import.
#include "settings.h"

#include "rendersettingsreader.h"
#include "settingsfiles.h"
#include "settingslog.h"

#include <QFile>
#include <QTemporaryDir>

#define VANTRO_DEFINE_REAL(stem, key, def, decimals)                                  \
  float Settings::GetPlacebo##stem() const {                                          \
    return placebo_settings.value("placebo_settings/" key, def).toFloat();            \
  }                                                                                   \
  void Settings::SetPlacebo##stem(float value) {                                      \
    Write(placebo_settings, "placebo_settings/" key,                                  \
          QString::number(static_cast<double>(value), 'f', decimals));                \
  }
#define VANTRO_DEFINE_INT(stem, key, def)                                             \
  int Settings::GetPlacebo##stem() const {                                            \
    return placebo_settings.value("placebo_settings/" key, def).toInt();              \
  }                                                                                   \
  void Settings::SetPlacebo##stem(int value) { Write(placebo_settings, "placebo_settings/" key, value); }
#define VANTRO_DEFINE_SWITCH(stem, key, def)                                          \
  bool Settings::GetPlacebo##stem() const {                                           \
    return placebo_settings.value("placebo_settings/" key, (def) ? "yes" : "no").toString() == QLatin1String("yes"); \
  }                                                                                   \
  void Settings::SetPlacebo##stem(bool value) {                                       \
    Write(placebo_settings, "placebo_settings/" key, QString::fromLatin1(value ? "yes" : "no")); \
  }
VANTRO_PLACEBO_PARAMS(VANTRO_DEFINE_REAL, VANTRO_DEFINE_INT, VANTRO_DEFINE_SWITCH, VANTRO_PLACEBO_SKIP)
#undef VANTRO_DEFINE_REAL
#undef VANTRO_DEFINE_INT
#undef VANTRO_DEFINE_SWITCH

QMap<QString, QString> Settings::GetPlaceboValues() const { return RenderSettingsReader::PlaceboValuesOf(placebo_settings); }

void Settings::ExportPlaceboSettings(QString path) {
  if (!PrepareExportFile(&path)) {
    qCWarning(vexlinGui) << "Cannot write the render settings export" << path;
    return;
  }
  QSettings out(path, QSettings::IniFormat);
  for (const QString &key : placebo_settings.allKeys()) out.setValue(key, placebo_settings.value(key));
  out.sync();
}

bool Settings::ImportPlaceboSettings(QString path) {
  QTemporaryDir scratch;
  QString copy;
  const QString refusal = IniImportRefusal(path, scratch, &copy);
  if (!refusal.isEmpty()) {
    qCWarning(vexlinGui) << "Render settings import of" << path << "refused:" << refusal;
    return false;
  }
  QSettings source(copy, QSettings::IniFormat);
  placebo_settings.clear();
  for (const QString &key : source.allKeys()) placebo_settings.setValue(key, source.value(key));
  placebo_settings.sync();
  return true;
}
