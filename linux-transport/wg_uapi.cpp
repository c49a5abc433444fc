// Strict parser of the device's text configuration. Pure; runs on the configuring thread.
#include "wg_uapi.h"

#include <algorithm>

namespace transport::wg {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ParseKeepalive(const std::string &v, uint16_t *out) {
  if (v.empty() || v.size() > 5 || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  unsigned long n = std::stoul(v);
  if (n > 65535) return false;
  *out = static_cast<uint16_t>(n);
  return true;
}

Status Err(const std::string &what, const std::string &key) { return Status::Err(what + ": " + key); }

}  // namespace

bool ParseHexKey(const std::string &hex, Key *out) {
  if (hex.size() != 2 * kKeyLen) return false;
  Key k{};
  for (size_t i = 0; i < kKeyLen; ++i) {
    int hi = HexDigit(hex[2 * i]), lo = HexDigit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      Wipe(k);
      return false;
    }
    k[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  *out = k;
  Wipe(k);
  return true;
}

std::string HexKey(const Key &key) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(2 * kKeyLen);
  for (uint8_t b : key) {
    s.push_back(digits[b >> 4]);
    s.push_back(digits[b & 15]);
  }
  return s;
}

Status ParseConfig(const std::string &text, const EndpointParser &parse_endpoint, DeviceConfig *out) {
  DeviceConfig cfg;
  size_t pos = 0;
  bool ended = false;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    if (ended) return Status::Err("configuration continues after its blank line");
    if (line.empty()) {
      ended = true;
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0) return Status::Err("invalid configuration line");
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    PeerConfig *peer = cfg.peers.empty() ? nullptr : &cfg.peers.back();

    if (key == "public_key") {
      PeerConfig p;
      if (!ParseHexKey(value, &p.public_key) || IsZeroConstTime(p.public_key.data(), kKeyLen))
        return Err("invalid value", key);
      cfg.peers.push_back(std::move(p));
    } else if (peer == nullptr && key == "private_key") {
      Key k;
      if (!ParseHexKey(value, &k) || IsZeroConstTime(k.data(), kKeyLen)) return Err("invalid value", key);
      cfg.private_key = k;
      Wipe(k);
    } else if (peer == nullptr && key == "replace_peers") {
      if (value != "true") return Err("invalid value", key);
      cfg.replace_peers = true;
    } else if (peer != nullptr && key == "endpoint") {
      Endpoint ep;
      if (value.empty() || !parse_endpoint || !parse_endpoint(value, &ep).ok()) return Err("invalid value", key);
      peer->endpoint = ep;
    } else if (peer != nullptr && key == "allowed_ip") {
      Prefix p;
      if (!ParsePrefix(value, &p)) return Err("invalid value", key);
      peer->allowed_ips.push_back(p);
    } else if (peer != nullptr && key == "persistent_keepalive_interval") {
      uint16_t s = 0;
      if (!ParseKeepalive(value, &s)) return Err("invalid value", key);
      peer->persistent_keepalive = s;
    } else {
      return Err(peer == nullptr ? "unknown device configuration key" : "unknown peer configuration key", key);
    }
  }
  *out = std::move(cfg);
  return Status::Ok();
}

}  // namespace transport::wg
