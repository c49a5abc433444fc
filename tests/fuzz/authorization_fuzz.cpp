// libFuzzer target: the network authorization check. Inputs starting with an even byte are
// payload text and signature text split at the first NUL byte. Inputs starting with an odd byte
// are a decoded document, which is signed here with the build's test key, so that the JSON
// decoding and every member check after the signature see the input.
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "session/authorization.h"
#include "session/decode.h"

using namespace transport::session;

namespace {

EVP_PKEY *SigningKey() {
  static EVP_PKEY *key = [] {
    FILE *f = std::fopen(VANTRO_TEST_SIGNING_KEY, "r");
    EVP_PKEY *k = f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
    if (f) std::fclose(f);
    return k;
  }();
  return key;
}

std::string Base64URL(const uint8_t *data, size_t len) {
  std::string s = EncodeBase64(data, len);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char &c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return s;
}

// The raw r||s signature of data, in base64url; empty without a key.
std::string Sign(std::string_view data) {
  EVP_PKEY *key = SigningKey();
  if (!key) return {};
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  std::vector<uint8_t> der(128);
  size_t len = der.size();
  bool ok = EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestSign(ctx, der.data(), &len, reinterpret_cast<const uint8_t *>(data.data()), data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) return {};
  const unsigned char *p = der.data();
  ECDSA_SIG *sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len));
  if (!sig) return {};
  uint8_t raw[64];
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), raw, 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), raw + 32, 32);
  ECDSA_SIG_free(sig);
  return Base64URL(raw, sizeof raw);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static PublicKey key = productionPublicKey();
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char *>(data) + 1, size - 1);
  Timestamp now{1798718400, 0};  // 2026-12-31T12:00:00Z
  const char *client = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";
  Authorization a;
  if (data[0] % 2 == 0) {
    size_t nul = in.find('\0');
    std::string_view payload = in.substr(0, nul);
    std::string_view signature = nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);
    validate(payload, signature, key.get(), client, now, &a);
    std::array<uint8_t, 32> k;
    decodeKey(payload, &k);
    std::array<uint8_t, 4> addr;
    privateAddress(payload, &addr);
    validSessionID(payload);
  } else {
    std::string payload = Base64URL(reinterpret_cast<const uint8_t *>(in.data()), in.size());
    validate(payload, Sign(in), key.get(), client, now, &a);
  }
  return 0;
}
