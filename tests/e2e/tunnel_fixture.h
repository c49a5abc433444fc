// Bringing our userspace tunnel up against the namespace harness's gateway, for the tests and
// benchmarks that run a console behind it: requests to the tunnel library, the client's key as
// the gateway takes it, the console ports forwarded from its tunnel address, and the signed
// "connect". Plain functions without test assertions, so that benchmarks can use them too.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "harness/netns_harness.h"
#include "session/decode.h"
#include "tunnel/auth_signer.h"
#include "vantro_transport.h"

namespace tunnelfix {

constexpr const char *kSessionId = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";

// The library's reply to one request; "(null)" when it gave none.
inline std::string Ask(const std::string &request) {
  char *reply = VantroLinuxRequest(request.c_str());
  std::string text = reply ? reply : "(null)";
  VantroLinuxFree(reply);
  return text;
}

// The "publicKey" of a prepare-key reply; empty when it has none.
inline std::string PublicKeyOf(const std::string &reply) {
  const std::string head = "{\"success\":true,\"result\":{\"publicKey\":\"";
  if (reply.rfind(head, 0) != 0 || reply.size() != head.size() + 44 + 3) return "";
  return reply.substr(head.size(), 44);
}

inline std::string Rfc3339(time_t t) {
  tm parts{};
  gmtime_r(&t, &parts);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return buf;
}

// The client's base64 key in the hex the gateway's AddPeer takes; false when it is not base64.
inline bool KeyHex(const std::string &client, std::string *hex) {
  std::vector<uint8_t> raw;
  if (!transport::session::DecodeBase64(client, &raw)) return false;
  hex->clear();
  for (uint8_t b : raw) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", b);
    *hex += two;
  }
  return true;
}

// A forward from the console's tunnel address to a port on the gateway's loopback ("tcp" or
// "udp"), and whether it listens within five seconds.
inline bool Forward(vantro_harness::Gateway &gw, const std::string &console_addr, const std::string &proto, int port,
                    uint16_t to) {
  const std::string p = proto == "tcp" ? "TCP" : "UDP";
  if (!gw.Spawn("gw", "console-" + std::to_string(port),
                {"socat", p + "-LISTEN:" + std::to_string(port) + ",bind=" + console_addr + ",reuseaddr,fork",
                 p + ":127.0.0.1:" + std::to_string(to)}))
    return false;
  const std::string needle = console_addr + ":" + std::to_string(port) + " ";
  bool listening = false;
  for (int i = 0; i < 250 && !listening; ++i) {
    listening = gw.InGateway({"ss", proto == "tcp" ? "-lntH" : "-lunH"}).out.find(needle) != std::string::npos;
    if (!listening) usleep(20000);
  }
  return listening;
}

// The "connect" request for the client's key, its authorization (good for ten minutes) signed
// with `key`: the gateway's endpoint and key, the client's address, the console's address.
inline std::string SignedConnect(EVP_PKEY *key, vantro_harness::Gateway &gw, const std::string &client,
                                 const std::string &console_addr) {
  vtest::Doc d = vtest::Doc::Valid();
  d.Set("sessionId", "\"" + std::string(kSessionId) + "\"");
  d.Set("clientPublicKey", "\"" + client + "\"");
  d.Set("endpoint", "\"" + gw.env("GATEWAY_ENDPOINT") + "\"");
  d.Set("serverPublicKey", "\"" + gw.env("GATEWAY_PUBLIC_KEY") + "\"");
  d.Set("address", "\"" + gw.env("CLIENT_ADDR") + "/32\"");
  d.Set("allowedIps", "[\"" + console_addr + "/32\"]");
  d.Set("expiresAt", "\"" + Rfc3339(time(nullptr) + 600) + "\"");
  const std::string payload = d.Text();
  return "{\"command\":\"connect\",\"authorizationPayload\":\"" + vtest::Base64URL(payload) +
         "\",\"authorizationSignature\":\"" + vtest::Base64URL(vtest::SignRaw(key, payload)) + "\"}";
}

// The client's side, run in the client's namespace: a fresh key from the library, that key
// made the gateway's peer, then the signed "connect". Empty on success, else what failed.
inline std::string ConnectClient(EVP_PKEY *key, vantro_harness::Gateway &gw, const std::string &console_addr) {
  const std::string client = PublicKeyOf(Ask("{\"command\":\"prepare-key\"}"));
  if (client.size() != 44) return "prepare-key gave no key";
  std::string hex;
  if (!KeyHex(client, &hex) || !gw.AddPeer(hex)) return "the gateway did not take the client's key";
  const std::string reply = Ask(SignedConnect(key, gw, client, console_addr));
  return reply == "{\"success\":true}" ? std::string() : "connect: " + reply;
}

}  // namespace tunnelfix
