// Network authorizations as the service signs them, without a test framework: raw r||s
// ECDSA P-256 signatures over SHA-256, base64url text, and a document builder whose members
// callers can replace, drop or add. Used by the tests and by the stand-alone session service.
#pragma once
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "session/decode.h"

namespace vtest {

struct PkeyFree {
  void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

inline Pkey NewKey(const char *curve) {
  return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve));
}

// Turns a DER ECDSA signature into the 64-byte r||s form.
inline std::vector<uint8_t> RawFromDer(const std::vector<uint8_t> &der) {
  const unsigned char *p = der.data();
  ECDSA_SIG *sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  std::vector<uint8_t> raw(64);
  if (sig) {
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), raw.data(), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), raw.data() + 32, 32);
    ECDSA_SIG_free(sig);
  }
  return raw;
}

inline std::vector<uint8_t> SignRaw(EVP_PKEY *key, const std::string &data) {
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  size_t len = 0;
  std::vector<uint8_t> der;
  if (EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
      EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const uint8_t *>(data.data()), data.size()) == 1) {
    der.resize(len);
    if (EVP_DigestSign(ctx, der.data(), &len, reinterpret_cast<const uint8_t *>(data.data()), data.size()) == 1) {
      der.resize(len);
    }
  }
  EVP_MD_CTX_free(ctx);
  return RawFromDer(der);
}

inline std::string Base64URL(const uint8_t *data, size_t len) {
  std::string s = transport::session::EncodeBase64(data, len);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char &c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return s;
}
inline std::string Base64URL(const std::string &s) {
  return Base64URL(reinterpret_cast<const uint8_t *>(s.data()), s.size());
}
inline std::string Base64URL(const std::vector<uint8_t> &v) { return Base64URL(v.data(), v.size()); }

inline std::string KeyText(uint8_t first) {
  uint8_t b[32];
  for (int i = 0; i < 32; ++i) b[i] = static_cast<uint8_t>(first + i);
  return transport::session::EncodeBase64(b, 32);
}

// A valid authorization document at the given time; members hold their raw JSON text.
struct Doc {
  std::vector<std::pair<std::string, std::string>> members;
  std::string tail;  // after the object

  static Doc Valid() {
    Doc d;
    d.members = {
        {"version", "2"},
        {"sessionId", "\"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b\""},
        {"clientPublicKey", "\"" + KeyText(1) + "\""},
        {"endpoint", "\"gw.example.test:51820\""},
        {"serverPublicKey", "\"" + KeyText(101) + "\""},
        {"address", "\"10.64.0.2/32\""},
        {"allowedIps", "[\"10.64.0.1/32\"]"},
        {"mtu", "1420"},
        {"persistentKeepalive", "25"},
        {"expiresAt", "\"2027-01-01T12:00:00Z\""},
        {"networkRevision", "\"" + std::string(64, 'a') + "\""},
    };
    return d;
  }
  Doc &Set(const std::string &name, const std::string &raw) {
    for (auto &m : members) {
      if (m.first == name) {
        m.second = raw;
        return *this;
      }
    }
    members.emplace_back(name, raw);
    return *this;
  }
  Doc &Drop(const std::string &name) {
    std::erase_if(members, [&](const auto &m) { return m.first == name; });
    return *this;
  }
  std::string Text() const {
    std::string s = "{";
    for (size_t i = 0; i < members.size(); ++i) {
      if (i) s += ",";
      s += "\"" + members[i].first + "\":" + members[i].second;
    }
    return s + "}" + tail;
  }
};

}  // namespace vtest
