// What the end of a stream leads to: for product streams a return to the portal, a recovery of
// the service session or a message; and the message's title and text. Pure functions of the
// backend's state at the quit, so that the whole table is visible in one place.
#pragma once

#include <QString>

enum class StreamQuitOutcome { Message, PortalReturn, Recover };

struct StreamQuitSituation {
  bool product_mode = false;
  int return_phase = 0;
  bool session_ending = false;
  bool transfer_pending = false;
  bool demo = false;
  bool deadline_running = false;  // valid and not expired
  bool has_client = false;
  bool recovering = false;
  // The console answered with a stream this client cannot play (isUnplayableStream).
  bool unplayable_stream = false;
};

// The quit reasons after which the service session is recovered: session request errors, the
// console's Remote Stream in use, control-channel and stream-connection errors.
bool isStreamRecoveryReason(int reason);

// A stream-connection failure that the core explains with a text: the console answered, but with
// a stream this client cannot play (another codec than the session asked for). A new session
// meets the same stream, so it is not recovered but shown.
bool isUnplayableStream(int reason, const QString &reason_text);

StreamQuitOutcome chooseStreamQuitOutcome(const StreamQuitSituation &situation, int reason);

struct StreamQuitMessage {
  bool present = false;
  QString title;
  QString text;
};

// The message for a quit reason and the session's reason text; none for a stop or the console's
// shut-down outside product mode.
StreamQuitMessage streamQuitMessage(bool product_mode, int reason, const QString &reason_text);
