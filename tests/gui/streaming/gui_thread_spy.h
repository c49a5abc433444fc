// A spy for a signal that the core's threads emit: it records each emission on the GUI thread,
// where the test reads it. QSignalSpy appends on the emitting thread without a lock, so a test
// reading it on the GUI thread races with the core thread; here the signal from another thread
// arrives queued, as it does for the interface's own receivers. GUI thread only.
#pragma once

#include <QList>
#include <QObject>
#include <QVariant>

#include <type_traits>

namespace streamtest {

class GuiThreadSpy : public QObject {
 public:
  template <typename Sender, typename... Args>
  GuiThreadSpy(const Sender *sender, void (Sender::*signal)(Args...)) {
    connect(sender, signal, this,
            [this](Args... args) { calls_.append(QVariantList{QVariant::fromValue(std::decay_t<Args>(args))...}); });
  }

  qsizetype count() const { return calls_.size(); }
  const QVariantList &at(qsizetype i) const { return calls_.at(i); }
  void clear() { calls_.clear(); }

 private:
  QList<QVariantList> calls_;
};

}  // namespace streamtest
