// One open game controller as the QML interface sees it: its kind (five constant properties)
// and the source of the key events that let a controller drive every view like a keyboard.
// Buttons and the left stick become arrow, Return, Escape and a few other keys with
// auto-repeat (on the process clock, so that the test clock moves it as it moves the
// debounce); the stream-menu chord becomes Ctrl+O. Keys of one controller model share one
// debounce. GUI thread.
#pragma once

#include <QObject>
#include <QString>
#include <Qt>

#include <cstdint>
#include <functional>

class Controller;
class QmlClockTimer;

class QmlController : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool hapticPad READ isHapticPad CONSTANT)
  Q_PROPERTY(bool handheld READ isHandheld CONSTANT)
  Q_PROPERTY(bool steamVirtual READ isSteamVirtual CONSTANT)
  Q_PROPERTY(bool hapticPadEdge READ isHapticPadPro CONSTANT)
  Q_PROPERTY(bool consolePad READ isConsolePad CONSTANT)

 public:
  // Holds one reference on controller (given up by the destructor); keys go to window.
  QmlController(Controller *controller, unsigned int stream_menu_buttons, QObject *window, QObject *parent);
  ~QmlController() override;

  bool isHapticPad() const;
  bool isHandheld() const;
  bool isSteamVirtual() const;
  bool isHapticPadPro() const;
  bool isConsolePad() const;
  QString GetGUID() const;
  QString GetVIDPID() const;
  Controller *GetController() const { return controller; }

  // The stream-menu chord's controller buttons; 0: no chord. A settings change reaches
  // controllers that are already connected through this.
  void setStreamMenuButtons(unsigned int buttons) { stream_menu_buttons = buttons; }
  unsigned int streamMenuButtons() const { return stream_menu_buttons; }

  // The debounce entry of a key of one controller model: "0x054c:0x0ce6:16777235".
  static QString debounceKey(const QString &vidpid, Qt::Key key);

  // The controller button bit and key of each key_map row, in the order they are consulted.
  struct KeyMapRow {
    uint32_t button;
    Qt::Key key;
  };
  static const KeyMapRow key_map[13];

  // The left stick counts as the D-pad beyond this (strictly).
  static constexpr int kStickThreshold = 30000;
  static constexpr int kFirstRepeatMs = 250;
  static constexpr int kRepeatMs = 80;
  static constexpr int kMaxRepeats = 50;
  // A key of one model within this many milliseconds of the last one is dropped.
  static constexpr int64_t kDebounceMs = 49;

 private:
  bool connected() const;
  void stateChanged();
  void repeatTick();
  void sendKey(Qt::Key key, Qt::KeyboardModifiers modifiers);

  QObject *window;
  unsigned int stream_menu_buttons;
  uint32_t previous_buttons = 0;
  Controller *controller;
  QmlClockTimer *repeat_timer;  // on the process clock, single-shot, armed again by each tick
  int repeat_count = 0;
  Qt::Key repeat_key = Qt::Key_unknown;
};
