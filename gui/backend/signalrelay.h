// Connects a signal named by its signature to a function, for the neighbours that the backend
// reaches by name (the main window and the QML settings facade). GUI thread.
#pragma once

#include <QMetaMethod>
#include <QObject>

#include <functional>

class SignalRelay : public QObject {
  Q_OBJECT
 public:
  // Connects sender's signal (normalised signature, e.g. "hasVideoChanged()") to fn, which runs
  // in the relay's thread. False, connecting nothing, when the sender has no such signal.
  static bool Connect(QObject *sender, const char *signature, QObject *parent, std::function<void()> fn) {
    if (!sender) return false;
    int index = sender->metaObject()->indexOfSignal(signature);
    if (index < 0) return false;
    auto *relay = new SignalRelay(std::move(fn), parent);
    int slot = relay->metaObject()->indexOfSlot("fire()");
    return QObject::connect(sender, sender->metaObject()->method(index), relay, relay->metaObject()->method(slot));
  }

 public slots:
  void fire() { fn(); }

 private:
  SignalRelay(std::function<void()> fn, QObject *parent) : QObject(parent), fn(std::move(fn)) {}
  std::function<void()> fn;
};
