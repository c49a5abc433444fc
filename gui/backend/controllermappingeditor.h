// The controller mapping editor and the registration of stored mappings: a controller is chosen
// by a press on it, its SDL mapping is edited one binding at a time, and apply keeps the result
// in the profile's settings under its VID/PID; registerStoredMappings hands stored mappings to
// SDL once for every newly seen controller GUID. The backend owns it and forwards its mapping
// invokables and properties here; each signal of the editor is relayed as the backend's own.
// GUI thread (controller events arrive from the controller manager's GUI-thread poll).
#pragma once

#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>

class Controller;
class SettingsKeyMapStore;

class ControllerMappingEditor : public QObject {
  Q_OBJECT

 public:
  // key_map (the profile's key map store) stays the caller's; setKeyMapStore follows a profile switch.
  ControllerMappingEditor(SettingsKeyMapStore *key_map, QObject *parent);
  void setKeyMapStore(SettingsKeyMapStore *next) { key_map_ = next; }

  QVariantList currentMapping() const;
  QString controllerType() const { return current_controller_type; }
  bool defaultMapping() const { return controller_mapping_default_mapping; }
  bool inProgress() const { return controller_mapping_in_progress; }
  bool altered() const { return controller_mapping_altered; }
  bool analogStickMapping() const { return enable_analog_stick_mapping; }
  void setAnalogStickMapping(bool enabled);
  // The flags, each signalled only when it changes.
  void setDefaultMapping(bool on);
  void setAltered(bool on);
  void setInProgress(bool on);

  void begin(bool reset_mapping);
  void creating(bool creating_controller_mapping);
  // The chosen controller reported the press that chose it: the start of an edit.
  void controllerChosen(Controller *controller);
  // An armed controller reported a physical input.
  void physicalInput(const QString &button);
  void updateButton(int vexlin_button, const QString &physical_button, int new_index);
  void selectButton();
  void reset();
  void quit();
  void buttonQuit();
  void apply();
  void registerStoredMappings();

  // A controller was opened: its stored mapping is registered at the next pass.
  void noteOpened(const QString &vidpid, const QString &guid) { pending_mapping_guids[vidpid].append(guid); }
  // The controller of SDL instance device_id went: an edit on it ends.
  void controllerGone(int device_id);

 signals:
  void currentMappingChanged();
  void controllerTypeChanged();
  void inProgressChanged();
  void defaultMappingChanged();
  void buttonSelected(QString button);
  void alteredChanged();
  void steamControllerSelected();
  void analogStickMappingChanged();

 private:
  friend class QmlBackendTestAccess;

  // Registers an SDL- or registered-form mapping and logs SDL's answer for guid.
  static void addSdlMapping(const QString &guid, const QString &text);

  SettingsKeyMapStore *key_map_ = nullptr;
  // The edit maps are empty and the flags false while idle.
  bool controller_mapping_default_mapping = false;  // no stored mapping of this run registered yet
  bool controller_mapping_altered = false;          // mapping_current differs from mapping_snapshot
  Controller *mapping_controller = nullptr;         // not owned; cleared when its pad goes
  int mapping_device_id = -1;                       // its SDL instance id
  QString mapping_guid;
  QString mapping_vidpid;
  QString current_controller_type;
  // Per VID/PID text, the GUIDs of controllers opened since their stored mapping was last
  // handed to SDL.
  QMap<QString, QStringList> pending_mapping_guids;
  QMap<QString, QStringList> mapping_current;   // SDL key -> bound values
  QMap<QString, QStringList> mapping_snapshot;  // mapping_current when the edit began
  QMap<QString, QString> mapping_by_physical;   // bound value -> element key ("" unbound)
  // GUID -> SDL-form mapping before any stored mapping of this run was registered; never cleared.
  QMap<QString, QString> default_mappings_by_guid;
  bool mapping_reset_requested = false;
  bool controller_mapping_in_progress = false;
  bool enable_analog_stick_mapping = false;
};
