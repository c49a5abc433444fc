// The product road's service side (productroad.h). GUI thread.
#include "productroad.h"

#include "platform/clock.h"
#include "productsessionport.h"

namespace {

constexpr int kRemainingTimeIntervalMs = 1000;

}  // namespace

// The timer is set up but not started; ticks begin with startTicks().
ProductRoad::ProductRoad(Seams seams_, QObject *parent) : QObject(parent), seams(std::move(seams_)) {
  remaining_time_timer = new QTimer(this);
  remaining_time_timer->setInterval(kRemainingTimeIntervalMs);
  connect(remaining_time_timer, &QTimer::timeout, this, &ProductRoad::tick);
}

qint64 ProductRoad::clockMs() { return static_cast<qint64>(platform::clock_now_us() / 1000); }

// The flag lets the caller connect the port's signals just once, when it is new. A factory from
// the seams wins over the real port; both receive this object as parent.
ProductSessionPort *ProductRoad::ensureSessionPort(bool &created) {
  created = !session_client;
  if (created) session_client = seams.session_port ? seams.session_port(this) : ProductSessionPort::create(this);
  return session_client;
}

ProductDemoPort *ProductRoad::ensureDemoPort(bool &created) {
  created = !demo_queue;
  if (!created) return demo_queue;
  const QUrl base = ProductDemoPort::serviceBase();
  demo_queue = seams.demo_port ? seams.demo_port(base, this) : ProductDemoPort::create(base, this);
  return demo_queue;
}

// Starting a running timer restarts its interval, so the next tick comes a full second after the
// latest call.
void ProductRoad::startTicks() { remaining_time_timer->start(kRemainingTimeIntervalMs); }

// Only the latest offered id is kept: the calls "a", "a", "b" give true, false, true. An empty id
// is refused and leaves the stored one alone.
bool ProductRoad::offerExtensionOnce(const QString &session_id) {
  if (session_id.isEmpty() || session_id == extension_offered_session) return false;
  extension_offered_session = session_id;
  return true;
}

// All three fields are stored before the one signal, so a handler never reads a new state beside
// an old error.
void ProductRoad::storePortalState(const QString &state, const QString &error, const QString &code) {
  if (portal_state == state && portal_error == error && portal_error_code == code) return;
  portal_state = state;
  portal_error = error;
  portal_error_code = code;
  emit portalStateChanged();
}
