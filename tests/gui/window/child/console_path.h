// The console an input child's stream session talks to: the console simulator behind wireguard-go
// in the namespace harness, reached through the tunnel library from the client namespace; where
// the harness cannot run (no root, no namespaces) and CI is not set, the in-process tunnel of the
// stream tests. Prints "tunnel=gateway" or "tunnel=in-process ..." and, for a skip, "skip=...".
#pragma once

#include "e2e/console_behind_gateway.h"
#include "input_driver.h"
#include "stream_fixture.h"
#include "streamsession.h"

#include <QSignalSpy>

#include <memory>
#include <string>

namespace inputdriver {

class ConsolePath {
 public:
  ~ConsolePath() {
    console_.Stop();
    gateway_.Down();
  }

  // Brings the console up and points `info` at it. False when the child cannot go on: failed()
  // tells a fault (exit non-zero) from a skip.
  bool BringUp(StreamSessionConnectInfo &info) {
    std::string why;
    if (!vantro_harness::HarnessAvailable(&why)) {
      if (vantro_harness::InCi()) return fail("namespace harness unavailable: " + why);
      tunnel_ = std::make_unique<streamtest::Tunnel>();
      if (!tunnelReady(*tunnel_)) return false;
      print("tunnel", QString::fromStdString("in-process (namespace harness unavailable: " + why + ")"));
      return true;
    }
    if (vtest::TestKeyPath().empty()) {
      print("skip", "this build verifies with a key of its own");
      return false;
    }
    if (!gateway_.Up(&why, false)) return fail("the harness did not come up: " + why);
    const vt::Stream &stream = gatewayconsole::Console::Encoded();
    console_.BringUp(gateway_, stream);
    if (::testing::Test::HasFailure()) return fail("the console behind the gateway did not come up");
    info.host = QString::fromStdString(console_.address());
    info.video_profile = {uint32_t(stream.width), uint32_t(stream.height), 30, 10000, VEXLIN_CODEC_H264};
    gatewayUp_ = true;
    print("tunnel", "gateway");
    return true;
  }

  // Through the gateway: starts the session and waits (boundedly) until it is connected.
  bool Connect(StreamSession &session) {
    if (!gatewayUp_) return true;
    session.Start();
    const bool connected = streamtest::PumpUntil([&] { return session.GetConnected(); }, 30000);
    print("connected", connected ? "true" : "false");
    return connected;
  }

  bool failed() const { return failed_; }

 private:
  bool fail(const std::string &why) {
    print("fail", QString::fromStdString(why));
    failed_ = true;
    return false;
  }

  vantro_harness::Gateway gateway_;
  gatewayconsole::Console console_;
  std::unique_ptr<streamtest::Tunnel> tunnel_;
  bool gatewayUp_ = false;
  bool failed_ = false;
};

}  // namespace inputdriver
