// Test helpers for network authorizations: the build's test signing key (generated at configure
// time, see linux-transport/CMakeLists.txt); the signatures, base64url text and the document
// builder are in auth_doc.h.
#pragma once
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "auth_doc.h"
#include "session/authorization.h"
#include "session/decode.h"

namespace vtest {

// The private half of the build's generated key; empty when the build verifies with a key of
// its own (then tests that sign skip).
inline std::string TestKeyPath() { return VANTRO_TEST_SIGNING_KEY; }

// The private test key, checked to match the built-in verification key. Null on any failure.
inline Pkey LoadTestSigningKey() {
  FILE *f = std::fopen(TestKeyPath().c_str(), "r");
  if (!f) return nullptr;
  Pkey key(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  auto built_in = transport::session::productionPublicKey();
  if (!key || !built_in || EVP_PKEY_eq(key.get(), built_in.get()) != 1) return nullptr;
  return key;
}

// For fixtures: skips when the build has no test key, fails when its test key is unusable.
#define VTEST_REQUIRE_SIGNING_KEY(key)                                                  \
  do {                                                                                  \
    if (vtest::TestKeyPath().empty()) GTEST_SKIP() << "this build verifies with a key of its own"; \
    key = vtest::LoadTestSigningKey();                                                  \
    ASSERT_TRUE(key) << "test signing key " << vtest::TestKeyPath() << " unusable";     \
  } while (0)

// "Now" for the documents of Doc::Valid: one day before their expiry.
inline transport::session::Timestamp DocNow() {
  transport::session::Timestamp t;
  transport::session::ParseRFC3339("2026-12-31T12:00:00Z", &t);
  return t;
}

}  // namespace vtest
