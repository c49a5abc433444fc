// A bound on the body that a network reply may deliver, for the clients that read the answers
// of web services: Qt buffers at most one byte past the bound, and a reply whose body goes past
// it is aborted at once and marked, so an answer of any size costs no more memory than its
// bound and never waits out a time-out. Runs on the reply's thread (the GUI thread here).
#pragma once

#include <QByteArray>
#include <QtGlobal>

class QNetworkReply;

namespace network {

// Bounds the body of `reply` to `maxBytes`. Call it right after sending, before the event loop
// runs again, and before connecting any other ready-read handler; the body is then read once,
// when the reply has finished (readBoundedBody).
void boundReplyBody(QNetworkReply *reply, qint64 maxBytes);
// True once the body of the reply went past its bound.
bool replyBodyExceeded(const QNetworkReply *reply);
// The body of a finished reply that boundReplyBody bounded; false (and an empty body) when the
// body went past the bound. A reply that is no longer open has an empty body.
bool readBoundedBody(QNetworkReply *reply, QByteArray *body);

}  // namespace network
