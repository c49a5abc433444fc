// The launch specification: the whole texts per console family and mode, the lower resolutions
// offered with adaptive streaming, the size limits, and the sealing for BIG.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "base64.h"
#include "launchspec.h"

namespace {

const uint8_t kHandshakeKey[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

vexlin_launch_spec_t spec(VexlinTarget target, uint32_t width, uint32_t height, uint32_t fps, VexlinCodec codec,
                          bool adaptive) {
  return {target, 1454, 12, kHandshakeKey, width, height, fps, codec, 15000, adaptive};
}

std::string format(const vexlin_launch_spec_t &s, size_t buf_size = VEXLIN_LAUNCHSPEC_JSON_SIZE) {
  std::vector<char> buf(buf_size);
  int n = vexlin_launchspec_format(buf.data(), buf.size(), &s);
  if (n < 0) return "<failed>";
  EXPECT_EQ(static_cast<size_t>(n), strlen(buf.data()));
  return std::string(buf.data(), static_cast<size_t>(n));
}

// The text with its variable parts filled in by hand.
std::string expected(const std::string &first, const std::string &more, const std::string &adaptive_mode,
                     const std::string &codec_and_range) {
  return R"({"sessionId":"sessionId4321","streamResolutions":[{"resolution":)" + first + more +
         R"(],"network":{"bwKbpsSent":15000,"bwLoss":0.001000,"mtu":1454,"rtt":12,"ports":[53,2053]},)"
         R"("slotId":1,"appSpecification":{"minFps":30,"minBandwidth":0,"extTitleId":"gen3","version":1,)"
         R"("timeLimit":1,"startTimeout":100,"afkTimeout":100,"afkTimeoutDisconnect":100},)"
         R"("konan":{"gen3AccessToken":"accessToken","gen3RefreshToken":"refreshToken"},)"
         R"("requestGameSpecification":{"model":"smart_tv","platform":"android","audioChannels":"5.1",)"
         R"("language":"sp","acceptButton":"X","connectedControllers":["xinput","pad3","pad4"],)"
         R"("yuvCoefficient":"bt601","videoEncoderProfile":"hw4.1","audioEncoderProfile":"audio1")" +
         adaptive_mode +
         R"(},"userProfile":{"onlineId":"consoleNetId","npId":"npId","region":"US","languagesUsed":["en","jp"]},)" +
         codec_and_range + R"("handshakeKey":"AAECAwQFBgcICQoLDA0ODw=="})";
}

const std::string kAdaptiveMode = R"(,"adaptiveStreamMode": "resize")";

std::string entry(uint32_t w, uint32_t h, uint32_t fps, uint32_t score) {
  return ",{\"resolution\":{\"width\":" + std::to_string(w) + ",\"height\":" + std::to_string(h) +
         "},\"maxFps\":" + std::to_string(fps) + ",\"score\":" + std::to_string(score) + "}";
}

}  // namespace

TEST(LaunchSpec, WholeTextsPerFamilyAndMode) {
  const std::string p1080 = R"({"width":1920,"height":1080},"maxFps":60,"score":10})";
  struct Case {
    const char *name;
    vexlin_launch_spec_t spec;
    std::string text;
  } cases[] = {
      // The Gen4 family has none of the optional texts, adaptive or not.
      {"Gen4", spec(VEXLIN_TARGET_GEN4_10, 1920, 1080, 60, VEXLIN_CODEC_H264, false), expected(p1080, "", "", "")},
      {"Gen4 adaptive", spec(VEXLIN_TARGET_GEN4_9, 1920, 1080, 60, VEXLIN_CODEC_H265, true), expected(p1080, "", "", "")},
      {"Gen5 H.264", spec(VEXLIN_TARGET_GEN5_1, 1920, 1080, 60, VEXLIN_CODEC_H264, false),
       expected(p1080, "", kAdaptiveMode, R"("videoCodec":"avc","dynamicRange":"SDR",)")},
      {"Gen5 H.265", spec(VEXLIN_TARGET_GEN5_UNKNOWN, 1920, 1080, 60, VEXLIN_CODEC_H265, false),
       expected(p1080, "", kAdaptiveMode, R"("videoCodec":"hevc","dynamicRange":"SDR",)")},
      {"Gen5 H.265 HDR adaptive", spec(VEXLIN_TARGET_GEN5_1, 1920, 1080, 60, VEXLIN_CODEC_H265_HDR, true),
       expected(p1080, entry(1280, 720, 30, 9) + entry(960, 540, 30, 8), kAdaptiveMode,
                R"("videoCodec":"hevc","dynamicRange":"HDR",)")},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format(c.spec), c.text);
  }
}

// Two whole texts written out as one literal each, so a change in any fixed word shows here even
// where the pieced-together texts above would follow it.
TEST(LaunchSpec, KnownAnswersAsWholeLiterals) {
  EXPECT_EQ(format(spec(VEXLIN_TARGET_GEN4_10, 1280, 720, 30, VEXLIN_CODEC_H264, false)),
            R"({"sessionId":"sessionId4321","streamResolutions":[{"resolution":{"width":1280,"height":720},"maxFps":30,"score":10}],"network":{"bwKbpsSent":15000,"bwLoss":0.001000,"mtu":1454,"rtt":12,"ports":[53,2053]},"slotId":1,"appSpecification":{"minFps":30,"minBandwidth":0,"extTitleId":"gen3","version":1,"timeLimit":1,"startTimeout":100,"afkTimeout":100,"afkTimeoutDisconnect":100},"konan":{"gen3AccessToken":"accessToken","gen3RefreshToken":"refreshToken"},"requestGameSpecification":{"model":"smart_tv","platform":"android","audioChannels":"5.1","language":"sp","acceptButton":"X","connectedControllers":["xinput","pad3","pad4"],"yuvCoefficient":"bt601","videoEncoderProfile":"hw4.1","audioEncoderProfile":"audio1"},"userProfile":{"onlineId":"consoleNetId","npId":"npId","region":"US","languagesUsed":["en","jp"]},"handshakeKey":"AAECAwQFBgcICQoLDA0ODw=="})");
  EXPECT_EQ(format(spec(VEXLIN_TARGET_GEN5_1, 1920, 1080, 60, VEXLIN_CODEC_H265_HDR, true)),
            R"({"sessionId":"sessionId4321","streamResolutions":[{"resolution":{"width":1920,"height":1080},"maxFps":60,"score":10},{"resolution":{"width":1280,"height":720},"maxFps":30,"score":9},{"resolution":{"width":960,"height":540},"maxFps":30,"score":8}],"network":{"bwKbpsSent":15000,"bwLoss":0.001000,"mtu":1454,"rtt":12,"ports":[53,2053]},"slotId":1,"appSpecification":{"minFps":30,"minBandwidth":0,"extTitleId":"gen3","version":1,"timeLimit":1,"startTimeout":100,"afkTimeout":100,"afkTimeoutDisconnect":100},"konan":{"gen3AccessToken":"accessToken","gen3RefreshToken":"refreshToken"},"requestGameSpecification":{"model":"smart_tv","platform":"android","audioChannels":"5.1","language":"sp","acceptButton":"X","connectedControllers":["xinput","pad3","pad4"],"yuvCoefficient":"bt601","videoEncoderProfile":"hw4.1","audioEncoderProfile":"audio1","adaptiveStreamMode": "resize"},"userProfile":{"onlineId":"consoleNetId","npId":"npId","region":"US","languagesUsed":["en","jp"]},"videoCodec":"hevc","dynamicRange":"HDR","handshakeKey":"AAECAwQFBgcICQoLDA0ODw=="})");
}

TEST(LaunchSpec, LowerResolutionsOfferedWithAdaptiveStreaming) {
  struct Case {
    uint32_t width, height, fps;
    std::string more;
  } cases[] = {
      {1920, 1080, 60, entry(1280, 720, 30, 9) + entry(960, 540, 30, 8)},
      {1920, 1080, 30, entry(1280, 720, 30, 9) + entry(960, 540, 30, 8)},
      {1280, 720, 30, entry(960, 540, 30, 9)},  // same height at 30 fps: the 720 entry is left out
      {1280, 720, 60, entry(1280, 720, 30, 9) + entry(960, 540, 30, 8)},
      {1279, 720, 60, entry(960, 540, 30, 9)},   // narrower than 1280
      {960, 540, 60, entry(960, 540, 30, 9)},
      {960, 540, 30, ""},
      {959, 540, 60, ""},
      {1920, 1080, 29, ""},
      {1280, 720, 1, ""},
      {640, 360, 60, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + "@" + std::to_string(c.fps));
    std::string first = "{\"width\":" + std::to_string(c.width) + ",\"height\":" + std::to_string(c.height) +
                        "},\"maxFps\":" + std::to_string(c.fps) + ",\"score\":10}";
    EXPECT_EQ(format(spec(VEXLIN_TARGET_GEN5_1, c.width, c.height, c.fps, VEXLIN_CODEC_H264, true)),
              expected(first, c.more, kAdaptiveMode, R"("videoCodec":"avc","dynamicRange":"SDR",)"));
  }
}

TEST(LaunchSpec, TextThatDoesNotFitFails) {
  vexlin_launch_spec_t s = spec(VEXLIN_TARGET_GEN5_1, 1920, 1080, 60, VEXLIN_CODEC_H265_HDR, true);
  size_t len = format(s).size();
  EXPECT_LT(len, static_cast<size_t>(VEXLIN_LAUNCHSPEC_JSON_SIZE));
  EXPECT_EQ(format(s, len + 1).size(), len);
  EXPECT_EQ(format(s, len), "<failed>");  // no room for the terminating zero
  s.handshake_key = nullptr;
  EXPECT_EQ(format(s), "<failed>");
}

TEST(LaunchSpec, SealedWithTheControlKeyStreamOfCounterZero) {
  uint8_t nonce[16], morning[16];
  for (int i = 0; i < 16; i++) {
    nonce[i] = static_cast<uint8_t>(3 * i + 1);
    morning[i] = static_cast<uint8_t>(0xc0 ^ i);
  }
  vexlin_rpcrypt_t rpcrypt{};
  vexlin_rpcrypt_init_auth(&rpcrypt, VEXLIN_TARGET_GEN5_1, nonce, morning);
  std::string json = format(spec(VEXLIN_TARGET_GEN5_1, 1920, 1080, 60, VEXLIN_CODEC_H265, true));

  char b64[VEXLIN_LAUNCHSPEC_BASE64_SIZE];
  ASSERT_EQ(vexlin_launchspec_seal(&rpcrypt, json.c_str(), json.size(), b64, sizeof b64), VEXLIN_ERR_SUCCESS);
  std::vector<uint8_t> sealed(json.size() + 16);
  size_t sealed_size = sealed.size();
  ASSERT_EQ(vexlin_base64_decode(b64, strlen(b64), sealed.data(), &sealed_size), VEXLIN_ERR_SUCCESS);
  ASSERT_EQ(sealed_size, json.size() + 1);

  // The key stream straight from OpenSSL: AES-128-CFB128 over zeros with the IV of counter 0.
  uint8_t iv[16];
  ASSERT_EQ(vexlin_rpcrypt_generate_iv(&rpcrypt, iv, 0), VEXLIN_ERR_SUCCESS);
  std::vector<uint8_t> zeros(sealed_size, 0), key_stream(sealed_size);
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_128_cfb128(), nullptr, rpcrypt.bright, iv), 1);
  ASSERT_EQ(EVP_EncryptUpdate(ctx, key_stream.data(), &n, zeros.data(), static_cast<int>(zeros.size())), 1);
  EVP_CIPHER_CTX_free(ctx);
  std::string opened;
  for (size_t i = 0; i < sealed_size; i++) opened.push_back(static_cast<char>(sealed[i] ^ key_stream[i]));
  EXPECT_EQ(opened, json + std::string(1, '\0'));

  // The stream connection's 3072 bytes hold the largest text; a base64 buffer too small fails.
  EXPECT_EQ(vexlin_launchspec_seal(&rpcrypt, json.c_str(), json.size(), b64, 16), VEXLIN_ERR_BUF_TOO_SMALL);
}
