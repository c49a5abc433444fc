// The network authorization: the service's signed JSON document that says which tunnel to
// build. `validate` decodes and checks it in a fixed order; nothing of it is used before every
// check has passed, and every failure is the one error kErrAuthorization. Any thread.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

#include "session/decode.h"
#include "status.h"

namespace transport::session {

inline constexpr Error kErrAuthorization{StatusCode::kAuthorization, "autorizacao de rede invalida"};  // ErrAuthorization

inline constexpr size_t kMaxPayloadText = 32768;
inline constexpr size_t kMaxPayloadBytes = 16384;
inline constexpr size_t kMaxSignatureText = 256;
inline constexpr size_t kSignatureBytes = 64;  // r then s, 32 bytes each, big-endian
inline constexpr int64_t kMaxLifetimeSeconds = 604800;  // 7 days

// The decoded payload, members in document order.
struct Authorization {
  int64_t Version = 0;
  std::string SessionID;
  std::string ClientPublicKey;
  std::string Endpoint;
  std::string ServerPublicKey;
  std::string Address;
  std::vector<std::string> AllowedIPs;
  int64_t MTU = 0;
  int64_t PersistentKeepalive = 0;
  Timestamp ExpiresAt;
  std::string NetworkRevision;
};

struct PublicKeyFree {
  void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
using PublicKey = std::unique_ptr<EVP_PKEY, PublicKeyFree>;

// The built-in verification key (the build setting VANTRO_NETWORK_AUTH_PUBLIC_KEY), decoded and
// parsed anew at each call; null when the setting is empty or is not an ECDSA P-256 key.
PublicKey productionPublicKey();
// The same rules for any standard base64 SubjectPublicKeyInfo text.
PublicKey verificationKeyFromText(std::string_view base64_spki);

// Checks payload and signature against key (null: refused), expecting the client's own public
// key text, at time now. On success *out (when not null) holds the authorization.
Status validate(std::string_view payload, std::string_view signature, const EVP_PKEY *key,
                std::string_view expected_client_key, Timestamp now, Authorization *out);

// A WireGuard key: strict standard base64 of 32 bytes, re-encoding to the same text, not all zero.
Status decodeKey(std::string_view text, std::array<uint8_t, 32> *out);
// "a.b.c.d/32" inside 10.0.0.0/8, 172.16.0.0/12 or 192.168.0.0/16; *out gets the address
// as its four bytes in network order.
Status privateAddress(std::string_view text, std::array<uint8_t, 4> *out);
// 36 characters, "-" at 8, 13, 18 and 23, 32 hex digits of either case, not all zero.
bool validSessionID(std::string_view text);

}  // namespace transport::session
