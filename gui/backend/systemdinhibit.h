// The sleep inhibitor's interface: hold off sleep while a stream runs and count controller
// input as user activity. It only keeps whether a stream holds it; nothing is asked of the
// system here, and the PC's sleep reaches the backend through WindowsWakeSleep alone
// (connecting login1PrepareForSleep to logind as well would deliver every suspend twice).
#pragma once

#include <QObject>
#include <QString>

class SystemdInhibit : public QObject {
  Q_OBJECT
 public:
  SystemdInhibit(const QString &app, const QString &reason, const QString &what, const QString &mode,
                 QObject *parent = nullptr)
      : QObject(parent), app(app), reason(reason), what(what), mode(mode) {}

  void inhibit() { held = true; }
  void release() { held = false; }
  // Between an inhibit and the next release.
  bool inhibiting() const { return held; }
  void simulateUserActivity() {}
  int inhibitorHandle() const { return fd; }

 signals:
  void sleep();
  void resume();

 public slots:
  void login1PrepareForSleep(bool start) {
    if (start)
      emit sleep();
    else
      emit resume();
  }

 private:
  QString app;
  QString reason;
  QString what;
  QString mode;
  int fd = -1;
  bool held = false;
};
