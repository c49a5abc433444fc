// The sleep inhibitor's interface: hold off sleep while a stream runs and count controller
// input as user activity. Its operations do nothing here; the PC's sleep reaches the backend
// through WindowsWakeSleep alone (connecting login1PrepareForSleep to logind as well would
// deliver every suspend twice).
#pragma once

#include <QObject>
#include <QString>

class SystemdInhibit : public QObject {
  Q_OBJECT
 public:
  SystemdInhibit(const QString &app, const QString &reason, const QString &what, const QString &mode,
                 QObject *parent = nullptr)
      : QObject(parent), app(app), reason(reason), what(what), mode(mode) {}

  void inhibit() {}
  void release() {}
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
};
