// Network authorization: signature, encoding and every ordered check, with the build's test key.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sys/wait.h>
#include <unistd.h>

#include "auth_signer.h"
#include "session/authorization.h"

using namespace transport::session;
using vtest::Doc;

namespace {

class AuthorizationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VTEST_REQUIRE_SIGNING_KEY(key_);
    verify_ = productionPublicKey();
    ASSERT_TRUE(verify_);
  }

  // Signs the exact bytes and answers what validate says about them.
  transport::Status Check(const std::string &payload, Authorization *out = nullptr) {
    Authorization a;
    return validate(vtest::Base64URL(payload), vtest::Base64URL(vtest::SignRaw(key_.get(), payload)),
                    verify_.get(), vtest::KeyText(1), vtest::DocNow(), out ? out : &a);
  }

  vtest::Pkey key_;
  PublicKey verify_;
};

}  // namespace

TEST_F(AuthorizationTest, ValidDocumentDecodes) {
  Authorization a;
  ASSERT_TRUE(Check(Doc::Valid().Text(), &a).ok());
  EXPECT_EQ(a.Version, 2);
  EXPECT_EQ(a.SessionID, "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b");
  EXPECT_EQ(a.Endpoint, "gw.example.test:51820");
  ASSERT_EQ(a.AllowedIPs.size(), 1u);
  EXPECT_EQ(a.AllowedIPs[0], "10.64.0.1/32");
  EXPECT_EQ(a.MTU, 1420);
  EXPECT_EQ(a.PersistentKeepalive, 25);
  EXPECT_EQ(a.ExpiresAt, vtest::DocNow().AddSeconds(86400));
}

TEST_F(AuthorizationTest, MemberRules) {
  struct Case {
    const char *member;
    std::string raw;  // empty: drop the member
    bool ok;
  };
  const std::string q = "\"";
  const Case cases[] = {
      {"version", "1", false},
      {"version", "3", false},
      {"version", "\"2\"", false},
      {"version", "2.0", false},
      {"version", "", false},
      {"extra", "1", false},
      {"sessionId", "\"00000000-0000-0000-0000-000000000000\"", false},
      {"sessionId", "\"6F1C2A3B-4D5E-4F60-8A7B-9C0D1E2F3A4B\"", true},
      {"sessionId", "\"6f1c2a3b4-d5e-4f60-8a7b-9c0d1e2f3a4b\"", false},
      {"sessionId", "\"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4\"", false},
      {"sessionId", "\"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4g\"", false},
      {"clientPublicKey", q + vtest::KeyText(2) + q, false},  // valid, but not ours
      {"networkRevision", q + std::string(63, 'a') + q, false},
      {"networkRevision", q + std::string(64, 'F') + q, true},
      {"networkRevision", q + std::string(63, 'a') + "g" + q, false},
      {"serverPublicKey", q + "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=" + q, false},
      {"serverPublicKey", q + vtest::KeyText(101).substr(0, 42) + "B=" + q, false},  // trailing bits set
      {"serverPublicKey", q + vtest::KeyText(101).substr(0, 43) + q, false},
      {"serverPublicKey", "\"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA\"", false},  // no padding
      {"address", "\"10.64.0.1/32\"", false},  // the console's own address
      {"address", "\"10.64.0.2/24\"", false},
      {"address", "\"100.64.0.2/32\"", false},
      {"address", "\"172.32.0.2/32\"", false},
      {"address", "\"172.31.255.254/32\"", true},
      {"address", "\"192.168.1.2/32\"", true},
      {"address", "\"010.64.0.2/32\"", false},
      {"address", "\"10.64.0.2/032\"", false},
      {"address", "\"10.64.0.256/32\"", false},
      {"address", "\"10.64.0/32\"", false},
      {"allowedIps", "[]", false},
      {"allowedIps", "[\"10.64.0.1/32\",\"10.64.0.3/32\"]", false},
      {"allowedIps", "[\"8.8.8.8/32\"]", false},
      {"allowedIps", "\"10.64.0.1/32\"", false},
      {"allowedIps", "[1]", false},
      {"endpoint", "\"203.0.113.5:51820\"", true},
      {"endpoint", "\"[2001:db8::1]:51820\"", true},
      {"endpoint", "\"gw.example.test:1\"", true},
      {"endpoint", "\"gw.example.test:65535\"", true},
      {"endpoint", "\"gw.example.test:0\"", false},
      {"endpoint", "\"gw.example.test:65536\"", false},
      {"endpoint", "\"gw.example.test:+80\"", false},
      {"endpoint", "\"gw.example.test\"", false},
      {"endpoint", "\":51820\"", false},
      {"endpoint", "\"2001:db8::1:51820\"", false},
      {"endpoint", "\"gw example:51820\"", false},
      {"endpoint", "\"gw/x:51820\"", false},
      {"endpoint", "\"gw\\\\x:51820\"", false},
      {"endpoint", "\"gw%x:51820\"", false},
      {"endpoint", "\"u@gw:51820\"", false},
      {"endpoint", "\"gw\\r:51820\"", false},
      {"endpoint", "\"gw\\n:51820\"", false},
      {"endpoint", "\"gw\\t:51820\"", false},
      {"mtu", "1279", false},
      {"mtu", "1280", true},
      {"mtu", "1500", true},
      {"mtu", "1501", false},
      {"mtu", "1e3", false},
      {"mtu", "99999999999999999999", false},
      {"persistentKeepalive", "0", true},
      {"persistentKeepalive", "65535", true},
      {"persistentKeepalive", "65536", false},
      {"persistentKeepalive", "-1", false},
      {"expiresAt", "\"2027-01-07T12:00:00Z\"", true},  // exactly 7 days after now
      {"expiresAt", "\"2027-01-07T12:00:00.000000001Z\"", false},
      {"expiresAt", "\"2027-01-07T12:00:01Z\"", false},
      {"expiresAt", "\"2027-01-07T13:00:00+01:00\"", true},
      {"expiresAt", "\"2026-12-31T12:00:00Z\"", false},  // now is not later than now
      {"expiresAt", "\"2026-12-31T11:59:59Z\"", false},
      {"expiresAt", "\"2026-12-31T12:00:00.5Z\"", true},
      {"expiresAt", "\"2027-01-01t12:00:00Z\"", false},
      {"expiresAt", "\"2027-01-01 12:00:00Z\"", false},
      {"expiresAt", "1798804800", false},
      {"expiresAt", "", false},
  };
  for (const Case &tc : cases) {
    SCOPED_TRACE(std::string(tc.member) + " = " + tc.raw);
    Doc d = Doc::Valid();
    if (tc.raw.empty()) {
      d.Drop(tc.member);
    } else {
      d.Set(tc.member, tc.raw);
    }
    EXPECT_EQ(Check(d.Text()).ok(), tc.ok);
  }
}

TEST_F(AuthorizationTest, DocumentShape) {
  struct Case {
    const char *name;
    std::string text;
    bool ok;
  };
  std::string valid = Doc::Valid().Text();
  std::string dup = valid.substr(0, valid.size() - 1) + ",\"mtu\":1420}";
  const Case cases[] = {
      {"white space around", " \n" + valid + " \t\r\n", true},
      {"two objects", valid + valid, false},
      {"garbage after", valid + "x", false},
      {"duplicate member", dup, false},
      {"not an object", "[" + valid + "]", false},
      {"member names are exact", [&] { Doc d = Doc::Valid(); d.Drop("mtu").Set("MTU", "1420"); return d.Text(); }(), false},
  };
  for (const Case &tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(Check(tc.text).ok(), tc.ok);
  }
}

// Every member is required: a signed document without any one of them is refused.
TEST_F(AuthorizationTest, EveryMemberIsRequired) {
  for (const char *member : {"version", "sessionId", "clientPublicKey", "endpoint", "serverPublicKey", "address",
                             "allowedIps", "mtu", "persistentKeepalive", "expiresAt", "networkRevision"}) {
    SCOPED_TRACE(member);
    Doc d = Doc::Valid();
    d.Drop(member);
    EXPECT_FALSE(Check(d.Text()).ok());
  }
  EXPECT_TRUE(Check(Doc::Valid().Text()).ok());
}

TEST_F(AuthorizationTest, EncodingAndSignature) {
  // A document whose base64url text needs padding and holds '-' or '_' (from the '>' and '?').
  Doc d = Doc::Valid();
  d.Set("endpoint", "\"gw>?>.example.test:51820\"");
  std::string payload = d.Text();
  if (payload.size() % 3 == 0) payload += " ";
  ASSERT_NE(vtest::Base64URL(payload).find_first_of("-_"), std::string::npos);
  std::vector<uint8_t> sig = vtest::SignRaw(key_.get(), payload);
  std::string p64 = vtest::Base64URL(payload);
  std::string s64 = vtest::Base64URL(sig);
  auto check = [&](const std::string &p, const std::string &s, const EVP_PKEY *k = nullptr) {
    Authorization a;
    return validate(p, s, k ? k : verify_.get(), vtest::KeyText(1), vtest::DocNow(), &a);
  };
  ASSERT_TRUE(check(p64, s64).ok());

  std::string padded = transport::session::EncodeBase64(reinterpret_cast<const uint8_t *>(payload.data()), payload.size());
  std::string url_padded = padded;
  for (char &c : url_padded) c = c == '+' ? '-' : c == '/' ? '_' : c;
  std::string standard = padded;
  while (standard.back() == '=') standard.pop_back();
  EXPECT_FALSE(check(url_padded, s64).ok()) << "padded";
  EXPECT_FALSE(check(standard, s64).ok()) << "standard alphabet";
  EXPECT_FALSE(check(p64 + "\n", s64).ok()) << "line break";

  std::vector<uint8_t> short_sig(sig.begin(), sig.end() - 1), long_sig = sig;
  long_sig.push_back(0);
  EXPECT_FALSE(check(p64, vtest::Base64URL(short_sig)).ok()) << "63 bytes";
  EXPECT_FALSE(check(p64, vtest::Base64URL(long_sig)).ok()) << "65 bytes";
  EXPECT_FALSE(check(p64, vtest::Base64URL(vtest::SignRaw(key_.get(), p64))).ok()) << "signed the text";
  EXPECT_FALSE(check(p64, std::string(257, 'A')).ok()) << "signature text too long";
  std::vector<uint8_t> zero_r = sig;
  std::fill(zero_r.begin(), zero_r.begin() + 32, 0);
  EXPECT_FALSE(check(p64, vtest::Base64URL(zero_r)).ok()) << "r = 0";

  for (size_t bit : {0u, 7u, 300u, 511u}) {
    std::vector<uint8_t> flipped = sig;
    flipped[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    EXPECT_FALSE(check(p64, vtest::Base64URL(flipped)).ok()) << "signature bit " << bit;
  }
  std::string tampered = payload;
  tampered[tampered.find("1420")] ^= 0x01;  // "1420" -> "0420": still JSON, no longer signed
  EXPECT_FALSE(check(vtest::Base64URL(tampered), s64).ok()) << "payload bit";

  EXPECT_FALSE(validate(p64, s64, nullptr, vtest::KeyText(1), vtest::DocNow(), nullptr).ok()) << "no key";
  auto other = vtest::NewKey("P-256");
  EXPECT_FALSE(check(p64, s64, other.get()).ok()) << "another P-256 key";
  auto p384 = vtest::NewKey("P-384");
  EXPECT_FALSE(check(p64, vtest::Base64URL(vtest::SignRaw(p384.get(), payload)), p384.get()).ok()) << "P-384";
}

TEST_F(AuthorizationTest, DecodedSizeLimit) {
  for (size_t size : {kMaxPayloadBytes, kMaxPayloadBytes + 1}) {
    SCOPED_TRACE(size);
    Doc d = Doc::Valid();
    std::string body = d.Text();
    d.tail = std::string(size - body.size(), ' ');
    ASSERT_EQ(d.Text().size(), size);
    EXPECT_EQ(Check(d.Text()).ok(), size == kMaxPayloadBytes);
  }
  EXPECT_FALSE(validate(std::string(kMaxPayloadText + 1, 'A'), "AA", verify_.get(), vtest::KeyText(1),
                        vtest::DocNow(), nullptr)
                   .ok());
}

TEST_F(AuthorizationTest, SignatureFromTheOpensslProgram) {
  char dir[] = "/tmp/vantro-auth-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string payload = Doc::Valid().Text();
  std::string in = std::string(dir) + "/payload", out = std::string(dir) + "/sig.der";
  std::ofstream(in, std::ios::binary) << payload;
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execlp("openssl", "openssl", "dgst", "-sha256", "-sign", vtest::TestKeyPath().c_str(), "-out", out.c_str(),
           in.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::ifstream f(out, std::ios::binary);
  std::vector<uint8_t> der((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  unlink(in.c_str());
  unlink(out.c_str());
  rmdir(dir);
  std::vector<uint8_t> raw = vtest::RawFromDer(der);
  Authorization a;
  EXPECT_TRUE(validate(vtest::Base64URL(payload), vtest::Base64URL(raw), verify_.get(), vtest::KeyText(1),
                       vtest::DocNow(), &a)
                  .ok());
  raw[40] ^= 0x10;
  EXPECT_FALSE(validate(vtest::Base64URL(payload), vtest::Base64URL(raw), verify_.get(), vtest::KeyText(1),
                        vtest::DocNow(), &a)
                   .ok());
}

TEST(AuthorizationKey, BuiltInKeyRules) {
  EXPECT_EQ(verificationKeyFromText(""), nullptr);
  EXPECT_EQ(verificationKeyFromText("not base64!"), nullptr);
  if (vtest::TestKeyPath().empty()) GTEST_SKIP() << "this build verifies with a key of its own";
  std::string pub = vtest::TestKeyPath();
  std::ifstream f(pub.substr(0, pub.size() - 4) + ".pub");
  std::string text;
  ASSERT_TRUE(f >> text);
  EXPECT_EQ(text.size(), 124u);
  EXPECT_NE(verificationKeyFromText(text), nullptr);
  EXPECT_EQ(verificationKeyFromText(text + "AAAA"), nullptr);  // bytes after the key
  // A P-384 key is refused as verification key.
  auto p384 = vtest::NewKey("P-384");
  unsigned char *der = nullptr;
  int len = i2d_PUBKEY(p384.get(), &der);
  ASSERT_GT(len, 0);
  EXPECT_EQ(verificationKeyFromText(transport::session::EncodeBase64(der, static_cast<size_t>(len))), nullptr);
  OPENSSL_free(der);
}
