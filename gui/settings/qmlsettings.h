// The object through which the QML interface reads and changes preferences: every property
// reads the current Settings object on each call, every setter writes through at once and then
// announces the change (also when the value did not change, but for rendererBackend and
// inputProfile). The properties come from two tables: qmlsettingsproperties.h (the general ones)
// and placeboparams.h (the render parameters).
//
// GUI thread; only the audio device enumeration runs on Qt's global thread pool, and its result
// is stored on the GUI thread.
#pragma once

#include <QObject>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include "placeboparams.h"
#include "qmlsettingsproperties.h"

class Settings;

#define VANTRO_QML_KEY(type, name, Name, key, def, conv)                  \
  Q_PROPERTY(type name READ name WRITE set##Name NOTIFY name##Changed)     \
 public:                                                                   \
  type name() const;                                                       \
  void set##Name(type value);                                              \
  Q_SIGNAL void name##Changed();
#define VANTRO_QML_FWD(type, name, Name, getter, setter) VANTRO_QML_KEY(type, name, Name, , , )
#define VANTRO_QML_CUSTOM(type, name, Name) VANTRO_QML_KEY(type, name, Name, , , )
#define VANTRO_QML_CUSTOM_NOTIFY(type, name, Name, notify)            \
  Q_PROPERTY(type name READ name WRITE set##Name NOTIFY notify)        \
 public:                                                               \
  type name() const;                                                   \
  void set##Name(type value);
#define VANTRO_QML_READ(type, name, notify) \
  Q_PROPERTY(type name READ name NOTIFY notify) \
 public:                                    \
  type name() const;
#define VANTRO_QML_CONSTANT(type, name) \
  Q_PROPERTY(type name READ name CONSTANT) \
 public:                               \
  type name() const;

#define VANTRO_QML_PLACEBO(type, stem)                                                       \
  Q_PROPERTY(type placebo##stem READ placebo##stem WRITE setPlacebo##stem NOTIFY placebo##stem##Changed) \
 public:                                                                                     \
  type placebo##stem() const;                                                                \
  void setPlacebo##stem(type value);                                                         \
  Q_SIGNAL void placebo##stem##Changed();
#define VANTRO_QML_PLACEBO_REAL(stem, key, def, decimals) VANTRO_QML_PLACEBO(float, stem)
#define VANTRO_QML_PLACEBO_INT(stem, key, def) VANTRO_QML_PLACEBO(int, stem)
#define VANTRO_QML_PLACEBO_SWITCH(stem, key, def) VANTRO_QML_PLACEBO(bool, stem)
#define VANTRO_QML_PLACEBO_ENUM(stem, key, type) VANTRO_QML_PLACEBO(int, stem)

class QmlSettings : public QObject {
  Q_OBJECT

  VANTRO_QML_GENERAL_PROPERTIES(VANTRO_QML_KEY, VANTRO_QML_FWD, VANTRO_QML_CUSTOM, VANTRO_QML_CUSTOM_NOTIFY,
                                VANTRO_QML_READ, VANTRO_QML_CONSTANT)
  VANTRO_PLACEBO_PARAMS(VANTRO_QML_PLACEBO_REAL, VANTRO_QML_PLACEBO_INT, VANTRO_QML_PLACEBO_SWITCH,
                        VANTRO_QML_PLACEBO_ENUM)

 public:
  QmlSettings(Settings *settings, QObject *parent = nullptr);
  ~QmlSettings() override;

  Settings *GetSettings() const { return settings; }
  // Binds the facade to another profile's Settings and re-announces every property.
  void setSettings(Settings *settings);
  // Emits the change signal of every general property in refresh order, then the render ones.
  void refreshAllKeys();
  // Emits the 62 render-parameter signals in declaration order, then placeboChanged.
  void refreshAllPlaceboKeys();

  Q_INVOKABLE void restartApplication();
  Q_INVOKABLE QString profileShortcutName(int key, int modifiers);
  Q_INVOKABLE bool saveProfileIndicator(int scale, int x, int y, bool visible, int key, int modifiers, int timerX,
                                        int timerY);
  Q_INVOKABLE void deleteRegisteredHost(int index);
  Q_INVOKABLE void refreshAudioDevices();
  Q_INVOKABLE QString changeControllerKey(int button, int key);
  Q_INVOKABLE QString editControllerInput(int button, int input, bool remove);
  Q_INVOKABLE QString bindControllerWheel(int button, int delta);
  Q_INVOKABLE void clearKeyMapping();
  Q_INVOKABLE void exportSettings();
  Q_INVOKABLE QString chooseSteamBasePath();
  Q_INVOKABLE void exportPlaceboSettings();
  Q_INVOKABLE void importSettings();
  Q_INVOKABLE void importPlaceboSettings();
  Q_INVOKABLE void deleteProfile(QString profile);
  Q_INVOKABLE QString stringForDpadShortcut();
  Q_INVOKABLE QString stringForStreamMenuShortcut();

  // The launch arguments a relaunch passes on: every argument after the program but the
  // launch links (scheme "quorvel", any case), whose token must not be redeemed twice.
  static QStringList RelaunchArguments(const QStringList &arguments);

 signals:
  void audioDevicesChanged();
  void registeredHostsChanged();
  void profilesChanged();
  void profileIndicatorChanged();
  void controllerMappingChanged();
  void productStreamPreferencesChanged();
  void placeboChanged();

 private:
  void ConnectSettings();
  void EmitByName(const char *signal);
  QString ShortcutText(const unsigned int buttons[4]) const;

  Settings *settings;
  QStringList audio_in_devices;
  QStringList audio_out_devices;
  int audio_generation = 0;  // the newest enumeration; older ones store nothing
};

#undef VANTRO_QML_KEY
#undef VANTRO_QML_FWD
#undef VANTRO_QML_CUSTOM
#undef VANTRO_QML_CUSTOM_NOTIFY
#undef VANTRO_QML_READ
#undef VANTRO_QML_CONSTANT
#undef VANTRO_QML_PLACEBO
#undef VANTRO_QML_PLACEBO_REAL
#undef VANTRO_QML_PLACEBO_INT
#undef VANTRO_QML_PLACEBO_SWITCH
#undef VANTRO_QML_PLACEBO_ENUM
