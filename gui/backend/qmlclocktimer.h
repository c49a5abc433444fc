// A QML timer on the process clock (platform/clock.h), for the interface's waits of a second or
// more: with the real clock it is a plain QTimer; with the test clock on it fires once a test has
// moved the clock past its deadline. Its face is QML's Timer: interval, running, repeat,
// start/stop/restart and triggered. GUI thread.
#pragma once

#include <QObject>
#include <QQmlParserStatus>
#include <QTimer>

#include <cstdint>

class QmlClockTimer : public QObject, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  Q_PROPERTY(int interval READ interval WRITE setInterval NOTIFY intervalChanged)
  Q_PROPERTY(bool running READ running WRITE setRunning NOTIFY runningChanged)
  Q_PROPERTY(bool repeat READ repeat WRITE setRepeat NOTIFY repeatChanged)

 public:
  explicit QmlClockTimer(QObject *parent = nullptr);

  // Makes the type "ClockTimer" of the module that the interface imports.
  static void registerQmlType(const char *module);

  int interval() const { return interval_; }
  void setInterval(int ms);
  bool running() const { return running_; }
  void setRunning(bool on);
  bool repeat() const { return repeat_; }
  void setRepeat(bool on);

  Q_INVOKABLE void start() { setRunning(true); }
  Q_INVOKABLE void stop() { setRunning(false); }
  Q_INVOKABLE void restart();

  void classBegin() override {}
  void componentComplete() override;

 signals:
  void triggered();
  void intervalChanged();
  void runningChanged();
  void repeatChanged();

 private:
  // Starts the wait of one interval from now.
  void arm();
  // The QTimer's tick: the whole interval (real clock) or one poll of the test clock.
  void onTick();

  QTimer timer_;
  int interval_ = 1000;
  bool running_ = false;
  bool repeat_ = false;
  bool complete_ = false;
  bool manual_ = false;       // this wait follows the test clock
  uint64_t deadline_us_ = 0;  // of the wait on the test clock
};
