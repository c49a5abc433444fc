// The stream transport over the real tunnel library, where the tunnel's receive thread takes its
// datagrams (direct mode): the console's side of the transport (tests/peers/console_takion.h)
// listens on the console's tunnel address in the harness's gateway namespace, and our client
// brings its own userspace tunnel up with "prepare-key" and a signed "connect". The receive
// thread's idle sleep is lengthened to ten minutes, so that only the wake-ups a reorder gap and
// the flow's end bring keep the gap's deadline and end the transport. Needs root and
// namespaces: skipped outside CI when they are missing, failed in CI.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "console_takion.h"
#include "e2e/tunnel_fixture.h"
#include "harness/netns_harness.h"
#include "takion.h"
#include "tunnel/auth_signer.h"
#include "tunnel/user_dirs.h"
#include "vantro_transport.h"

namespace {

using console_takion::Bytes;

constexpr uint64_t kIdleWaitUs = 600000000;  // longer than any test here runs
constexpr auto kLimit = std::chrono::seconds(20);
const Bytes kVideoPayload = {0x42, 1, 2, 3, 4, 5};
const char kDirectLine[] = "Takion datagrams now taken on the tunnel's receive thread";

vexlin_takion_av_packet_t video(uint16_t index, uint16_t unit = 0) {
  return console_takion::Console::video_packet(index, unit);
}

// What the transport raised and logged; any thread.
struct Seen {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<VexlinTakionEventType> events;
  std::vector<uint16_t> videos;  // packet indices of the video delivered, in order
  std::vector<std::string> logs;

  static void on_event(vexlin_takion_event_t *event, void *user) {
    auto *self = static_cast<Seen *>(user);
    {
      std::lock_guard<std::mutex> lock(self->mutex);
      self->events.push_back(event->type);
      if (event->type == VEXLIN_TAKION_EVENT_TYPE_AV && event->av->is_video)
        self->videos.push_back(event->av->packet_index);
    }
    self->changed.notify_all();
  }
  static void on_log(uint32_t, const char *text, void *user) {
    auto *self = static_cast<Seen *>(user);
    {
      std::lock_guard<std::mutex> lock(self->mutex);
      self->logs.emplace_back(text);
    }
    self->changed.notify_all();
  }
  bool wait(const std::function<bool()> &pred) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, kLimit, pred);
  }
  // Under mutex.
  size_t count(VexlinTakionEventType type) const {
    size_t n = 0;
    for (VexlinTakionEventType e : events) n += e == type;
    return n;
  }
  bool logged(const std::string &needle) const {
    for (const std::string &l : logs)
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }
};

class TakionThroughTunnel : public vantro_harness::NetnsTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(vexlin_lib_init(), VEXLIN_ERR_SUCCESS);
    vexlin_log_init(&log_, VEXLIN_LOG_ALL, &Seen::on_log, &seen_);
  }

  void TearDown() override {
    if (open_) vexlin_takion_close(takion_.get());
    console_.stop();
    VantroLinuxShutdown();
    if (session_port_ >= 0) close(session_port_);
    NetnsTest::TearDown();
  }

  // The gateway without echo servers, the console's transport on the console's stream port,
  // and a tunnel from the client namespace.
  void BringUp() {
    VTEST_REQUIRE_SIGNING_KEY(key_);
    VANTRO_NETNS_UP_WITHOUT_ECHO();
    vantro_harness::Gateway &gw = gateway();
    console_addr_ = gw.env("CONSOLE_ADDR");
    {
      vantro_harness::ScopedNetns in(gw.env("GATEWAY_NS"));
      ASSERT_TRUE(in.ok());
      console_takion::Options options;
      options.address = console_addr_;
      options.port = 9296;
      ASSERT_TRUE(console_.start(options));
      ASSERT_TRUE(ListenForTheProbe());
    }
    vantro_harness::ScopedNetns in(gw.env("CLIENT_NS"));
    ASSERT_TRUE(in.ok());
    ASSERT_EQ(tunnelfix::ConnectClient(key_.get(), gw, console_addr_), "");
    handle_ = VantroLinuxActiveHandle();
    ASSERT_GE(handle_, 1u);
  }

  // The tunnel's connect tries the console's session port: a listener whose backlog takes it.
  bool ListenForTheProbe() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(9295);
    if (inet_pton(AF_INET, console_addr_.c_str(), &a.sin_addr) != 1) return false;
    session_port_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return session_port_ >= 0 && bind(session_port_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
           listen(session_port_, 8) == 0;
  }

  // Connects without stream ciphers, so that direct mode starts with the connection; waits
  // until the tunnel's receive thread takes the datagrams.
  void Connect() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(9296);
    ASSERT_EQ(inet_pton(AF_INET, console_addr_.c_str(), &a.sin_addr), 1);
    addr_ = a;
    vexlin_takion_connect_info_t info{};
    info.log = &log_;
    info.sa = reinterpret_cast<sockaddr *>(&addr_);
    info.sa_len = sizeof addr_;
    info.ip_dontfrag = true;
    info.cb = &Seen::on_event;
    info.cb_user = &seen_;
    info.enable_crypt = false;
    info.protocol_version = 12;
    info.close_socket_on_end = true;
    info.tunnel_handle = handle_;
    info.direct_idle_wait_us = kIdleWaitUs;
    takion_ = std::make_unique<vexlin_takion_t>();
    ASSERT_EQ(vexlin_takion_connect(takion_.get(), &info, nullptr), VEXLIN_ERR_SUCCESS);
    open_ = true;
    ASSERT_TRUE(seen_.wait([&] { return seen_.count(VEXLIN_TAKION_EVENT_TYPE_CONNECTED) == 1; }));
    ASSERT_TRUE(seen_.wait([&] { return seen_.logged(kDirectLine); }));
  }

  vtest::UserDirs dirs_;
  vtest::Pkey key_;
  std::string console_addr_;
  uint64_t handle_ = 0;
  console_takion::Console console_;
  sockaddr_in addr_{};
  vexlin_log_t log_{};
  Seen seen_;
  std::unique_ptr<vexlin_takion_t> takion_;
  bool open_ = false;
  int session_port_ = -1;
};

// Unit 5 of its frame opens the queue at 100 with 100..104 missing, and nothing follows: the gap
// opened on the tunnel's thread wakes the sleeping receive thread, which skips it at its deadline.
TEST_F(TakionThroughTunnel, VideoBehindAGapNeverFilledIsDeliveredAtTheDeadlineWithNothingMore) {
  ASSERT_NO_FATAL_FAILURE(BringUp());
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(Connect());
  console_.send_av(12, video(105, 5), kVideoPayload);
  ASSERT_TRUE(seen_.wait([&] { return !seen_.videos.empty(); }))
      << "the video behind the gap waited for the receive thread's idle sleep";
  std::lock_guard<std::mutex> lock(seen_.mutex);
  EXPECT_EQ(seen_.videos, (std::vector<uint16_t>{105}));
  EXPECT_TRUE(seen_.logged("Takion AV reorder timeout: skipping 5 missing packet(s) before 0x69"));
  EXPECT_EQ(vexlin_takion_dropped_packets(takion_.get()), 0u);
}

// The console streams video with every tenth packet missing (a gap opens again and again) while
// the client closes the transport: the close ends, DISCONNECTED is the last event, and the
// datagrams that still come after the transport was freed reach nothing of it.
TEST_F(TakionThroughTunnel, ClosingWhileVideoFlowsEndsCleanlyAndNothingRunsAfterTheFree) {
  ASSERT_NO_FATAL_FAILURE(BringUp());
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(Connect());
  std::atomic<bool> stop{false};
  std::atomic<uint32_t> sent{0};
  std::thread streamer([&] {
    for (uint16_t index = 0; !stop.load(); index++) {
      if (index % 10 != 9) console_.send_av(12, video(index, index % 8), kVideoPayload);
      sent.fetch_add(1);
      if (index % 32 == 31) std::this_thread::yield();
    }
  });
  const bool flowing = seen_.wait([&] { return seen_.videos.size() >= 300; });
  vexlin_takion_close(takion_.get());
  open_ = false;
  size_t events_at_close = 0;
  {
    std::lock_guard<std::mutex> lock(seen_.mutex);
    events_at_close = seen_.events.size();
    ASSERT_FALSE(seen_.events.empty());
    EXPECT_EQ(seen_.events.back(), VEXLIN_TAKION_EVENT_TYPE_DISCONNECTED);
    EXPECT_EQ(seen_.count(VEXLIN_TAKION_EVENT_TYPE_DISCONNECTED), 1u);
  }
  takion_.reset();
  // The console goes on for as many packets again as it sent until now.
  const uint32_t until = sent.load() * 2;
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  while (sent.load() < until && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  stop = true;
  streamer.join();
  EXPECT_TRUE(flowing) << "the video did not flow before the close";
  std::lock_guard<std::mutex> lock(seen_.mutex);
  EXPECT_EQ(seen_.events.size(), events_at_close);
}

// The tunnel ends under a connected transport: the flow's end reaches the sleeping receive
// thread at once (its idle sleep is ten minutes here), which ends the transport with DISCONNECTED.
TEST_F(TakionThroughTunnel, TheTunnelsEndEndsTheTransportAtOnce) {
  ASSERT_NO_FATAL_FAILURE(BringUp());
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(Connect());
  console_.send_av(12, video(0), kVideoPayload);
  ASSERT_TRUE(seen_.wait([&] { return !seen_.videos.empty(); }));
  VantroLinuxShutdown();
  EXPECT_TRUE(seen_.wait([&] { return seen_.count(VEXLIN_TAKION_EVENT_TYPE_DISCONNECTED) == 1; }))
      << "the flow's end waited for the receive thread's idle sleep";
  std::lock_guard<std::mutex> lock(seen_.mutex);
  EXPECT_TRUE(seen_.logged("Takion private read failed"));
}

}  // namespace
