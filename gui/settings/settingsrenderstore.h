// The shared render store ("pl_render_params", group "placebo_settings") on the GUI thread: its
// first seeding, the numeric and switch render parameters (placeboparams.h), the render choices
// stored by name, and its export and import. Settings owns one and forwards to it; the render
// thread reads the same file through a RenderSettingsReader of its own.
//
// GUI thread only, no lock.
#pragma once

#include <QMap>
#include <QSettings>
#include <QString>

#include "placeboparams.h"
#include "settingsenums.h"

class SettingsRenderStore {
 public:
  // Opens the render store of the organisation; a file Qt cannot parse is kept aside first.
  explicit SettingsRenderStore(const QString &organization);

  // Writes the initial render parameters when the store has no "placebo_settings/version".
  void Seed();

  // The render parameters' accessors (placeboparams.h).
  VANTRO_PLACEBO_ACCESSORS

  // Every "placebo_settings" key but "version", without the group, value as text.
  QMap<QString, QString> GetPlaceboValues() const;
  // Replaces the store with an INI file's keys; false (nothing changed, a warning) for a file
  // that is missing, unreadable, empty or malformed.
  bool ImportPlaceboSettings(QString path);
  void ExportPlaceboSettings(QString path);

 private:
  QSettings store_;
};
