// The device's text configuration: "key=value" lines as the WireGuard configuration protocol
// writes them, parsed strictly (an unknown key, a key out of place or a bad value is an error).
// Keys: private_key, replace_peers, then per peer public_key, endpoint, allowed_ip and
// persistent_keepalive_interval. Pure parsing; the device applies the result under its lock.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "device.h"
#include "status.h"
#include "wg_allowed_ips.h"
#include "wg_crypto.h"

namespace transport::wg {

struct PeerConfig {
  Key public_key{};
  std::optional<Endpoint> endpoint;
  std::vector<Prefix> allowed_ips;
  std::optional<uint16_t> persistent_keepalive;
};

struct DeviceConfig {
  std::optional<Key> private_key;
  bool replace_peers = false;
  std::vector<PeerConfig> peers;

  ~DeviceConfig() {
    if (private_key) Wipe(*private_key);
  }
};

using EndpointParser = std::function<Status(const std::string &text, Endpoint *out)>;

// Parses text into *out. The endpoint's text is handed to parse_endpoint (the UDP binding's).
Status ParseConfig(const std::string &text, const EndpointParser &parse_endpoint, DeviceConfig *out);

// 64 hexadecimal digits (either case) into 32 bytes.
bool ParseHexKey(const std::string &hex, Key *out);
std::string HexKey(const Key &key);

}  // namespace transport::wg
