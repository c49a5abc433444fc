// The mapping page's hands on the world: the shell harness's SDL virtual pad (a HapticPad,
// 054c:0ce6, plugged by the test) driven through the real controller manager, the edit begun by a
// press on it, and the stored mapping read back from the store file.
#pragma once

#include <QCoreApplication>
#include <QFile>
#include <QObject>
#include <QSettings>
#include <QTemporaryDir>
#include <SDL.h>

#include "qmlbackend.h"
#include "settings.h"
#include "shell_harness.h"

class MappingHarness : public QObject {
  Q_OBJECT
 public:
  MappingHarness(QmlBackend *backend, Settings *settings, ShellHarness *shell)
      : QObject(shell), backend_(backend), settings_(settings), shell_(shell) {}

  // SDL's mapping of the pad set to the test's own, with its CRC and platform entries.
  Q_INVOKABLE bool setBaseMapping(const QString &entries) {
    if (!shell_->pad()) return false;
    char text[64] = {};
    SDL_JoystickGetGUIDString(SDL_JoystickGetGUID(shell_->pad()->js), text, sizeof text);
    const QString guid = QString::fromLatin1(text);
    const QString crc = guid.mid(6, 2) + guid.mid(4, 2);
    const QString mapping = guid + ",Wireless Controller," + entries + ",crc:" + crc + ",platform:Linux";
    return SDL_GameControllerAddMapping(mapping.toUtf8().constData()) >= 0;
  }
  // A press and release of joystick button n.
  Q_INVOKABLE void press(int n) {
    padtest::VirtualPad *pad = shell_->pad();
    if (!pad) return;
    SDL_JoystickSetVirtualButton(pad->js, n, 1);
    shell_->pollPads();
    SDL_JoystickSetVirtualButton(pad->js, n, 0);
    shell_->pollPads();
  }
  // Chooses the pad for a change, as the capture dialogs do.
  Q_INVOKABLE void beginEdit() {
    backend_->beginControllerMapping(false);
    press(5);
  }
  // The mapping stored for the pad's VID/PID, as a fresh reader of the store file sees it.
  Q_INVOKABLE QString storedMapping() {
    QSettings *profile = settings_->GetProfileStore();
    profile->sync();
    const QString copy = dir_.filePath(QStringLiteral("copy.conf"));
    QFile::remove(copy);
    if (!QFile::copy(profile->fileName(), copy)) return QString();
    QSettings reader(copy, QSettings::IniFormat);
    QString found;
    const int n = reader.beginReadArray(QStringLiteral("controller_mappings"));
    for (int i = 0; i < n; ++i) {
      reader.setArrayIndex(i);
      if (reader.value(QStringLiteral("vidpid")).toString() == QLatin1String("0x054c:0x0ce6"))
        found = reader.value(QStringLiteral("controller_mapping")).toString();
    }
    reader.endArray();
    return found;
  }
  Q_INVOKABLE void forgetStoredMapping() { settings_->RemoveControllerMapping(QStringLiteral("0x054c:0x0ce6")); }

 private:
  QmlBackend *backend_;
  Settings *settings_;
  ShellHarness *shell_;
  QTemporaryDir dir_;
};
