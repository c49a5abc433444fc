// The connection test against the console's side of tests/peers over the loopback flows: the
// sizes found by bisection, the ping test's average, and the failure values of consoles that
// stop answering. Waits of seconds run on the test clock.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <netdb.h>
#include <string>
#include <thread>
#include <vector>

#include "console_senkusha.h"
#include "loopflows.h"
#include "platform/clock.h"
#include "senkusha.h"
#include "session_internal.h"

namespace {

using console_senkusha::Bytes;
using console_senkusha::Options;

// Lets the client's wait for a pong run out on the test clock. The client starts that wait
// right after its ping leaves; the moment of real time first lets it begin, so that the wait
// does not reckon its limit from the time already moved on.
void pass_pong_timeout() {
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  platform::clock_advance_us(1001000);
}

// The console's record of the client's DISCONNECT; the client does not wait for the console to
// read it, so an expected one is waited for (bounded).
std::string disconnect_reason(console_senkusha::Console &console, bool expected) {
  for (int i = 0; i < 400 && expected && console.disconnect_reason().empty(); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return console.disconnect_reason();
}

constexpr uint32_t kUnset32 = 0xdeadbeefu;
constexpr uint64_t kUnset64 = 0xdeadbeefdeadbeefull;

class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(vexlin_lib_init(), VEXLIN_ERR_SUCCESS);
    loopflows::reset();
    vexlin_log_init(&log_, VEXLIN_LOG_ALL, &ConnectionTest::on_log, this);
    addr_.sin_family = AF_INET;
    addr_.sin_port = htons(9295);
    inet_pton(AF_INET, "127.0.0.1", &addr_.sin_addr);
    ai_.ai_family = AF_INET;
    ai_.ai_socktype = SOCK_STREAM;
    ai_.ai_addr = reinterpret_cast<sockaddr *>(&addr_);
    ai_.ai_addrlen = sizeof addr_;
    session_.log = &log_;
    session_.selected_addrinfo = &ai_;
    session_.tunnel_handle = 7;
  }
  void TearDown() override {
    console_.stop();
    loopflows::reset();
    platform::clock_set_manual(false);
  }

  void start(const Options &options) {
    ASSERT_TRUE(console_.start(options));
    loopflows::redirect_port(VEXLIN_SENKUSHA_PORT, console_.port());
  }

  VexlinErrorCode run() {
    vexlin_senkusha_t senkusha;
    VexlinErrorCode err = vexlin_senkusha_init(&senkusha, &session_);
    if (err != VEXLIN_ERR_SUCCESS) return err;
    err = vexlin_senkusha_run(&senkusha, &mtu_in_, &mtu_out_, &rtt_us_, nullptr);
    vexlin_senkusha_fini(&senkusha);
    return err;
  }

  // The client's MTU commands as the console has them once it holds `n`: the last one is sent
  // just before the run ends and reaches the console's thread after that (waits at most 10 s).
  std::vector<console_senkusha::ClientMtuCommand> client_mtu_commands(size_t n) {
    for (int i = 0; i < 10000 && console_.client_mtu_commands().size() < n; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return console_.client_mtu_commands();
  }

  // Runs the test on a thread of its own while moving the test clock on in steps of `step_ms`
  // whenever `stalled` says the console has stopped answering.
  VexlinErrorCode run_driven(const std::function<bool()> &stalled, uint64_t step_ms = 100) {
    platform::clock_set_manual(true);
    std::atomic<bool> done{false};
    VexlinErrorCode err = VEXLIN_ERR_UNKNOWN;
    std::thread runner([&] {
      err = run();
      done = true;
    });
    for (int i = 0; i < 20000 && !done; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      if (stalled()) platform::clock_advance_us(step_ms * 1000);
    }
    runner.join();
    return err;
  }

  size_t log_count(const std::string &needle) {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const std::string &l : logs_) n += l.find(needle) != std::string::npos;
    return n;
  }

  static void on_log(uint32_t, const char *text, void *user) {
    auto *self = static_cast<ConnectionTest *>(user);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->logs_.emplace_back(text);
    if (getenv("SENKUSHA_LOG")) fprintf(stderr, "%s\n", text);
  }

  console_senkusha::Console console_;
  vexlin_log_t log_{};
  sockaddr_in addr_{};
  addrinfo ai_{};
  vexlin_session_t session_{};
  uint32_t mtu_in_ = kUnset32, mtu_out_ = kUnset32;
  uint64_t rtt_us_ = kUnset64;
  std::mutex mutex_;
  std::vector<std::string> logs_;
};

TEST_F(ConnectionTest, FindsTheLargestSizesTheConsoleAnswers) {
  struct Case {
    uint32_t in_limit, out_limit, in, out, final_max;
  };
  const Case cases[] = {
      {1000, 1200, 1000, 1200, 1201},
      {1454, 1454, 1454, 1454, 1454},  // one request each way
      {600, 1454, 600, 1453, 1454},    // the outbound search starts at the inbound size
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.in_limit);
    Options options;
    options.mtu_in_limit = c.in_limit;
    options.mtu_out_limit = c.out_limit;
    start(options);
    ASSERT_EQ(run(), VEXLIN_ERR_SUCCESS);
    EXPECT_EQ(mtu_in_, c.in);
    EXPECT_EQ(mtu_out_, c.out);
    EXPECT_NE(rtt_us_, kUnset64);
    // The disconnect is the client's last message: once the console has it, it has read the rest.
    EXPECT_EQ(disconnect_reason(console_, true), "Client Disconnecting");

    EXPECT_EQ(console_.protocol_versions(), std::vector<uint32_t>{9});
    EXPECT_TRUE(console_.big_received());
    EXPECT_EQ(console_.echo_commands(), (std::vector<bool>{true, false}));
    EXPECT_EQ(console_.ping_count(), 10u);
    const auto requests = console_.mtu_requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].size, 1454u);
    for (size_t i = 0; i < requests.size(); i++) EXPECT_EQ(requests[i].id, i + 1) << "one id per attempt, in order";
    if (c.in_limit == 1454) {
      EXPECT_EQ(requests.size(), 1u);
    }
    const auto commands = client_mtu_commands(2);
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0].id, 1u);
    EXPECT_EQ(commands[0].size, c.in);
    EXPECT_TRUE(commands[0].start);
    EXPECT_EQ(commands[0].inbound_mtu, c.in);
    EXPECT_EQ(commands[1].id, 2u);
    EXPECT_EQ(commands[1].size, c.final_max);
    EXPECT_FALSE(commands[1].start);
    // The outbound pings are the tested size less the IPv4 and UDP headers, padded with the letters.
    const auto sizes = console_.mtu_ping_sizes();
    ASSERT_FALSE(sizes.empty());
    EXPECT_EQ(sizes[0], c.in - 28);
    for (const Bytes &d : console_.takion().received()) {
      if (d.empty() || d[0] != 3 || d.size() <= 548) continue;
      for (size_t k = 0; 26 + k < d.size(); k++) ASSERT_EQ(d[26 + k], "VEXLIN"[k % 6]) << k;
    }
    console_.stop();
    loopflows::reset();
  }
}

TEST_F(ConnectionTest, AConsoleThatNeverAnswersMtuGivesTheMinimum) {
  Options options;
  options.mtu_in_limit = 0;
  options.mtu_out_limit = 0;
  start(options);
  ASSERT_EQ(run(), VEXLIN_ERR_SUCCESS);
  EXPECT_EQ(mtu_in_, 576u);
  EXPECT_EQ(mtu_out_, 576u);
  const auto requests = console_.mtu_requests();
  ASSERT_EQ(requests.size(), 30u) << "3 attempts at each of 10 sizes down to 577";
  EXPECT_EQ(requests.back().size, 577u);
  EXPECT_EQ(requests.back().id, 30u);
  EXPECT_EQ(console_.mtu_ping_sizes(), (std::vector<size_t>{548, 548, 548}));
  const auto commands = client_mtu_commands(2);
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[1].size, 576u);
}

TEST_F(ConnectionTest, TheRoundTripTimeIsTheAverageOfThePongsThatArrived) {
  // On the test clock each answered ping takes (number + 1) ms; odd pings are never answered, and
  // ping 0 is answered with a wrong tag, which does not end its wait.
  Options options;
  options.before_pong = [this](uint16_t number, Bytes &ping) {
    if (number == 0) {
      Bytes wrong = ping;
      wrong[25] ^= 0xff;
      console_.takion().send_raw(wrong);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (number == 0 || number % 2 == 1) {
      pass_pong_timeout();
      return false;
    }
    platform::clock_advance_us((number + 1) * 1000u);
    return true;
  };
  start(options);
  platform::clock_set_manual(true);
  ASSERT_EQ(run(), VEXLIN_ERR_SUCCESS);
  EXPECT_EQ(rtt_us_, 6000u) << "(3 + 5 + 7 + 9) / 4 ms";
  EXPECT_EQ(log_count("Senkusha received Pong with invalid tag"), 1u);
  EXPECT_EQ(log_count("Senkusha pong receive timeout"), 6u);
  EXPECT_EQ(log_count("Senkusha received Pong, RTT = "), 4u);
  EXPECT_EQ(log_count("retries 3, timeout 30 ms"), 2u) << "5 x 6 ms";
  EXPECT_EQ(mtu_in_, 1454u);
}

TEST_F(ConnectionTest, NoPongAtAllFailsThePingTest) {
  Options options;
  options.before_pong = [](uint16_t, Bytes &) {
    pass_pong_timeout();
    return false;
  };
  start(options);
  platform::clock_set_manual(true);
  EXPECT_EQ(run(), VEXLIN_ERR_UNKNOWN);
  EXPECT_EQ(log_count("Senkusha Ping test did not receive a single Pong"), 1u);
  EXPECT_EQ(console_.ping_count(), 10u);
  EXPECT_EQ(rtt_us_, kUnset64);
  EXPECT_EQ(mtu_in_, kUnset32);
  EXPECT_TRUE(console_.mtu_requests().empty());
  EXPECT_EQ(disconnect_reason(console_, true), "Client Disconnecting");
}

TEST_F(ConnectionTest, AConsoleThatStopsAnsweringEndsTheTestWithATimeout) {
  struct Case {
    const char *name;
    Options options;
    std::function<bool(console_senkusha::Console &)> stalled;
    const char *log;
    bool disconnects;
    bool measured;  // RTT and inbound MTU written
  };
  Options silent, no_ack, no_bang, no_data_ack, no_client_mtu;
  silent.answer_init = false;
  no_data_ack.ack_data = false;
  no_ack.answer_protocol_request = false;
  no_bang.answer_big = false;
  no_client_mtu.answer_client_mtu = false;
  const Case cases[] = {
      {"silent", silent, [](console_senkusha::Console &) { return true; }, "Senkusha connect timeout", false, false},
      {"no version ack", no_ack, [](console_senkusha::Console &c) { return !c.protocol_versions().empty(); },
       "Senkusha set takion version receive timeout", false, false},
      {"no bang", no_bang, [](console_senkusha::Console &c) { return c.big_received(); },
       "Senkusha bang receive timeout", false, false},
      {"no data ack", no_data_ack, [](console_senkusha::Console &c) { return !c.echo_commands().empty(); },
       "Senkusha data ack for echo command receive timeout", true, false},
      {"no client mtu", no_client_mtu, [](console_senkusha::Console &c) { return !c.client_mtu_commands().empty(); },
       "Senkusha Client MTU Command from server receive timeout", true, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    mtu_in_ = mtu_out_ = kUnset32;
    rtt_us_ = kUnset64;
    start(c.options);
    EXPECT_EQ(run_driven([&] { return c.stalled(console_); }), VEXLIN_ERR_TIMEOUT);
    EXPECT_EQ(log_count(c.log), 1u);
    EXPECT_EQ(log_count("Senkusha closed takion"), 1u);
    EXPECT_EQ(disconnect_reason(console_, c.disconnects).empty(), !c.disconnects);
    EXPECT_EQ(mtu_in_ != kUnset32, c.measured);
    EXPECT_EQ(rtt_us_ != kUnset64, c.measured);
    EXPECT_EQ(mtu_out_, kUnset32);
    console_.stop();
    loopflows::reset();
    platform::clock_set_manual(false);
    std::lock_guard<std::mutex> lock(mutex_);
    logs_.clear();
  }
}

TEST(ConnectionTestTimeout, FollowsTheRoundTripTime) {
  const std::pair<uint64_t, uint64_t> cases[] = {
      {0, 5},      {500, 5},    {1199, 5},   {1200, 6},   {40000, 200},
      {100199, 500}, {100200, 500}, {200000, 500}, {99999, 499},
  };
  for (const auto &[rtt_us, ms] : cases) EXPECT_EQ(vexlin_senkusha_mtu_timeout_ms(rtt_us), ms) << rtt_us;
}

}  // namespace
