// Secrets kept in the settings stores (the pairing secrets of registered consoles, the account
// tokens): sealed for the current user with platform::protect and stored as text, the marker
// kSealedPrefix followed by the base64 of the blob. The sealed bytes hold the value's length and
// are padded to at least kMinPaddedBytes, so a sealed value is longer than any plain value of the
// fields it is used for; plain values written by older versions still read as they are.
// Any thread (the platform layer reads the sealing key at each call).
#pragma once

#include <QByteArray>
#include <QString>
#include <QVariant>

class ProtectedValue {
 public:
  static constexpr const char *kSealedPrefix = "sealed-v1:";
  static constexpr int kMinPaddedBytes = 128;

  // The sealed text of plain; false (and *out empty) when sealing failed.
  static bool Seal(const QByteArray &plain, QString *out);
  // A stored value: a sealed one (the marker and more than max_plain_bytes in all) is opened
  // and reads empty when it cannot be; anything else is returned unchanged as bytes.
  // *was_sealed, when given, tells which form it was.
  static QByteArray Open(const QVariant &stored, int max_plain_bytes, bool *was_sealed = nullptr);
};
