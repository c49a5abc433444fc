// Bounded random input for the decoders that read outside text: mutated authorization documents
// (signed, so that every check after the signature runs), mutated JSON and times, and raw
// random bytes. Nothing may crash or trip the sanitizers; a fixed seed keeps runs repeatable.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "auth_signer.h"
#include "session/authorization.h"
#include "session/decode.h"
#include "session/json.h"

using namespace transport::session;

namespace {

// Pieces that the mutator splices in: JSON punctuation, escapes, long numbers, odd bytes.
const char *const kTokens[] = {"{", "}", "[", "]", ",", ":", "\"", "\\", "\\u", "\\ud800", "\\udc00",
                               "null", "true", "-", "0", "1e999", "99999999999999999999", ".", "e",
                               " ", "\n", "\xff", "\xc3", "\xed\xa0\x80", "\"version\":2,", "=", "/32",
                               "T", "Z", "+25:00", ".0000000001", "[[[[[[[[", "]]]]]]]]"};

std::string Mutate(std::mt19937 &rng, std::string s) {
  int edits = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < edits; ++i) {
    size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 5) {
      case 0:
        if (!s.empty() && at < s.size()) s[at] = static_cast<char>(s[at] ^ (1u << (rng() % 8)));
        break;
      case 1:
        if (!s.empty() && at < s.size()) s.erase(at, 1 + rng() % 8);
        break;
      case 2:
        s.insert(at, kTokens[rng() % std::size(kTokens)]);
        break;
      case 3:
        s.insert(at, 1, static_cast<char>(rng()));
        break;
      default:
        if (!s.empty()) {  // duplicate a slice of the text somewhere else
          size_t from = rng() % s.size();
          s.insert(at, s.substr(from, 1 + rng() % 16));
        }
    }
  }
  return s;
}

std::string RandomBytes(std::mt19937 &rng, size_t max) {
  std::string s(rng() % (max + 1), '\0');
  for (char &c : s) c = static_cast<char>(rng());
  return s;
}

}  // namespace

TEST(DecodeRandom, SignedAuthorizationDocuments) {
  vtest::Pkey key;
  VTEST_REQUIRE_SIGNING_KEY(key);
  PublicKey verify = productionPublicKey();
  ASSERT_TRUE(verify);
  std::mt19937 rng(20261231);
  const std::string valid = vtest::Doc::Valid().Text();
  int accepted = 0;
  for (int i = 0; i < 1500; ++i) {
    std::string payload = Mutate(rng, valid);
    Authorization a;
    if (validate(vtest::Base64URL(payload), vtest::Base64URL(vtest::SignRaw(key.get(), payload)), verify.get(),
                 vtest::KeyText(1), vtest::DocNow(), &a)
            .ok()) {
      ++accepted;
      EXPECT_EQ(a.Version, 2);
      EXPECT_EQ(a.AllowedIPs.size(), 1u);
      EXPECT_GE(a.MTU, 1280);
      EXPECT_LE(a.MTU, 1500);
    }
  }
  EXPECT_LT(accepted, 1500);  // the mutator really changes documents
}

TEST(DecodeRandom, UnsignedTextAndJson) {
  PublicKey verify = productionPublicKey();
  std::mt19937 rng(777);
  const std::string valid = vtest::Doc::Valid().Text();
  for (int i = 0; i < 20000; ++i) {
    std::string text = i % 2 ? Mutate(rng, valid) : RandomBytes(rng, 96);
    json::Value v;
    json::Parse(text, &v);
    std::string s;
    int64_t n;
    std::vector<std::string> list;
    json::DecodeObject(text, {{"sessionId", &s}, {"mtu", &n}, {"allowedIps", &list}});
    Timestamp t;
    ParseRFC3339(Mutate(rng, "2026-12-31T12:00:00.5+01:00"), &t);
    std::vector<uint8_t> bytes;
    DecodeBase64URL(text, &bytes);
    DecodeBase64(text, &bytes);
    std::string_view host, port;
    SplitHostPort(text, &host, &port);
    std::string sig = RandomBytes(rng, 100);
    EXPECT_FALSE(validate(text, sig, verify.get(), vtest::KeyText(1), vtest::DocNow(), nullptr).ok());
    EXPECT_FALSE(validate(vtest::Base64URL(text), vtest::Base64URL(sig), verify.get(), vtest::KeyText(1),
                          vtest::DocNow(), nullptr)
                     .ok());
  }
}
