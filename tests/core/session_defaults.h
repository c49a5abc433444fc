// The pairing both sides of a session test agree on: the registration key, the "morning" and
// nonce the console simulator hands out, and the client's connect info for them. Shared by the
// loopback session tests, the end-to-end tests through the tunnel and the benchmarks.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>

#include "consolesim.h"
#include "vexlin/session.h"

namespace sessiontest {

// "bdfa5669": the registration key as the console pairs it, NUL-padded to 16 bytes.
constexpr char kRegistKey[16] = {'b', 'd', 'f', 'a', '5', '6', '6', '9'};

// A session at 720p60 to `host`, over the tunnel of `tunnel_handle`.
inline vexlin_connect_info_t connect_info(bool gen5, const char *host, uint64_t tunnel_handle) {
  vexlin_connect_info_t info{};
  info.gen5 = gen5;
  info.host = host;
  memcpy(info.regist_key, kRegistKey, sizeof info.regist_key);
  for (size_t i = 0; i < sizeof info.morning; i++) info.morning[i] = static_cast<uint8_t>(0x30 + i);
  vexlin_connect_video_profile_preset(&info.video_profile, VEXLIN_VIDEO_RESOLUTION_PRESET_720p,
                                      VEXLIN_VIDEO_FPS_PRESET_60);
  info.packet_loss_max = 0.05;
  info.tunnel_handle = tunnel_handle;
  return info;
}

inline consolesim::Config console_config(bool gen5, const std::string &version) {
  consolesim::Config c;
  c.gen5 = gen5;
  c.version = version;
  for (size_t i = 0; i < c.nonce.size(); i++) c.nonce[i] = static_cast<uint8_t>(0xc0 + i);
  for (size_t i = 0; i < c.morning.size(); i++) c.morning[i] = static_cast<uint8_t>(0x30 + i);  // as connect_info
  return c;
}

}  // namespace sessiontest
