// The product's video decoder choice and its crash guard. A hardware decoder is used only when
// the user named it, this PC offers it and it is not quarantined. Around each stream an attempt
// record in the app store says which decoder runs; a record still there at the next stream start
// means the process died with that decoder, which is then quarantined for as long as the GPU,
// its driver and the application version stay the same (the attempt context).
//
// No state of its own: everything lives in the store the caller passes (the app store, a
// default-constructed QSettings). Every public call that changes the store ends with sync(), so
// the record is on disk before the caller goes on to the risky step. Missing keys or keys of the
// wrong type read as false, empty or an empty list; a store that cannot be written only loses
// the guard. GUI thread.
#pragma once

#include <QSettings>
#include <QString>
#include <QStringList>

struct WindowsDecoderSelection {
  QString decoder;  // an FFmpeg hardware device type in lower case; empty: software decoding
  QString reason;   // "explicit", "software_requested", "auto_software_safe_default", "software_fallback"
};

namespace ProductDecoderRuntime {

// The attempt context "%1|%2" of a GPU identity ("unknown" when empty) and the application's
// version.
QString attemptContext(const QString &gpuIdentity);

WindowsDecoderSelection selectWindowsDecoder(const QString &requested, const QStringList &available,
                                             const QStringList &quarantined);
// Opens an attempt for decoder under context; an empty decoder only removes a stale attempt.
void beginAttempt(QSettings &store, const QString &context, const QString &decoder);
// Closes the attempt of the stream that ended.
void completeAttempt(QSettings &store);
// Turns an attempt left open under context into a quarantine entry; returns the context's
// quarantine list. An attempt of another context is dropped without an entry.
QStringList consumeInterruptedAttempt(QSettings &store, const QString &context);
// Quarantines decoder under context at once and removes the attempt.
void quarantineAttempt(QSettings &store, const QString &context, const QString &decoder);

}  // namespace ProductDecoderRuntime
