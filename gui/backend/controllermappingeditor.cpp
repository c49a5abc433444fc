// The controller mapping editor and the registration of stored mappings: a controller is chosen
// by a press on it, its SDL mapping is edited one binding at a time, and apply keeps the result
// in the profile's settings under its VID/PID; registerStoredMappings hands stored mappings to
// SDL once for every newly seen controller GUID. The backend owns it and forwards its mapping
// invokables and properties here; each signal of the editor is relayed as the backend's own.
// GUI thread (controller events arrive from the controller manager's GUI-thread poll).
#include <QLoggingCategory>
#include <QVariantMap>
#include <SDL.h>

#include "controllermappingeditor.h"

#include "streaming/controller.h"
#include "streaming/controllermanager.h"
#include "controllermappingform.h"
#include "settings/settingskeymapstore.h"

namespace {

Q_LOGGING_CATEGORY(lcMapping, "vexlin.gui")

bool gameControllersUp() { return SDL_WasInit(SDL_INIT_GAMECONTROLLER) != 0; }

QString takeSdlText(char *text) {
  const QString out = text ? QString::fromUtf8(text) : QString();
  SDL_free(text);
  return out;
}

QString sdlError() { return QString::fromUtf8(SDL_GetError()); }

}  // namespace

ControllerMappingEditor::ControllerMappingEditor(SettingsKeyMapStore *key_map, QObject *parent)
    : QObject(parent), key_map_(key_map) {}

void ControllerMappingEditor::addSdlMapping(const QString &guid, const QString &text) {
  const int result = SDL_GameControllerAddMapping(text.toUtf8().constData());
  switch (result) {
    case 1:
      qCInfo(lcMapping, "%s", qUtf8Printable(QStringLiteral("Added controller mapping for guid: ") + guid));
      break;
    case 0:
      qCInfo(lcMapping, "%s", qUtf8Printable(QStringLiteral("Updated controller mapping for guid: ") + guid));
      break;
    case -1:
      qCWarning(lcMapping, "%s",
                qUtf8Printable(QStringLiteral("Error setting controller mapping for guid: ") + guid +
                               QStringLiteral(" with error: ") + sdlError()));
      break;
    default:
      qCInfo(lcMapping, "%s", qUtf8Printable(QStringLiteral("Unidentified problem mapping for guid: ") + guid));
      break;
  }
}

void ControllerMappingEditor::setDefaultMapping(bool on) {
  if (controller_mapping_default_mapping == on) return;
  controller_mapping_default_mapping = on;
  emit defaultMappingChanged();
}

void ControllerMappingEditor::setAltered(bool on) {
  if (controller_mapping_altered == on) return;
  controller_mapping_altered = on;
  emit alteredChanged();
}

void ControllerMappingEditor::setInProgress(bool on) {
  if (controller_mapping_in_progress == on) return;
  controller_mapping_in_progress = on;
  emit inProgressChanged();
}

void ControllerMappingEditor::setAnalogStickMapping(bool enabled) {
  if (enable_analog_stick_mapping == enabled) return;
  if (controller_mapping_in_progress && mapping_controller) mapping_controller->EnableAnalogStickMapping(enabled);
  enable_analog_stick_mapping = enabled;
  emit analogStickMappingChanged();
}

void ControllerMappingEditor::begin(bool reset_mapping) {
  mapping_reset_requested = reset_mapping;
  ControllerManager::GetInstance()->creatingControllerMapping(true);
}

void ControllerMappingEditor::creating(bool creating_controller_mapping) {
  ControllerManager::GetInstance()->creatingControllerMapping(creating_controller_mapping);
}

// Called when the chosen controller reports the press that chose it: the start of an edit.
void ControllerMappingEditor::controllerChosen(Controller *controller) {
  if (!gameControllersUp() || controller_mapping_in_progress) return;
  mapping_controller = controller;
  if (controller->IsSteamVirtual() && !mapping_reset_requested) {
    quit();
    emit steamControllerSelected();
    return;
  }

  mapping_device_id = controller->GetDeviceID();
  const QString text = takeSdlText(SDL_GameControllerMapping(SDL_GameControllerFromInstanceID(mapping_device_id)));
  qCInfo(lcMapping, "%s", qUtf8Printable(QStringLiteral("Original controller mapping: ") + text));
  if (text.isEmpty()) {
    qCWarning(lcMapping, "%s", qUtf8Printable(QStringLiteral("Error retrieving controller mapping ") + sdlError()));
    mapping_device_id = -1;
    mapping_controller = nullptr;
    return;
  }
  QStringList fields = text.split(QLatin1Char(','));
  if (fields.size() < 2) {
    qCWarning(lcMapping, "Received invalid Mapping List");
    mapping_device_id = -1;
    mapping_controller = nullptr;
    return;
  }

  mapping_guid = fields.takeFirst();
  mapping_vidpid = controller->GetVIDPIDString();
  if (!default_mappings_by_guid.contains(mapping_guid)) {
    setDefaultMapping(true);
    default_mappings_by_guid.insert(mapping_guid, text);
  }
  controller->EnableAnalogStickMapping(enable_analog_stick_mapping);
  current_controller_type = mappingform::deviceName(fields.takeFirst(), controller->GetType());
  mappingform::addEntries(fields, mapping_current, &mapping_by_physical);
  mapping_snapshot = mapping_current;

  emit controllerTypeChanged();
  emit currentMappingChanged();
  controller_mapping_in_progress = true;
  emit inProgressChanged();
}

// Called with the physical input that an armed controller reported.
void ControllerMappingEditor::physicalInput(const QString &button) {
  if (!controller_mapping_in_progress || !mapping_controller) return;
  emit buttonSelected(button);
}

QVariantList ControllerMappingEditor::currentMapping() const {
  QVariantList rows;
  if (!controller_mapping_in_progress) return rows;
  for (const mappingform::Element &e : mappingform::kElements) {
    if (e.change_only) continue;
    QVariantMap row;
    row[QStringLiteral("buttonName")] = SettingsKeyMapStore::GetVexlinControllerButtonName(e.value);
    row[QStringLiteral("buttonValue")] = e.value;
    row[QStringLiteral("physicalButton")] = mapping_current.value(QString::fromLatin1(e.key));
    rows.append(row);
  }
  return rows;
}

void ControllerMappingEditor::updateButton(int vexlin_button, const QString &physical_button, int new_index) {
  // Outside an edit there is nothing to change; a value outside the table would write an entry
  // without a key into the stored mapping.
  if (!controller_mapping_in_progress || mappingform::refusedElement(vexlin_button)) return;
  const QString key = mappingform::keyOf(vexlin_button);
  if (key.isEmpty()) return;
  if (!mappingform::bind(mapping_current, mapping_by_physical, key, physical_button, new_index)) return;
  setAltered(mapping_current != mapping_snapshot);
  emit currentMappingChanged();
}

void ControllerMappingEditor::selectButton() {
  if (controller_mapping_in_progress && mapping_controller) mapping_controller->IsUpdatingMappingButton(true);
}

void ControllerMappingEditor::buttonQuit() {
  if (controller_mapping_in_progress && mapping_controller) mapping_controller->IsUpdatingMappingButton(false);
}

void ControllerMappingEditor::apply() {
  if (!controller_mapping_in_progress) return;
  const QString text = mappingform::storedForm(current_controller_type, mapping_current);
  const QString device_type = mapping_controller ? mapping_controller->GetType() : QString();
  const QString fallback = default_mappings_by_guid.value(mapping_guid);
  // Both sides in stored form, so that an edit back to the default forgets the stored mapping.
  if (!fallback.isEmpty() && text == mappingform::storedFormOfSdl(fallback, device_type)) {
    key_map_->RemoveControllerMapping(mapping_vidpid);
    addSdlMapping(mapping_guid, fallback);
    return;
  }
  pending_mapping_guids[mapping_vidpid].append(mapping_guid);
  key_map_->SetControllerMapping(mapping_vidpid, text);
}

void ControllerMappingEditor::reset() {
  if (default_mappings_by_guid.contains(mapping_guid) && gameControllersUp() &&
      key_map_->GetControllerMappings().contains(mapping_vidpid)) {
    key_map_->RemoveControllerMapping(mapping_vidpid);
    addSdlMapping(mapping_guid, default_mappings_by_guid.value(mapping_guid));
  }
  quit();
}

void ControllerMappingEditor::quit() {
  const bool editing = controller_mapping_in_progress && mapping_controller;
  if (editing)
    mapping_controller->IsUpdatingMappingButton(false);
  else
    ControllerManager::GetInstance()->creatingControllerMapping(false);
  mapping_reset_requested = false;
  if (enable_analog_stick_mapping) {
    if (editing) mapping_controller->EnableAnalogStickMapping(false);
    enable_analog_stick_mapping = false;
    emit analogStickMappingChanged();
  }
  mapping_controller = nullptr;
  setDefaultMapping(false);
  setAltered(false);
  mapping_device_id = -1;
  mapping_guid.clear();
  mapping_vidpid.clear();
  current_controller_type.clear();
  mapping_current.clear();
  mapping_snapshot.clear();
  mapping_by_physical.clear();
  setInProgress(false);
  emit controllerTypeChanged();
  emit currentMappingChanged();
}

void ControllerMappingEditor::controllerGone(int device_id) {
  if (mapping_device_id != device_id) return;
  mapping_controller = nullptr;
  quit();
}

// Run at construction, on every change of the stored mappings, of the controller list and
// after a profile switch.
void ControllerMappingEditor::registerStoredMappings() {
  if (!gameControllersUp()) return;
  const QMap<QString, QString> stored = key_map_->GetControllerMappings();
  for (auto it = stored.cbegin(); it != stored.cend(); ++it) {
    const auto pending = pending_mapping_guids.constFind(it.key());
    if (pending == pending_mapping_guids.cend()) continue;
    const QStringList guids = pending.value();
    for (const QString &guid : guids) {
      if (!default_mappings_by_guid.contains(guid)) {
        const SDL_JoystickGUID id = SDL_JoystickGetGUIDFromString(guid.toUtf8().constData());
        const QString fallback = takeSdlText(SDL_GameControllerMappingForGUID(id));
        if (fallback.isEmpty()) {
          qCWarning(lcMapping, "%s",
                    qUtf8Printable(QStringLiteral("Error retrieving controller mapping of GUID ") + guid +
                                   QStringLiteral("with error: ") + sdlError()));
          continue;
        }
        default_mappings_by_guid.insert(guid, fallback);
      }
      addSdlMapping(guid, mappingform::registeredForm(guid, it.value()));
    }
    pending_mapping_guids.remove(it.key());
  }
}
