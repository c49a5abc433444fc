// The one owner of SDL's game-controller subsystem in the process: which connected devices are
// usable pads, shared reference-counted Controller objects, the 4 ms event poll that routes each
// event to its Controller, the mapping capture, and pad activity at most once a second.
// GUI thread only.
#pragma once

#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>
#include <SDL.h>

#include <cstdint>
#include <utility>

class Controller;

using ControllerIdSet = QSet<std::pair<uint16_t, uint16_t>>;
extern const ControllerIdSet vexlin_hapticpad_controller_ids;
extern const ControllerIdSet vexlin_hapticpad_pro_controller_ids;
extern const ControllerIdSet vexlin_handheld_controller_ids;
extern const ControllerIdSet vexlin_steam_virtual_controller_ids;
extern const QSet<QString> vexlin_motion_controller_guids;

// The motion-sensor rule: a game controller whose GUID is in the motion set and that has no
// buttons is no pad. A button count below 0 means the joystick could not be opened (kept).
bool ControllerIsMotionOnly(bool is_game_controller, const QString &guid, int buttons);

class ControllerManager : public QObject {
  Q_OBJECT

 public:
  static ControllerManager *GetInstance();
  ~ControllerManager() override;

  QSet<int> GetAvailableControllers() const { return available_; }
  Controller *OpenController(int instance_id);
  void ControllerClosed(Controller *controller);
  void SetAllowJoystickBackgroundEvents(bool allow) { background_events_ = allow; }
  void SetIsAppActive(bool active) { app_active_ = active; }
  void creatingControllerMapping(bool capture) { capture_ = capture; }
  void SetButtonsByPos();
  void SetHapticPadIntensity(uint8_t intensity) { hapticpad_intensity_ = intensity; }
  uint8_t GetHapticPadIntensity() const { return hapticpad_intensity_; }
  void SetMoved() { moved_ = true; }
  void CheckMoved();
  bool IsInitialised() const { return initialised_; }

 signals:
  void AvailableControllersUpdated();
  void ControllerMoved();

 public slots:
  void UpdateAvailableControllers();
  void HandleEvents();
  void ControllerEvent(SDL_Event evt);

 private:
  explicit ControllerManager(QObject *parent);

  QSet<int> available_;
  QMap<int, Controller *> open_;
  bool capture_ = false;
  bool background_events_ = true;
  bool app_active_ = true;
  bool moved_ = false;
  uint8_t hapticpad_intensity_ = 0;
  bool initialised_ = false;
};
