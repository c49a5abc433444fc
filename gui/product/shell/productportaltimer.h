// A single-shot timer of the portal controller on the injectable time source, so tests move
// time instead of waiting. Restarting or stopping drops the earlier shot. GUI thread only.
#pragma once

#include <QObject>
#include <QtGlobal>

#include <functional>

class ProductTimeSource;

class ProductPortalTimer {
 public:
  ProductPortalTimer(ProductTimeSource *time, QObject *context, qint64 intervalMs, std::function<void()> expired)
      : time(time), context(context), intervalMs(intervalMs), expired(std::move(expired)) {}

  void start();
  void stop();
  bool isActive() const { return active; }
  qint64 interval() const { return intervalMs; }

 private:
  ProductTimeSource *time;
  QObject *context;
  qint64 intervalMs;
  std::function<void()> expired;
  bool active = false;
  quint64 serial = 0;
};
