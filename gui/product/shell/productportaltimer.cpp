// The portal controller's timers; GUI thread only.
#include "productportaltimer.h"

#include "product/service/producttimesource.h"

void ProductPortalTimer::start() {
  active = true;
  const quint64 shot = ++serial;
  time->singleShot(intervalMs, context, [this, shot] {
    if (!active || shot != serial) return;
    active = false;
    if (expired) expired();
  });
}

void ProductPortalTimer::stop() {
  active = false;
  ++serial;
}
