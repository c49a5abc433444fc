/*
 * Starts a private dbus-daemon and claims logind's bus name on it, so that a client connected to
 * bus_address can be sent PrepareForSleep signals. start() has to succeed before
 * prepareForSleep(), which finds the connection again by the name stored there.
 */
#include "logindpeer.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QDBusMessage>

LogindPeer::~LogindPeer() {
  // Qt keeps connections in a process-wide table by name, so ours is removed explicitly, before
  // its daemon is killed.
  if (!connection_name.isEmpty()) QDBusConnection::disconnectFromBus(connection_name);
  if (daemon.state() != QProcess::NotRunning) {
    daemon.kill();
    daemon.waitForFinished(5000);
  }
}

bool LogindPeer::start() {
  daemon.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--session"), QStringLiteral("--nofork"),
                                               QStringLiteral("--print-address=1")});
  if (!daemon.waitForStarted(5000)) {
    failure = QStringLiteral("dbus-daemon did not start");
    return false;
  }
  // Waits for a complete line, at most 50 rounds of 100 ms, so that readLine() doesn't return half
  // an address.
  for (int i = 0; i < 50 && !daemon.canReadLine(); i++) daemon.waitForReadyRead(100);
  bus_address = QString::fromUtf8(daemon.readLine()).trimmed();
  if (bus_address.isEmpty()) {
    failure = QStringLiteral("dbus-daemon printed no address");
    return false;
  }
  connection_name = QStringLiteral("logind-peer");
  QDBusConnection bus = QDBusConnection::connectToBus(bus_address, connection_name);
  if (!bus.isConnected() || !bus.registerService(QStringLiteral("org.freedesktop.login1"))) {
    failure = QStringLiteral("cannot own org.freedesktop.login1: ") + bus.lastError().message();
    return false;
  }
  return true;
}

void LogindPeer::prepareForSleep(bool start) {
  QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/login1"),
                                                   QStringLiteral("org.freedesktop.login1.Manager"),
                                                   QStringLiteral("PrepareForSleep"));
  // As in logind, true announces the coming sleep and false the wake-up.
  signal << start;
  QDBusConnection(connection_name).send(signal);
}
