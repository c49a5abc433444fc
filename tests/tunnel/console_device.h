// Test fixture for the request manager and the exported functions: a WireGuard device
// replaced by a plain wire to a console stack of its own (10.64.0.1, the console address of
// vtest::Doc) with echo servers on TCP 9295 and UDP 9296, and signed authorizations for the
// client key that the manager prepared.
// Each tunnel the manager builds gets a new device; ConsoleSide tells them how to behave.
#pragma once
#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "auth_signer.h"
#include "memory_stack.h"
#include "session/json.h"
#include "stack_peer.h"
#include "transport.h"

namespace vtest {

inline constexpr const char *kConsoleAddr = "10.64.0.1";
inline constexpr const char *kSessionA = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
inline constexpr const char *kSessionB = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

// How the next devices behave, and what they were told.
struct ConsoleSide {
  std::mutex mu;
  bool console_down = false;  // no listener on TCP 9295: the console answers with a reset
  bool drop_outbound = false; // what we send is lost: the console never answers
  std::vector<std::string> configs;
  int devices = 0;
  int devices_alive = 0;  // built and not yet destroyed
  tunnel_test::Pump *outbound = nullptr;  // of the newest device, valid while it lives
};

class ConsoleDevice : public transport::TunnelDevice {
 public:
  ConsoleDevice(transport::TunDevice *tun, transport::Bind *bind, ConsoleSide *side) : bind_(bind), side_(side) {
    ours_ = static_cast<transport::MemoryStack *>(tun);
    transport::MemoryStack::Create(tunnel_test::ip4(kConsoleAddr), ours_->MTU(), &console_);
    out_ = std::make_unique<tunnel_test::Pump>(ours_, console_.get());
    in_ = std::make_unique<tunnel_test::Pump>(console_.get(), ours_);
    std::lock_guard<std::mutex> lk(side_->mu);
    ++side_->devices;
    ++side_->devices_alive;
    side_->outbound = out_.get();
    out_->drop = side_->drop_outbound;
    if (!side_->console_down) tcp_ = std::make_unique<tunnel_test::TcpEcho>(console_.get(), 9295);
    udp_ = std::make_unique<tunnel_test::UdpEcho>(console_.get(), 9296);
  }
  ~ConsoleDevice() override {
    Close();
    {
      std::lock_guard<std::mutex> lk(side_->mu);
      if (side_->outbound == out_.get()) side_->outbound = nullptr;
      --side_->devices_alive;
    }
    out_.reset();
    in_.reset();
    tcp_.reset();
    udp_.reset();
  }
  transport::Status IpcSet(const std::string &config) override {
    std::lock_guard<std::mutex> lk(side_->mu);
    // Only what a refresh says is kept: the first text holds the private key.
    if (config.rfind("private_key=", 0) != 0) side_->configs.push_back(config);
    return transport::Status::Ok();
  }
  transport::Status Up() override { return transport::Status::Ok(); }
  void Close() override {
    ours_->Close();
    console_->Close();
    bind_->Close();
  }

 private:
  transport::MemoryStack *ours_;
  transport::Bind *bind_;
  ConsoleSide *side_;
  std::unique_ptr<transport::MemoryStack> console_;
  std::unique_ptr<tunnel_test::Pump> out_, in_;
  std::unique_ptr<tunnel_test::TcpEcho> tcp_;
  std::unique_ptr<tunnel_test::UdpEcho> udp_;
};

inline transport::DeviceFactory ConsoleDevices(ConsoleSide *side) {
  return [side](transport::TunDevice *tun, transport::Bind *bind) {
    return std::make_unique<ConsoleDevice>(tun, bind, side);
  };
}

// RFC 3339 in UTC with whole seconds.
inline std::string Rfc3339(time_t t) {
  tm parts{};
  gmtime_r(&t, &parts);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return buf;
}

// A valid authorization for the client key, expiring `lifetime_s` from now, towards a
// literal gateway endpoint (no name to resolve).
inline Doc DocFor(const std::string &client_key, long lifetime_s = 3600) {
  Doc d = Doc::Valid();
  d.Set("sessionId", "\"" + std::string(kSessionA) + "\"");
  d.Set("clientPublicKey", "\"" + client_key + "\"");
  d.Set("endpoint", "\"192.0.2.7:51820\"");
  d.Set("expiresAt", "\"" + Rfc3339(time(nullptr) + lifetime_s) + "\"");
  return d;
}

// A "connect" or "refresh" request carrying doc signed with key.
inline std::string SignedRequest(EVP_PKEY *key, const std::string &command, const Doc &doc) {
  std::string payload = doc.Text();
  std::string req = "{\"command\":";
  transport::session::json::AppendQuoted(&req, command);
  req += ",\"authorizationPayload\":\"" + Base64URL(payload) + "\",\"authorizationSignature\":\"" +
         Base64URL(SignRaw(key, payload)) + "\"}";
  return req;
}

inline std::string Failure(const std::string &text) { return "{\"success\":false,\"error\":\"" + text + "\"}"; }
inline const std::string kSuccess = "{\"success\":true}";

// The "publicKey" of a prepare-key reply; empty when it has none.
inline std::string PublicKeyOf(const std::string &reply) {
  const std::string head = "{\"success\":true,\"result\":{\"publicKey\":\"";
  if (reply.rfind(head, 0) != 0 || reply.size() != head.size() + 44 + 3) return "";
  return reply.substr(head.size(), 44);
}

}  // namespace vtest
