// What the renderer reads on its own render thread, through settings objects of its own on the
// same files as the GUI thread's Settings (Qt settings objects are reentrant; one object is
// never shared between threads). Create, use and destroy it on the render thread only.
#pragma once

#include <QMap>
#include <QSettings>
#include <QString>

#include "settingsenums.h"

class RenderSettingsReader {
 public:
  // profile: the Settings object's GetProfileName() (empty: the default profile).
  explicit RenderSettingsReader(const QString &profile = QString());

  int GetQueueDepthLimit() const;
  int GetDisplayTargetPrim() const;
  int GetDisplayTargetTrc() const;
  int GetDisplayTargetPeak() const;
  int GetDisplayTargetContrast() const;
  PlaceboUpscaler GetPlaceboUpscaler() const;
  // As Settings::GetPlaceboValues.
  QMap<QString, QString> GetPlaceboValues() const;

  // Every "placebo_settings" key of a render store but "version", without the group prefix,
  // read with full keys (the store's group is never entered).
  static QMap<QString, QString> PlaceboValuesOf(const QSettings &render_store);

 private:
  QSettings profile_store_;
  QSettings render_store_;
};
