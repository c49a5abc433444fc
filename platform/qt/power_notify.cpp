// logind's PrepareForSleep on the system bus, through QtDBus. Each registration has a bus
// connection of its own, so that ending one never touches another.
#include "platform/power_notify.h"

#include <QAtomicInteger>
#include <QByteArray>
#include <QDBusConnection>
#include <QDBusError>
#include <QObject>
#include <QString>

namespace {

// Reports system sleep and wake-up to a callback. Registering opens a private bus connection,
// subscribes a receiver object to the signal and returns a handle that owns the receiver;
// unregistering takes that handle and undoes both. This address is used when the environment names
// no other.
const char kDefaultSystemBus[] = "unix:path=/var/run/dbus/system_bus_socket";

class SleepSignalReceiver : public QObject {
  Q_OBJECT
 public:
  SleepSignalReceiver(platform::PowerNotifyCallback cb, void *ctx) : callback(cb), context(ctx) {}
 public slots:
  // The signal carries true before sleep and false after waking. Qt delivers it in the receiver's
  // thread, so the registering thread has to run an event loop.
  void prepareForSleep(bool start) {
    callback(context, start ? platform::kPowerEventSuspend : platform::kPowerEventResumeAutomatic, nullptr);
  }

 private:
  platform::PowerNotifyCallback callback;
  void *context;
};

}  // namespace

namespace platform {

struct PowerNotifyRegistration {
  QString connection_name;
  SleepSignalReceiver *receiver = nullptr;
};

PowerNotifyRegistration *power_notify_register(PowerNotifyCallback callback, void *context, std::string *error) {
  static QAtomicInteger<quint64> serial;
  QByteArray address = qgetenv("DBUS_SYSTEM_BUS_ADDRESS");
  if (address.isEmpty()) address = kDefaultSystemBus;
  // Qt returns the existing connection for a name already in use, so the counter keeps names
  // distinct: 0, then 1, and so on.
  const QString name = QStringLiteral("vantro-power-notify-%1").arg(serial.fetchAndAddRelaxed(1));
  QDBusConnection bus = QDBusConnection::connectToBus(QString::fromUtf8(address), name);
  // Qt keeps a named connection until it is disconnected by name, so both failure paths end here.
  auto fail = [&](const QString &text) -> PowerNotifyRegistration * {
    if (error) *error = text.toStdString();
    QDBusConnection::disconnectFromBus(name);
    return nullptr;
  };
  if (!bus.isConnected()) return fail(bus.lastError().message());
  auto *receiver = new SleepSignalReceiver(callback, context);
  if (!bus.connect(QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
                   QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"), receiver,
                   SLOT(prepareForSleep(bool)))) {
    delete receiver;
    return fail(bus.lastError().message());
  }
  return new PowerNotifyRegistration{name, receiver};
}

void power_notify_unregister(PowerNotifyRegistration *registration) {
  if (!registration) return;
  // Disconnected first, so that the bus has no receiver to call once it is deleted.
  QDBusConnection::disconnectFromBus(registration->connection_name);
  delete registration->receiver;
  delete registration;
}

}  // namespace platform

#include "power_notify.moc"
