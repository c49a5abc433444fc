#include "protectedvalue.h"

#include <platform/protect.h>

#include <openssl/crypto.h>

#include <vector>

namespace {

QByteArray StoredBytes(const QVariant &v) {
  if (v.typeId() == QMetaType::QByteArray) return v.toByteArray();
  return v.toString().toUtf8();
}

}  // namespace

bool ProtectedValue::Seal(const QByteArray &plain, QString *out) {
  out->clear();
  // Length (4 bytes, big-endian), the value, zeros up to a multiple of 64 and at least the minimum.
  qsizetype padded = 4 + plain.size();
  padded = ((padded + 63) / 64) * 64;
  if (padded < kMinPaddedBytes) padded = kMinPaddedBytes;
  std::vector<uint8_t> payload(static_cast<size_t>(padded), 0);
  const uint32_t n = static_cast<uint32_t>(plain.size());
  payload[0] = static_cast<uint8_t>(n >> 24);
  payload[1] = static_cast<uint8_t>(n >> 16);
  payload[2] = static_cast<uint8_t>(n >> 8);
  payload[3] = static_cast<uint8_t>(n);
  std::copy(plain.begin(), plain.end(), payload.begin() + 4);
  std::vector<uint8_t> blob;
  int rc = platform::protect(payload.data(), payload.size(), &blob);
  OPENSSL_cleanse(payload.data(), payload.size());
  if (rc != 0) return false;
  QByteArray raw(reinterpret_cast<const char *>(blob.data()), static_cast<qsizetype>(blob.size()));
  *out = QString::fromLatin1(kSealedPrefix) + QString::fromLatin1(raw.toBase64());
  return true;
}

QByteArray ProtectedValue::Open(const QVariant &stored, int max_plain_bytes, bool *was_sealed) {
  QByteArray bytes = StoredBytes(stored);
  const QByteArray prefix(kSealedPrefix);
  const bool sealed = bytes.startsWith(prefix) && bytes.size() > max_plain_bytes;
  if (was_sealed) *was_sealed = sealed;
  if (!sealed) return bytes;
  auto decoded = QByteArray::fromBase64Encoding(bytes.mid(prefix.size()), QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded) return {};
  std::vector<uint8_t> plain;
  int rc = platform::unprotect(reinterpret_cast<const uint8_t *>(decoded.decoded.constData()),
                               static_cast<size_t>(decoded.decoded.size()), &plain);
  QByteArray result;
  if (rc == 0 && plain.size() >= 4) {
    const uint32_t n = (uint32_t(plain[0]) << 24) | (uint32_t(plain[1]) << 16) | (uint32_t(plain[2]) << 8) | plain[3];
    if (n <= plain.size() - 4) result = QByteArray(reinterpret_cast<const char *>(plain.data()) + 4, qsizetype(n));
  }
  if (!plain.empty()) OPENSSL_cleanse(plain.data(), plain.size());
  return result;
}
