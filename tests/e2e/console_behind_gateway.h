// A console for the streams through the real tunnel in the namespace harness: the console
// simulator, its senkusha peer and its stream peer (with Opus audio when asked) in the gateway
// namespace behind wireguard-go, their ports forwarded from the console's tunnel address, and the
// tunnel library connected from the client namespace unless the test connects a client itself.
// The stream peer plays a plan on a thread of its own.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#pragma push_macro("slots")
#undef slots
#include "console_audio.h"
#include "console_senkusha.h"
#include "console_stream.h"
#include "consolesim.h"
#include "core/session_defaults.h"
#include "core/video_streams.h"
#include "e2e/tunnel_fixture.h"
#include "harness/netns_harness.h"
#include "vexlin/rpcrypt.h"
#pragma pop_macro("slots")
#include "tunnel/auth_signer.h"

namespace gatewayconsole {

struct Options {
  bool audio = false;                                // the console's Opus audio in the stream
  std::optional<consolesim::CtrlAnswer> ctrl_answer;  // the control channel's answer, else the default
  bool connect_client = true;                        // the tunnel library brought up to the console
};

class Console {
 public:
  ~Console() { Stop(); }

  // The console serving `s` behind the gateway and, unless left to the test, the tunnel up to
  // it. Fatal failures end the calling test; a key of its own for the build skips it (see
  // IsSkipped()).
  void BringUp(vantro_harness::Gateway &gw, const vt::Stream &s, const Options &options = Options()) {
    VTEST_REQUIRE_SIGNING_KEY(key_);
    options_ = options;
    address_ = gw.env("CONSOLE_ADDR");
    config_ = sessiontest::console_config(true, "1.0");
    {
      vantro_harness::ScopedNetns in(gw.env("GATEWAY_NS"));
      ASSERT_TRUE(in.ok());
      console_ = std::make_unique<consolesim::Console>(config_);
      if (options.ctrl_answer) console_->queue_ctrl_answer(*options.ctrl_answer);
      ASSERT_TRUE(console_->start());
      ASSERT_TRUE(senkusha_.start(console_senkusha::Options()));
      vexlin_rpcrypt_t rpcrypt{};
      vexlin_rpcrypt_init_auth(&rpcrypt, VEXLIN_TARGET_GEN5_1, config_.nonce.data(), config_.morning.data());
      console_stream::Script script;
      script.resolutions = {{static_cast<uint32_t>(s.width), static_cast<uint32_t>(s.height), s.header}};
      if (options.audio) {
        ASSERT_TRUE(audio_.init(console_audio::Options()));
        script.audio_header = audio_.header();
      }
      ASSERT_TRUE(stream_.start(script, rpcrypt));
    }
    ASSERT_NO_FATAL_FAILURE(Forward(gw, "tcp", 9295, console_->port()));
    ASSERT_NO_FATAL_FAILURE(Forward(gw, "udp", 9297, senkusha_.port()));
    ASSERT_NO_FATAL_FAILURE(Forward(gw, "udp", 9296, stream_.port()));
    if (!options.connect_client) return;

    vantro_harness::ScopedNetns in(gw.env("CLIENT_NS"));
    ASSERT_TRUE(in.ok());
    ASSERT_EQ(tunnelfix::ConnectClient(key_.get(), gw, address_), "");
    ASSERT_GE(VantroLinuxActiveHandle(), 1u);
  }

  // Plays the plan's access units (and the console's audio when it has some) from now on, until
  // it ends or StopPlaying.
  void Play(console_stream::StreamPlan plan) {
    if (options_.audio) plan.audio = &audio_;
    player_ = std::thread([this, plan] { played_ = stream_.play(plan, &abort_, &report_); });
  }
  // Waits for the plan's end; whether all of it was played.
  bool WaitPlayed() {
    if (player_.joinable()) player_.join();
    return played_;
  }
  void StopPlaying() {
    abort_ = true;
    if (player_.joinable()) player_.join();
  }

  // The player, the peers and the tunnel; the stream sessions must be gone.
  void Stop() {
    StopPlaying();
    stream_.stop();
    senkusha_.stop();
    if (console_) console_->stop();
    console_.reset();
    VantroLinuxShutdown();
  }

  const std::string &address() const { return address_; }
  EVP_PKEY *key() const { return key_.get(); }
  consolesim::Console *sim() { return console_.get(); }
  console_stream::Console &stream() { return stream_; }
  const console_stream::PlayReport &report() const { return report_; }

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

  Options options_;
  vtest::Pkey key_;
  std::string address_;
  consolesim::Config config_;
  std::unique_ptr<consolesim::Console> console_;
  console_senkusha::Console senkusha_;
  console_stream::Console stream_;
  console_audio::AudioSource audio_;
  std::thread player_;
  std::atomic<bool> abort_{false};
  bool played_ = false;
  console_stream::PlayReport report_;
};

}  // namespace gatewayconsole
