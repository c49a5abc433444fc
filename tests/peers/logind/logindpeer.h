// The login manager as a test's system bus shows it: a private dbus-daemon of the test's own,
// and the name "org.freedesktop.login1" owned by this peer, which emits PrepareForSleep on the
// manager's object when the test says so.
#pragma once

#include <QProcess>
#include <QString>

class LogindPeer {
 public:
  LogindPeer() = default;
  ~LogindPeer();

  // Starts the bus daemon and takes the name; false (with why()) when either fails.
  bool start();
  const QString &address() const { return bus_address; }
  const QString &why() const { return failure; }

  void prepareForSleep(bool start);

 private:
  QProcess daemon;
  QString bus_address;
  QString failure;
  QString connection_name;
};
