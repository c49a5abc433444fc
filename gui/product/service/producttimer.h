// A restartable single-shot timer on a ProductTimeSource: start() replaces a waiting expiry,
// stop() cancels it, so waits of seconds run on the test clock. GUI thread only.
#pragma once

#include <QObject>

#include <functional>

#include "producttimesource.h"

class ProductTimer {
 public:
  ProductTimer(ProductTimeSource *source, QObject *context) : source(source), context(context) {}

  void start(qint64 milliseconds, std::function<void()> expired) {
    const quint64 mine = ++generation;
    active = true;
    source->singleShot(milliseconds, context, [this, mine, expired = std::move(expired)] {
      if (mine != generation || !active) return;
      active = false;
      expired();
    });
  }
  void stop() {
    ++generation;
    active = false;
  }
  bool isActive() const { return active; }

 private:
  ProductTimeSource *source;
  QObject *context;  // the expiry is dropped with it
  quint64 generation = 0;
  bool active = false;
};
