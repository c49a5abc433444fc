// Network authorization: signature check with OpenSSL (ECDSA P-256, SHA-256) and the ordered
// checks of the decoded document. Pure functions; any thread.
#include "session/authorization.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/x509.h>

#include <cstring>

#include "session/json.h"

#ifndef VANTRO_NETWORK_AUTH_PUBLIC_KEY
// Turns a signed text pair into a checked Authorization or one uniform refusal. validate drives
// the rest: it bounds and decodes both texts, has VerifySignature check the raw payload bytes, and
// only then lets DecodeDocument parse them and the small predicates test the fields. The document
// is built in a local and moved to the caller last, so a refusal leaves the caller's object as it
// was. No state is kept between calls.
#define VANTRO_NETWORK_AUTH_PUBLIC_KEY ""
#endif

namespace transport::session {
namespace {

Status Refused() { return Status::Err(kErrAuthorization); }

// Null gives false, which lets validate hand over its key argument without a test of its own. The
// type is checked first because the group name is a parameter of EC keys.
bool OnP256(const EVP_PKEY *key) {
  if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return false;
  char group[64] = {};
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) != 1) return false;
  return std::strcmp(group, "prime256v1") == 0;
}

// Precondition: sig holds at least 64 bytes, since both halves are read without a length check;
// validate enforces the exact size first. The locals stand before the first goto because C++
// forbids jumping over an initialization.
bool VerifySignature(const std::vector<uint8_t> &payload, const std::vector<uint8_t> &sig, const EVP_PKEY *key) {
  bool ok = false;
  ECDSA_SIG *ecsig = ECDSA_SIG_new();
  BIGNUM *r = BN_bin2bn(sig.data(), 32, nullptr);
  BIGNUM *s = BN_bin2bn(sig.data() + 32, 32, nullptr);
  unsigned char *der = nullptr;
  int der_len = 0;
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  if (!ecsig || !r || !s || !ctx) goto out;
  if (ECDSA_SIG_set0(ecsig, r, s) != 1) goto out;
  r = s = nullptr;  // owned by ecsig now
  // EVP_DigestVerify expects an ECDSA signature as a DER sequence, so the raw r and s are
  // re-encoded here.
  der_len = i2d_ECDSA_SIG(ecsig, &der);
  if (der_len <= 0) goto out;
  if (EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, const_cast<EVP_PKEY *>(key)) != 1) goto out;
  ok = EVP_DigestVerify(ctx, der, static_cast<size_t>(der_len), payload.data(), payload.size()) == 1;
out:
  // Every path ends here. The free functions accept null, and r and s are non-null only while
  // ecsig has not taken them over.
  EVP_MD_CTX_free(ctx);
  OPENSSL_free(der);
  BN_free(r);
  BN_free(s);
  ECDSA_SIG_free(ecsig);
  return ok;
}

bool DecodeDocument(const std::vector<uint8_t> &payload, Authorization *a) {
  std::string expires;
  bool ok = json::DecodeObject(
      std::string_view(reinterpret_cast<const char *>(payload.data()), payload.size()),
      {{"version", &a->Version},
       {"sessionId", &a->SessionID},
       {"clientPublicKey", &a->ClientPublicKey},
       {"endpoint", &a->Endpoint},
       {"serverPublicKey", &a->ServerPublicKey},
       {"address", &a->Address},
       {"allowedIps", &a->AllowedIPs},
       {"mtu", &a->MTU},
       {"persistentKeepalive", &a->PersistentKeepalive},
       {"expiresAt", &expires},
       {"networkRevision", &a->NetworkRevision}},
      json::Missing::Refused);
  // The expiry is read as a string because it needs its own parser. A failure can leave *a partly
  // filled, so the caller must discard it.
  return ok && ParseRFC3339(expires, &a->ExpiresAt);
}

bool IsHex64(std::string_view s) {
  std::vector<uint8_t> bytes;
  return s.size() == 64 && DecodeHex(s, &bytes);
}

bool ValidEndpoint(std::string_view text) {
  std::string_view host, port_text;
  uint16_t port;
  if (!SplitHostPort(text, &host, &port_text) || !ParsePort(port_text, &port)) return false;
  // SplitHostPort lets an empty host through, as in ":80", so it is refused here. The explicit
  // length 8 covers the whole character set.
  return !host.empty() && host.find_first_of(std::string_view(" /\\%@\r\n\t", 8)) == std::string_view::npos;
}

// A decimal octet: 1 to 3 digits, no leading zero, at most 255.
bool Octet(std::string_view s, uint8_t *out) {
  // "0" passes while "00" and "07" do not. The three-digit cap also keeps v at 999 or below.
  if (s.empty() || s.size() > 3 || (s.size() > 1 && s[0] == '0')) return false;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 255) return false;
  *out = static_cast<uint8_t>(v);
  return true;
}

}  // namespace

PublicKey verificationKeyFromText(std::string_view base64_spki) {
  std::vector<uint8_t> der;
  if (base64_spki.empty() || !DecodeBase64(base64_spki, &der) || der.empty()) return nullptr;
  const unsigned char *p = der.data();
  PublicKey key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  // d2i_PUBKEY moves p past what it consumed, so p short of the end means extra bytes follow the
  // key.
  if (!key || p != der.data() + der.size() || !OnP256(key.get())) return nullptr;
  return key;
}

PublicKey productionPublicKey() { return verificationKeyFromText(VANTRO_NETWORK_AUTH_PUBLIC_KEY); }

Status decodeKey(std::string_view text, std::array<uint8_t, 32> *out) {
  std::vector<uint8_t> bytes;
  if (!DecodeBase64(text, &bytes) || bytes.size() != 32) return Refused();
  if (EncodeBase64(bytes.data(), bytes.size()) != text) return Refused();
  uint8_t any = 0;
  for (uint8_t b : bytes) any |= b;
  // OR-ing all bytes leaves zero only when every byte is zero.
  if (!any) return Refused();
  std::memcpy(out->data(), bytes.data(), 32);
  return Status::Ok();
}

Status privateAddress(std::string_view text, std::array<uint8_t, 4> *out) {
  size_t slash = text.find('/');
  // Comparing everything from the first slash also refuses a longer tail such as "/32/32".
  if (slash == std::string_view::npos || text.substr(slash) != "/32") return Refused();
  std::string_view addr = text.substr(0, slash);
  std::array<uint8_t, 4> a{};
  for (int i = 0; i < 4; ++i) {
    size_t dot = addr.find('.');
    // The last part takes all that remains, so in "10.0.0.1.5/32" it is "1.5" and Octet refuses
    // the dot.
    std::string_view part = i < 3 ? addr.substr(0, dot) : addr;
    if ((i < 3 && dot == std::string_view::npos) || !Octet(part, &a[i])) return Refused();
    if (i < 3) addr.remove_prefix(dot + 1);
  }
  // The mask keeps the top four bits: 172.16 to 172.31 give 16, while 172.32 gives 32 and is
  // refused.
  bool priv = a[0] == 10 || (a[0] == 172 && (a[1] & 0xf0) == 16) || (a[0] == 192 && a[1] == 168);
  if (!priv) return Refused();
  *out = a;
  return Status::Ok();
}

bool validSessionID(std::string_view text) {
  if (text.size() != 36) return false;
  std::string hex;
  for (size_t i = 0; i < text.size(); ++i) {
    bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
    // Refuses both a missing dash and a dash in any other position, which leaves exactly 32
    // characters for hex.
    if (dash_place != (text[i] == '-')) return false;
    if (!dash_place) hex.push_back(text[i]);
  }
  std::vector<uint8_t> bytes;
  if (!DecodeHex(hex, &bytes) || bytes.size() != 16) return false;
  uint8_t any = 0;
  for (uint8_t b : bytes) any |= b;
  return any != 0;
}

Status validate(std::string_view payload_text, std::string_view signature_text, const EVP_PKEY *key,
                std::string_view expected_client_key, Timestamp now, Authorization *out) {
  if (payload_text.size() > kMaxPayloadText || signature_text.size() > kMaxSignatureText) return Refused();
  std::vector<uint8_t> payload, sig;
  if (!DecodeBase64URL(payload_text, &payload) || !DecodeBase64URL(signature_text, &sig)) return Refused();
  // The byte limit is separate from the text limit: 32768 characters could decode to 24576 bytes.
  // OnP256 also turns away a null key before VerifySignature uses it.
  if (payload.size() > kMaxPayloadBytes || sig.size() != kSignatureBytes || !OnP256(key)) return Refused();
  if (!VerifySignature(payload, sig, key)) return Refused();

  Authorization a;
  if (!DecodeDocument(payload, &a)) return Refused();

  std::array<uint8_t, 32> k{};
  std::array<uint8_t, 4> client{}, console{};
  if (a.Version != 2) return Refused();
  if (!validSessionID(a.SessionID)) return Refused();
  if (a.ClientPublicKey != expected_client_key) return Refused();
  if (!IsHex64(a.NetworkRevision)) return Refused();
  if (!decodeKey(a.ClientPublicKey, &k) || !decodeKey(a.ServerPublicKey, &k)) return Refused();
  if (!privateAddress(a.Address, &client)) return Refused();
  if (a.AllowedIPs.size() != 1 || !privateAddress(a.AllowedIPs[0], &console) || console == client) return Refused();
  if (!ValidEndpoint(a.Endpoint)) return Refused();
  if (a.MTU < 1280 || a.MTU > 1500) return Refused();
  if (a.PersistentKeepalive < 0 || a.PersistentKeepalive > 65535) return Refused();
  // An expiry equal to now is already refused, while one exactly kMaxLifetimeSeconds ahead still
  // passes.
  if (!(a.ExpiresAt > now) || a.ExpiresAt > now.AddSeconds(kMaxLifetimeSeconds)) return Refused();

  if (out) *out = std::move(a);
  return Status::Ok();
}

}  // namespace transport::session
