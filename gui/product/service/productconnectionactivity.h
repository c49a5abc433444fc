// Run identity and counters of the activity events that the session client sends about the
// active session's stream. GUI thread, except videoFrameAtMs, which the backend's frame
// hand-off stores from its "frame" thread (one lock-free 64-bit atomic, no lock).
#pragma once

#include <QJsonObject>
#include <QString>
#include <QtGlobal>

#include <atomic>

struct ProductConnectionActivity {
  std::atomic<qint64> videoFrameAtMs{-1};  // steady ms of the newest decoded frame; -1 none
  QString runId;                           // empty: no events
  qint64 lastEventAtMs = 0;
  qint64 sequence = 0;
  bool videoStartedReported = false;
  bool stopped = false;

  static_assert(std::atomic<qint64>::is_always_lock_free, "the frame time must be a lock-free 64-bit atomic");

  // Starts a new run at `nowMs`.
  void beginRun(qint64 nowMs);
  // The event body of `kind`, updating the run by kind; empty without a run or once stopped.
  QJsonObject event(const QString &kind, const QString &reasonCode, qint64 nowMs);
};
