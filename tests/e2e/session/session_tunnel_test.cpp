// The core's session request over the real tunnel library (not the loopback flows): the
// tunnel is brought up with "prepare-key" and a signed "connect" in the harness's client
// namespace against its wireguard-go gateway, and the console simulator answers on the
// console's tunnel address in the gateway namespace (a forward of its TCP 9295 to the
// simulator's loopback port there). Needs root and namespaces: skipped outside CI when they
// are missing, failed in CI.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "consolesim.h"
#include "core/session_defaults.h"
#include "e2e/tunnel_fixture.h"
#include "harness/netns_harness.h"
#include "tunnel/auth_signer.h"
#include "tunnel/user_dirs.h"
#include "vantro_transport.h"
#include "session_internal.h"
#include "sessionrequest.h"

namespace {

// Every quit event, and how many there were; any thread.
struct Quits {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<VexlinQuitReason> reasons;

  static void callback(vexlin_event_t *event, void *user) {
    if (event->type != VEXLIN_EVENT_QUIT) return;
    auto *self = static_cast<Quits *>(user);
    {
      std::lock_guard<std::mutex> lock(self->mutex);
      self->reasons.push_back(event->quit.reason);
    }
    self->changed.notify_all();
  }
  bool wait(int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return !reasons.empty(); });
  }
};

class SessionThroughTunnel : public vantro_harness::NetnsTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(vexlin_lib_init(), VEXLIN_ERR_SUCCESS);
    vexlin_log_init(&log_, VEXLIN_LOG_ERROR | VEXLIN_LOG_WARNING | VEXLIN_LOG_INFO, nullptr, nullptr);
  }

  void TearDown() override {
    if (initialised_) vexlin_session_fini(&session_);
    if (console_) console_->stop();
    VantroLinuxShutdown();
    NetnsTest::TearDown();
  }

  // The gateway without echo servers, the simulator behind the console's 9295, and a tunnel
  // from the client namespace; the tunnel's handle in *handle.
  void BringUp(const consolesim::Config &config, uint64_t *handle) {
    VTEST_REQUIRE_SIGNING_KEY(key_);
    VANTRO_NETNS_UP_WITHOUT_ECHO();
    vantro_harness::Gateway &gw = gateway();
    console_addr_ = gw.env("CONSOLE_ADDR");
    {
      vantro_harness::ScopedNetns in(gw.env("GATEWAY_NS"));
      ASSERT_TRUE(in.ok());
      console_ = std::make_unique<consolesim::Console>(config);
      ASSERT_TRUE(console_->start());
    }
    ASSERT_TRUE(tunnelfix::Forward(gw, console_addr_, "tcp", 9295, console_->port()))
        << "the forward to the simulator did not start";

    vantro_harness::ScopedNetns in(gw.env("CLIENT_NS"));
    ASSERT_TRUE(in.ok());
    ASSERT_EQ(tunnelfix::ConnectClient(key_.get(), gw, console_addr_), "");
    *handle = VantroLinuxActiveHandle();
    ASSERT_GE(*handle, 1u);
  }

  void Init(bool gen5, uint64_t handle) {
    const vexlin_connect_info_t info = sessiontest::connect_info(gen5, console_addr_.c_str(), handle);
    ASSERT_EQ(vexlin_session_init(&session_, &info, &log_), VEXLIN_ERR_SUCCESS);
    initialised_ = true;
    vexlin_session_set_event_cb(&session_, &Quits::callback, &quits_);
  }

  vtest::UserDirs dirs_;
  vtest::Pkey key_;
  std::string console_addr_;
  std::unique_ptr<consolesim::Console> console_;
  vexlin_log_t log_{};
  vexlin_session_t session_{};
  bool initialised_ = false;
  Quits quits_;
};

TEST_F(SessionThroughTunnel, TheSessionRequestGetsTheNonceThroughTheGateway) {
  uint64_t handle = 0;
  ASSERT_NO_FATAL_FAILURE(BringUp(sessiontest::console_config(false, "10.0"), &handle));
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(Init(false, handle));
  session_.target = VEXLIN_TARGET_GEN4_10;
  VexlinTarget wanted = VEXLIN_TARGET_GEN4_UNKNOWN;
  vexlin_mutex_lock(&session_.state_mutex);
  VexlinErrorCode rc = vexlin_session_request(&session_, &wanted);
  vexlin_mutex_unlock(&session_.state_mutex);
  ASSERT_EQ(rc, VEXLIN_ERR_SUCCESS);
  EXPECT_EQ(0, memcmp(session_.nonce, console_->config().nonce.data(), 16));
  std::vector<consolesim::Request> got = console_->session_requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text, "GET /cn/gen4/rp/sess/init HTTP/1.1\r\n"
                         "Host: " + console_addr_ + ":9295\r\n"
                         "User-Agent: remotestream Windows\r\n"
                         "Connection: close\r\n"
                         "Content-Length: 0\r\n"
                         "RP-Registkey: 6264666135363639\r\n"
                         "Rp-Version: 10.0\r\n\r\n");
  EXPECT_EQ(VantroLinuxActiveHandle(), handle);
}

// The session thread's version ladder, a new flow through the tunnel for each request.
TEST_F(SessionThroughTunnel, TheVersionLadderEndsWithOneQuitEvent) {
  uint64_t handle = 0;
  ASSERT_NO_FATAL_FAILURE(BringUp(sessiontest::console_config(false, "10.0"), &handle));
  if (IsSkipped()) return;
  console_->queue_session_answer(consolesim::SessionAnswer::refuse(consolesim::kReasonVersion, "9.0"));
  console_->queue_session_answer(consolesim::SessionAnswer::refuse(consolesim::kReasonVersion, "8.0"));
  console_->queue_session_answer(consolesim::SessionAnswer::refuse(consolesim::kReasonVersion, "10.0"));
  ASSERT_NO_FATAL_FAILURE(Init(false, handle));
  ASSERT_EQ(vexlin_session_start(&session_), VEXLIN_ERR_SUCCESS);
  EXPECT_TRUE(quits_.wait(20000));
  ASSERT_EQ(vexlin_session_join(&session_), VEXLIN_ERR_SUCCESS);
  {
    std::lock_guard<std::mutex> lock(quits_.mutex);
    ASSERT_EQ(quits_.reasons.size(), 1u) << "every session ends with exactly one quit event";
    EXPECT_EQ(quits_.reasons[0], VEXLIN_QUIT_REASON_SESSION_REQUEST_RP_VERSION_MISMATCH);
  }
  std::vector<std::string> sent;
  for (const consolesim::Request &r : console_->session_requests()) {
    const std::string *v = r.header("Rp-Version");
    sent.push_back(r.path + " " + (v ? *v : "-"));
  }
  EXPECT_EQ(sent, (std::vector<std::string>{"/cn/gen4/rp/sess/init 10.0", "/cn0/rp/session 9.0",
                                            "/cn0/rp/session 8.0"}));
}

}  // namespace
