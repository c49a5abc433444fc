// Activity event bodies (GUI thread; the frame time is read and reset atomically).
#include "productconnectionactivity.h"

#include <QUuid>

namespace {
// One hour, the highest video age that an event reports.
constexpr qint64 kMaxVideoAgeMs = 3600000;
}

// Forgetting the frame time keeps a frame of the previous run from counting as video of this one.
// This is also what lifts the stop set by a closing event.
void ProductConnectionActivity::beginRun(qint64 nowMs) {
  runId = QUuid::createUuid().toString(QUuid::WithoutBraces);
  videoFrameAtMs.exchange(-1);
  sequence = 0;
  videoStartedReported = false;
  stopped = false;
  lastEventAtMs = nowMs;
}

// The run's state changes before the body is built. RECONNECTING therefore reports a null video
// age itself, and USER_DISCONNECT still gets its body while later calls get an empty object.
QJsonObject ProductConnectionActivity::event(const QString &kind, const QString &reasonCode, qint64 nowMs) {
  if (runId.isEmpty() || stopped)
    return {};
  if (kind == QLatin1String("RECONNECTING") || kind == QLatin1String("NETWORK_LOST")) {
    videoFrameAtMs.exchange(-1);
    videoStartedReported = false;
    stopped = false;
  } else if (kind == QLatin1String("VIDEO_STARTED")) {
    videoStartedReported = true;
  } else if (kind == QLatin1String("USER_DISCONNECT") || kind == QLatin1String("APP_CLOSING")) {
    stopped = true;
  }
  lastEventAtMs = nowMs;

  QJsonObject body;
  body.insert(QStringLiteral("eventId"), QUuid::createUuid().toString(QUuid::WithoutBraces));
  body.insert(QStringLiteral("runId"), runId);
  // Incremented before use, so a run's first event carries 1.
  body.insert(QStringLiteral("sequence"), ++sequence);
  body.insert(QStringLiteral("kind"), kind);
  // Read once, as the frame thread may store a new time between the check and the subtraction.
  // With nowMs 10000, a frame at 9750 gives 250; one at 10020, stored after the caller took nowMs,
  // gives null instead of a negative age.
  const qint64 frameAt = videoFrameAtMs.load();
  if (frameAt < 0 || frameAt > nowMs)
    body.insert(QStringLiteral("videoAgeMs"), QJsonValue::Null);
  else
    body.insert(QStringLiteral("videoAgeMs"), qMin(nowMs - frameAt, kMaxVideoAgeMs));
  if (!reasonCode.isEmpty())
    body.insert(QStringLiteral("reasonCode"), reasonCode);
  return body;
}
