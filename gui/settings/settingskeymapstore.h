// What the controller's buttons are bound to in one settings profile: the key map of the five
// input profiles (keyboard keys and wheel directions, under "keymap/" and
// "input_profiles/<n>/keymap/" of the profile store), the active input profile (memory only),
// and the SDL controller mappings (the array "controller_mappings"). Settings owns one and
// forwards its operations and signals.
//
// GUI thread only, no lock.
#pragma once

#include <QList>
#include <QMap>
#include <QObject>
#include <QString>

class QSettings;

class SettingsKeyMapStore : public QObject {
  Q_OBJECT

 public:
  // profile_store: the profile store that a null store pointer below means; it outlives this.
  explicit SettingsKeyMapStore(QSettings &profile_store, QObject *parent = nullptr);

  static QString GetVexlinControllerButtonName(int button);
  // The 24 controller button values that the key map binds, ascending.
  static QList<int> GetKeyMapButtons();
  static bool IsValidInputCode(int code);

  int GetProductInputProfile() const { return input_profile_; }
  void SetProductInputProfile(int profile);
  QString InputKeyPrefix() const;
  QMap<int, Qt::Key> GetControllerMapping() const;
  QMap<int, QList<int>> GetProductInputBindings() const;
  QString EditProductInputBinding(int button, int input, bool remove);
  void SetControllerButtonMapping(int button, Qt::Key key);
  void ClearKeyMapping();
  QMap<Qt::Key, int> GetControllerMappingForDecoding() const;
  int GetWheelButton(int delta) const;

  // ---- controller mappings (model key "0x%04x:0x%04x" -> SDL mapping string)
  void LoadControllerMappings(QSettings *store = nullptr);
  void SaveControllerMappings(QSettings *store = nullptr);
  void SetControllerMapping(const QString &vidpid, const QString &mapping);
  void RemoveControllerMapping(const QString &vidpid);
  QMap<QString, QString> GetControllerMappings() const { return controller_mappings_; }
  // Empties the controller mappings in memory, no signal.
  void ClearControllerMappings() { controller_mappings_.clear(); }

 signals:
  void ControllerMappingsUpdated();
  void KeyboardMappingUpdated();
  void ProductInputProfileChanged();

 private:
  QSettings &profile_store_;
  int input_profile_ = 0;
  QMap<QString, QString> controller_mappings_;
};
