// Formats the launch specification and seals it for BIG. Runs on the session thread (the stream
// connection's BIG).
#include "launchspec.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>

#include "base64.h"

namespace {

// The conversions must match the snprintf call in vexlin_launchspec_format in number and order.
// The optional pieces bring their own commas: the extra resolutions and the adaptive mode start
// with one because they follow a value, while codec and dynamic range end with one because
// handshakeKey follows. With empty pieces the text is therefore still valid JSON.
const char kLaunchSpecFmt[] =
    "{\"sessionId\":\"sessionId4321\",\"streamResolutions\":[{\"resolution\":{\"width\":%u,\"height\":%u},"
    "\"maxFps\":%u,\"score\":10}%s],\"network\":{\"bwKbpsSent\":%u,\"bwLoss\":0.001000,\"mtu\":%u,\"rtt\":%u,"
    "\"ports\":[53,2053]},\"slotId\":1,\"appSpecification\":{\"minFps\":30,\"minBandwidth\":0,"
    "\"extTitleId\":\"gen3\",\"version\":1,\"timeLimit\":1,\"startTimeout\":100,\"afkTimeout\":100,"
    "\"afkTimeoutDisconnect\":100},\"konan\":{\"gen3AccessToken\":\"accessToken\",\"gen3RefreshToken\":"
    "\"refreshToken\"},\"requestGameSpecification\":{\"model\":\"smart_tv\",\"platform\":\"android\","
    "\"audioChannels\":\"5.1\",\"language\":\"sp\",\"acceptButton\":\"X\",\"connectedControllers\":"
    "[\"xinput\",\"pad3\",\"pad4\"],\"yuvCoefficient\":\"bt601\",\"videoEncoderProfile\":\"hw4.1\","
    "\"audioEncoderProfile\":\"audio1\"%s},\"userProfile\":{\"onlineId\":\"consoleNetId\",\"npId\":\"npId\","
    "\"region\":\"US\",\"languagesUsed\":[\"en\",\"jp\"]},%s%s\"handshakeKey\":\"%s\"}";

const char kProfileFmt[] = ",{\"resolution\":{\"width\":%u,\"height\":%u},\"maxFps\":%u,\"score\":%u}";
const char kAdaptiveMode[] = ",\"adaptiveStreamMode\": \"resize\"";

// The lower resolutions offered with adaptive streaming, tried in this order.
struct Profile {
  uint32_t height;
  uint32_t max_fps;
};
// The order decides the score, since earlier entries that are offered get the higher one.
const Profile kProfiles[] = {{720, 30}, {540, 30}};
// One entry takes about 65 characters, so the two profiles fit with ample room; longer tables need
// this checked again.
constexpr size_t kProfilesTextSize = 640;

// The additional entries of streamResolutions; false when they do not fit.
bool format_profiles(const vexlin_launch_spec_t *spec, char *out, size_t out_size) {
  size_t len = 0;
  // The stream's own resolution has score 10 in the main text, so the extras count down from 9.
  uint32_t score = 9;
  out[0] = '\0';
  for (const Profile &p : kProfiles) {
    uint32_t width = p.height * 16 / 9;
    // Skips a profile larger than the stream, any profile when the stream runs below 30 fps, and
    // the one that would repeat the stream itself. 1920x1080 at 60 offers 1280x720 with score 9
    // and 960x540 with score 8; 1280x720 at 30 offers only 960x540, with score 9, as skipped
    // entries use up no score.
    if (spec->height < p.height || spec->width < width || spec->max_fps <= 29 ||
        (spec->height == p.height && spec->max_fps == 30))
      continue;
    int n = snprintf(out + len, out_size - len, kProfileFmt, width, p.height, p.max_fps, score);
    // snprintf returns the length it needed, so a result equal to the space left already means a
    // cut entry: the terminating zero had no room.
    if (n < 0 || static_cast<size_t>(n) >= out_size - len) return false;
    len += static_cast<size_t>(n);
    if (score > 1) score--;
  }
  return true;
}

}  // namespace

int vexlin_launchspec_format(char *buf, size_t buf_size, const vexlin_launch_spec_t *spec) {
  if (!buf || !spec || !spec->handshake_key) return -1;
  // 16 key bytes give 24 base64 characters and a terminating zero, 25 in all.
  char key_b64[32];
  if (vexlin_base64_encode(spec->handshake_key, 16, key_b64, sizeof key_b64) != VEXLIN_ERR_SUCCESS) return -1;

  char profiles[kProfilesTextSize] = "";
  // These stay empty for the Gen4 family, whose text then names no codec or dynamic range and
  // ignores spec->adaptive.
  const char *adaptive_mode = "", *codec = "", *dynamic_range = "";
  if (vexlin_target_is_gen5(spec->target)) {
    adaptive_mode = kAdaptiveMode;
    // HDR counts as HEVC here and also selects the HDR range below, so that one codec value sets
    // both fields.
    bool hevc = spec->codec == VEXLIN_CODEC_H265 || spec->codec == VEXLIN_CODEC_H265_HDR;
    codec = hevc ? "\"videoCodec\":\"hevc\"," : "\"videoCodec\":\"avc\",";
    dynamic_range = spec->codec == VEXLIN_CODEC_H265_HDR ? "\"dynamicRange\":\"HDR\"," : "\"dynamicRange\":\"SDR\",";
    if (spec->adaptive && !format_profiles(spec, profiles, sizeof profiles)) return -1;
  }
  int n = snprintf(buf, buf_size, kLaunchSpecFmt, spec->width, spec->height, spec->max_fps, profiles,
                   spec->bw_kbps_sent, spec->mtu, spec->rtt, adaptive_mode, codec, dynamic_range, key_b64);
  // On this failure buf may already hold a cut text, so callers must go by the result and not by
  // the buffer.
  if (n < 0 || static_cast<size_t>(n) >= buf_size) return -1;
  return n;
}

VexlinErrorCode vexlin_launchspec_seal(const vexlin_rpcrypt_t *rpcrypt, const char *json, size_t json_len,
                                       char *out, size_t out_size) {
  if (!rpcrypt || !json || !out) return VEXLIN_ERR_INVALID_DATA;
  size_t size = json_len + 1;  // the terminating zero is sealed too
  // The buffer has to start as zeros: the cipher works on it in place, and any other content would
  // end up mixed into the key stream.
  auto *sealed = static_cast<uint8_t *>(calloc(size, 1));
  if (!sealed) return VEXLIN_ERR_MEMORY;
  // The key stream of counter 0 is what enciphering zeros gives; the text is XORed with it
  // (not enciphered itself, which in CFB mode would give other bytes after the first block).
  VexlinErrorCode err = vexlin_rpcrypt_encrypt(rpcrypt, 0, sealed, sealed, size);
  if (err == VEXLIN_ERR_SUCCESS) {
    // Stops before the last byte, which stays pure key stream; that equals the terminating zero
    // after the XOR. A full JSON buffer of 1535 characters seals to 1536 bytes, or 2048 base64
    // characters plus a zero.
    for (size_t i = 0; i < json_len; i++) sealed[i] ^= static_cast<uint8_t>(json[i]);
    err = vexlin_base64_encode(sealed, size, out, out_size);
  }
  // Also reached when the cipher or the encoding failed. Unlike a memset just before free, this
  // clearing is not optimized away.
  OPENSSL_cleanse(sealed, size);
  free(sealed);
  return err;
}
