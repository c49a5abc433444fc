// libFuzzer target: what our WireGuard device reads from outside. The first byte picks the
// reader: the text configuration, an address prefix, a handshake response against a real
// initiation in progress, a cookie reply, or a run of transport counters for the replay window.
#include <cstddef>
#include <cstdint>
#include <string>

#include "wg_allowed_ips.h"
#include "wg_cookie.h"
#include "wg_messages.h"
#include "wg_noise.h"
#include "wg_replay.h"
#include "wg_uapi.h"

using namespace transport;
using namespace transport::wg;

namespace {

struct Initiator {
  StaticKeys keys;
  Handshake hs;
  CookieGenerator cookies;
  Initiator() {
    Key responder_priv, responder_pub;
    X25519Generate(&keys.local_private, &keys.local_public);
    X25519Generate(&responder_priv, &responder_pub);
    keys.remote_public = responder_pub;
    X25519(keys.local_private, keys.remote_public, &keys.static_static);
    cookies.Init(keys.remote_public);
  }
  void Start() {
    uint8_t msg[initiation::kSize];
    CreateInitiation(keys, 0x01020304, &hs, msg);
    cookies.AddMacs(msg, sizeof msg, 0, 120'000'000);
  }
};

Status ParseEndpointText(const std::string &text, Endpoint *out) {
  if (text.empty() || text.size() > 64) return Status::Err("bad endpoint");
  *out = Endpoint{};
  return Status::Ok();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static Initiator initiator;
  if (size == 0) return 0;
  const uint8_t which = data[0] % 5;
  const uint8_t *d = data + 1;
  size_t n = size - 1;
  switch (which) {
    case 0: {
      DeviceConfig cfg;
      ParseConfig(std::string(reinterpret_cast<const char *>(d), n), ParseEndpointText, &cfg);
      break;
    }
    case 1: {
      Prefix p;
      ParsePrefix(std::string(reinterpret_cast<const char *>(d), n), &p);
      break;
    }
    case 2: {
      initiator.Start();
      SessionKeys keys;
      if (ConsumeResponse(initiator.keys, &initiator.hs, WireIn({d, n}), &keys)) __builtin_trap();
      break;
    }
    case 3: {
      initiator.Start();
      if (initiator.cookies.ConsumeReply(WireIn({d, n}), 1)) __builtin_trap();
      break;
    }
    case 4: {
      ReplayWindow w;
      w.Reset();
      WireIn in({d, n});
      uint64_t c = 0;
      for (size_t off = 0; in.U64(off, &c); off += 8) w.Accept(c, UINT64_MAX - (uint64_t{1} << 13));
      break;
    }
  }
  return 0;
}
