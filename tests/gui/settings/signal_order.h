// Records, in order, the name of every argument-less signal an object emits.
#pragma once

#include <QMetaMethod>
#include <QObject>
#include <QStringList>

class SignalOrder : public QObject {
  Q_OBJECT

 public:
  explicit SignalOrder(QObject *source) {
    const QMetaObject *mo = source->metaObject();
    const int slot = staticMetaObject.indexOfSlot("record()");
    // Indexes from 0 cover inherited methods too, and are the absolute indexes that connect() and
    // method() expect.
    for (int i = 0; i < mo->methodCount(); i++) {
      const QMetaMethod m = mo->method(i);
      if (m.methodType() == QMetaMethod::Signal && m.parameterCount() == 0)
        QMetaObject::connect(source, i, this, slot, Qt::DirectConnection);
    }
  }
  QStringList names;
  int Count(const QString &name) const { return static_cast<int>(names.count(name)); }

 public slots:
  // One slot serves all the connections and asks Qt which signal called it. That answer exists
  // only during a signal's delivery, so do not call it directly.
  void record() { names << QString::fromLatin1(sender()->metaObject()->method(senderSignalIndex()).name()); }
};
