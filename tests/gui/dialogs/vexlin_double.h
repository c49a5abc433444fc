// The "Vexlin" singleton of the dialog tests: the real settings facade over a temporary store,
// with the backend's and the window's members that the dialogs call stood in by plain
// recorders, and readers of the store files on disk.
#pragma once

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QUrl>
#include <QVariantList>
#include <QVariantMap>

#include "qmlsettings.h"
#include "window_double.h"

// A stream session as the pages read it.
class SessionDouble : public QObject {
  Q_OBJECT
  Q_PROPERTY(int streamMaxHeight MEMBER max_height CONSTANT)
  Q_PROPERTY(int streamMaxFps MEMBER max_fps CONSTANT)

 public:
  SessionDouble(int height, int fps, QObject *parent) : QObject(parent), max_height(height), max_fps(fps) {}

 private:
  int max_height;
  int max_fps;
};

class VexlinDouble : public QObject {
  Q_OBJECT
  Q_PROPERTY(QmlSettings *settings READ settings CONSTANT)
  Q_PROPERTY(WindowDouble *window READ window CONSTANT)
  Q_PROPERTY(QObject *session READ session NOTIFY sessionChanged)
  Q_PROPERTY(QVariantList controllers MEMBER controllers NOTIFY controllersChanged)
  Q_PROPERTY(bool productMode MEMBER product_mode NOTIFY productModeChanged)
  Q_PROPERTY(QVariantList hiddenHosts MEMBER hidden_hosts NOTIFY hiddenHostsChanged)
  Q_PROPERTY(bool controllerMappingInProgress MEMBER mapping_in_progress NOTIFY controllerMappingInProgressChanged)
  Q_PROPERTY(bool controllerMappingDefaultMapping MEMBER mapping_default NOTIFY controllerMappingInProgressChanged)
  Q_PROPERTY(QVariantList currentControllerMapping MEMBER current_mapping NOTIFY currentControllerMappingChanged)
  Q_PROPERTY(QString currentControllerType MEMBER current_type NOTIFY currentControllerMappingChanged)
  Q_PROPERTY(bool controllerMappingAltered MEMBER mapping_altered NOTIFY currentControllerMappingChanged)
  Q_PROPERTY(bool enableAnalogStickMapping MEMBER analog_mapping NOTIFY currentControllerMappingChanged)
  Q_PROPERTY(QStringList calls MEMBER calls NOTIFY callsChanged)
  Q_PROPERTY(QStringList openedUrls MEMBER opened_urls NOTIFY callsChanged)

 public:
  VexlinDouble(QmlSettings *settings, QObject *parent = nullptr);
  ~VexlinDouble() override;

  QmlSettings *settings() const { return settings_; }
  WindowDouble *window() const { return window_; }
  QObject *session() const { return session_; }

  // Backend operations the pages call: each is recorded in `calls`.
  Q_INVOKABLE QString openPlaceboOptionsLink();
  Q_INVOKABLE void unhideHost(QString mac);
  Q_INVOKABLE void beginControllerMapping(bool reset);
  Q_INVOKABLE void controllerMappingReset();
  Q_INVOKABLE void controllerMappingQuit();
  Q_INVOKABLE void controllerMappingSelectButton() { Record(QStringLiteral("controllerMappingSelectButton")); }
  Q_INVOKABLE void controllerMappingButtonQuit() { Record(QStringLiteral("controllerMappingButtonQuit")); }
  Q_INVOKABLE void controllerMappingApply() { Record(QStringLiteral("controllerMappingApply")); }
  Q_INVOKABLE void updateButton(int button, QString physical, int column) {
    Record(QStringLiteral("updateButton:%1:%2:%3").arg(button).arg(physical).arg(column));
  }

  // Test controls.
  Q_INVOKABLE void startSession(int max_height, int max_fps);
  Q_INVOKABLE void endSession();
  Q_INVOKABLE void reportMappingInProgress(bool in_progress, bool default_mapping);
  Q_INVOKABLE void reportSteamController() { emit controllerMappingSteamControllerSelected(); }
  // The armed controller reporting a physical input.
  Q_INVOKABLE void reportButtonSelected(const QString &button) { emit controllerMappingButtonSelected(button); }
  Q_INVOKABLE void clearCalls();
  // The profile store's value of a key as a fresh reader of its file sees it ("" when absent).
  Q_INVOKABLE QVariant storeValue(const QString &key) const;
  Q_INVOKABLE QVariant renderStoreValue(const QString &key) const;
  Q_INVOKABLE QString storeFileHash() const;
  Q_INVOKABLE QString renderStoreFileHash() const;
  // Writes a key straight into a store file, as an edited file would hold it, and reloads it.
  Q_INVOKABLE void writeStoreFile(const QString &key, const QVariant &value);
  Q_INVOKABLE void writeRenderStoreFile(const QString &key, const QVariant &value);
  // The next file dialog that a facade call opens picks this path (empty: cancels it).
  Q_INVOKABLE void pickNextFile(const QString &path);
  // The inputs bound to a controller button in the current input profile, as a fresh Settings
  // object reads them from the store file.
  Q_INVOKABLE QVariantList storedInputs(int button) const;
  // The share of pixels in which two pictures differ beyond antialiasing (-1: not comparable).
  Q_INVOKABLE double imageDistance(const QString &a, const QString &b) const;
  Q_INVOKABLE QString sourcePath(const QString &relative) const;
  // A console registered in the current profile (target Gen5 or Gen4).
  Q_INVOKABLE void addRegisteredHost(const QString &mac_hex, const QString &name, bool gen5);
  Q_INVOKABLE void setHiddenHosts(const QVariantList &hosts);
  // A file in the build tree's test output folder, kept after the run for a look.
  Q_INVOKABLE QString keepPath(const QString &name) const;
  Q_INVOKABLE QString tempPath(const QString &name) const;
  Q_INVOKABLE bool makeDir(const QString &path) const;

 public slots:
  void handleUrl(const QUrl &url);

 signals:
  void sessionChanged();
  void controllersChanged();
  void productModeChanged();
  void hiddenHostsChanged();
  void controllerMappingInProgressChanged();
  void controllerMappingSteamControllerSelected();
  void controllerMappingButtonSelected(QString button);
  void currentControllerMappingChanged();
  void callsChanged();

 private:
  void Record(const QString &call);

  QmlSettings *settings_;
  WindowDouble *window_;
  QPointer<QObject> session_;
  QVariantList controllers;
  bool product_mode = false;
  QVariantList hidden_hosts;
  bool mapping_in_progress = false;
  bool mapping_default = false;
  QVariantList current_mapping;
  QString current_type;
  bool mapping_altered = false;
  bool analog_mapping = false;
  QStringList calls;
  QStringList opened_urls;
};
