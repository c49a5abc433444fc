// A console for the Qt suites' streams through the real tunnel in the namespace harness: the
// console simulator, its senkusha peer and its stream peer in the gateway namespace behind
// wireguard-go, their ports forwarded from the console's tunnel address, and the tunnel library
// connected from the client namespace. The stream peer plays a plan on a thread of its own.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#pragma push_macro("slots")
#undef slots
#include "console_senkusha.h"
#include "console_stream.h"
#include "consolesim.h"
#include "core/session_defaults.h"
#include "core/video_streams.h"
#include "e2e/tunnel_fixture.h"
#include "harness/netns_harness.h"
#include "rpcrypt.h"
#pragma pop_macro("slots")
#include "tunnel/auth_signer.h"

namespace gatewayconsole {

class Console {
 public:
  ~Console() { Stop(); }

  // The console serving `s` behind the gateway and the tunnel up to it. Fatal failures end the
  // calling test; a key of its own for the build skips it (see IsSkipped()).
  void BringUp(vantro_harness::Gateway &gw, const vt::Stream &s) {
    VTEST_REQUIRE_SIGNING_KEY(key_);
    address_ = gw.env("CONSOLE_ADDR");
    config_ = sessiontest::console_config(true, "1.0");
    {
      vantro_harness::ScopedNetns in(gw.env("GATEWAY_NS"));
      ASSERT_TRUE(in.ok());
      console_ = std::make_unique<consolesim::Console>(config_);
      ASSERT_TRUE(console_->start());
      ASSERT_TRUE(senkusha_.start(console_senkusha::Options()));
      vexlin_rpcrypt_t rpcrypt{};
      vexlin_rpcrypt_init_auth(&rpcrypt, VEXLIN_TARGET_GEN5_1, config_.nonce.data(), config_.morning.data());
      console_stream::Script script;
      script.resolutions = {{static_cast<uint32_t>(s.width), static_cast<uint32_t>(s.height), s.header}};
      ASSERT_TRUE(stream_.start(script, rpcrypt));
    }
    ASSERT_NO_FATAL_FAILURE(Forward(gw, "tcp", 9295, console_->port()));
    ASSERT_NO_FATAL_FAILURE(Forward(gw, "udp", 9297, senkusha_.port()));
    ASSERT_NO_FATAL_FAILURE(Forward(gw, "udp", 9296, stream_.port()));

    vantro_harness::ScopedNetns in(gw.env("CLIENT_NS"));
    ASSERT_TRUE(in.ok());
    ASSERT_EQ(tunnelfix::ConnectClient(key_.get(), gw, address_), "");
    ASSERT_GE(VantroLinuxActiveHandle(), 1u);
  }

  // Plays the plan's access units from now on, until it ends or Stop.
  void Play(const console_stream::StreamPlan &plan) {
    player_ = std::thread([this, plan] { stream_.play(plan, &abort_, &report_); });
  }

  // The player, the peers and the tunnel; the stream sessions must be gone.
  void Stop() {
    abort_ = true;
    if (player_.joinable()) player_.join();
    stream_.stop();
    senkusha_.stop();
    if (console_) console_->stop();
    console_.reset();
    VantroLinuxShutdown();
  }

  const std::string &address() const { return address_; }
  consolesim::Console *sim() { return console_.get(); }

  // The 90-frame H.264 test stream (320x240, a key frame every 30), encoded once.
  static const vt::Stream &Encoded() {
    vt::lib_init_once();
    vt::EncodeSettings settings;
    settings.frames = 90;
    settings.keyint = 30;
    return vt::stream(settings);
  }

 private:
  void Forward(vantro_harness::Gateway &gw, const std::string &proto, int port, uint16_t to) {
    ASSERT_TRUE(tunnelfix::Forward(gw, address_, proto, port, to))
        << "the forward of " << proto << " " << port << " did not start";
  }

  vtest::Pkey key_;
  std::string address_;
  consolesim::Config config_;
  std::unique_ptr<consolesim::Console> console_;
  console_senkusha::Console senkusha_;
  console_stream::Console stream_;
  std::thread player_;
  std::atomic<bool> abort_{false};
  console_stream::PlayReport report_;
};

}  // namespace gatewayconsole
