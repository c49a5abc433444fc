// The mapping page's hands on the world: an SDL virtual HapticPad (054c:0ce6) driven through the
// real controller manager, the edit begun by a press on it, and the stored mapping read back from
// the store file.
#pragma once

#include <QCoreApplication>
#include <QFile>
#include <QObject>
#include <QSettings>
#include <QTemporaryDir>
#include <SDL.h>

#include <memory>

#include "controllermanager.h"
#include "qmlbackend.h"
#include "virtual_pad.h"

class MappingHarness : public QObject {
  Q_OBJECT
 public:
  MappingHarness(QmlBackend *backend, Settings *settings, QObject *parent)
      : QObject(parent), backend_(backend), settings_(settings) {}

  Q_INVOKABLE bool attachPad() {
    if (pad_) return true;
    pad_ = std::make_unique<padtest::VirtualPad>(0x054C, 0x0CE6);
    poll();
    return pad_->index >= 0;
  }
  Q_INVOKABLE void detachPad() {
    pad_.reset();
    poll();
  }
  // SDL's mapping of the pad set to the test's own, with its CRC and platform entries.
  Q_INVOKABLE bool setBaseMapping(const QString &entries) {
    if (!pad_) return false;
    char text[64] = {};
    SDL_JoystickGetGUIDString(SDL_JoystickGetGUID(pad_->js), text, sizeof text);
    const QString guid = QString::fromLatin1(text);
    const QString crc = guid.mid(6, 2) + guid.mid(4, 2);
    const QString mapping = guid + ",Wireless Controller," + entries + ",crc:" + crc + ",platform:Linux";
    return SDL_GameControllerAddMapping(mapping.toUtf8().constData()) >= 0;
  }
  // A press and release of joystick button n.
  Q_INVOKABLE void press(int n) {
    if (!pad_) return;
    SDL_JoystickSetVirtualButton(pad_->js, n, 1);
    poll();
    SDL_JoystickSetVirtualButton(pad_->js, n, 0);
    poll();
  }
  // Chooses the pad for a change, as the capture dialogs do.
  Q_INVOKABLE void beginEdit() {
    backend_->beginControllerMapping(false);
    press(5);
  }
  Q_INVOKABLE void poll() {
    ControllerManager *manager = ControllerManager::GetInstance();
    manager->SetAllowJoystickBackgroundEvents(true);
    for (int i = 0; i < 3; ++i) manager->HandleEvents();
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
  QTemporaryDir dir_;
  std::unique_ptr<padtest::VirtualPad> pad_;
};
