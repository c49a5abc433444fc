// The mapping page's hands on the world: the shell harness's SDL virtual pad (a HapticPad,
// 054c:0ce6, plugged by the test) driven through the real controller manager, the edit begun by a
// press on it, and the stored mapping read back from the store file. The calls on the settings
// are defined in shell_main.cpp, so that this header only names Settings.
#pragma once

#include <QCoreApplication>
#include <QObject>
#include <QTemporaryDir>
#include <SDL.h>

#include "qmlbackend.h"
#include "shell_harness.h"

class Settings;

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
  Q_INVOKABLE QString storedMapping();
  Q_INVOKABLE void forgetStoredMapping();

 private:
  QmlBackend *backend_;
  Settings *settings_;
  ShellHarness *shell_;
  QTemporaryDir dir_;
};
