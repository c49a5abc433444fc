// The private-socket bridge over the loopback flows: refusals, the table limit, waits that see
// the stop pipe, failure texts and data through bound sockets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "loopflows.h"
#include "platform/clock.h"
#include "platform/socket.h"
#include "vexlin/common.h"
#include "privatesocket.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
constexpr uint64_t kHandle = 7;

sockaddr_in ipv4(const char *host, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, host, &a.sin_addr);
  return a;
}

const sockaddr *sa(const sockaddr_in &a) { return reinterpret_cast<const sockaddr *>(&a); }

// A loopback socket that a test peer listens on, and its port.
int listen_on(int type, uint16_t *port) {
  int fd = socket(AF_INET, type, 0);
  sockaddr_in a = ipv4("127.0.0.1", 0);
  if (bind(fd, sa(a), sizeof a) != 0) return -1;
  if (type == SOCK_STREAM && listen(fd, 64) != 0) return -1;
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

class Bridge : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(vexlin_lib_init(), VEXLIN_ERR_SUCCESS);
    loopflows::reset();
    ASSERT_EQ(vexlin_stop_pipe_init(&pipe_), VEXLIN_ERR_SUCCESS);
  }
  void TearDown() override {
    vexlin_stop_pipe_fini(&pipe_);
    loopflows::reset();
    platform::clock_set_manual(false);
  }
  vexlin_stop_pipe_t pipe_;
};

}  // namespace

TEST_F(Bridge, RefusesWrongPortsFamiliesAndArguments) {
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(9295);
  inet_pton(AF_INET6, "fe80::1", &v6.sin6_addr);
  const sockaddr_in tcp_ok = ipv4("127.0.0.1", 9295);
  struct Case {
    const char *name;
    int type;
    uint64_t handle;
    const sockaddr *addr;
    socklen_t len;
  };
  const sockaddr_in to9296 = ipv4("127.0.0.1", 9296), to9295 = ipv4("127.0.0.1", 9295),
                    to80 = ipv4("127.0.0.1", 80);
  const Case cases[] = {
      {"tcp to 9296", SOCK_STREAM, kHandle, sa(to9296), sizeof to9296},
      {"udp to 9295", SOCK_DGRAM, kHandle, sa(to9295), sizeof to9295},
      {"udp to 80", SOCK_DGRAM, kHandle, sa(to80), sizeof to80},
      {"ipv6", SOCK_STREAM, kHandle, reinterpret_cast<const sockaddr *>(&v6), sizeof v6},
      {"handle 0", SOCK_STREAM, 0, sa(tcp_ok), sizeof tcp_ok},
      {"null address", SOCK_STREAM, kHandle, nullptr, sizeof tcp_ok},
      {"short address", SOCK_STREAM, kHandle, sa(tcp_ok), 8},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    int s = socket(c.addr && c.addr->sa_family == AF_INET6 ? AF_INET6 : AF_INET, c.type, 0);
    errno = 0;
    EXPECT_EQ(vexlin_private_connect(c.handle, s, c.addr, c.len), -1);
    EXPECT_EQ(errno, WSAEACCES);
    EXPECT_EQ(vexlin_private_connect_with_stop(c.handle, s, c.addr, c.len, &pipe_), VEXLIN_ERR_NETWORK);
    EXPECT_FALSE(vexlin_private_socket_owned(s));
    EXPECT_EQ(vexlin_private_socket_close(s), 0);
  }
  EXPECT_EQ(loopflows::begin_count(), 0u);  // no flow was opened for any of them
}

TEST_F(Bridge, TunnelRefusalIsNetUnreachableAndDoubleBindIsRefused) {
  loopflows::set_active_handle(kHandle + 1);
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  const sockaddr_in to = ipv4("127.0.0.1", 9296);
  EXPECT_EQ(vexlin_private_connect(kHandle, s, sa(to), sizeof to), -1);
  EXPECT_EQ(errno, WSAENETUNREACH);
  loopflows::set_active_handle(kHandle);
  ASSERT_EQ(vexlin_private_connect(kHandle, s, sa(to), sizeof to), 0);
  EXPECT_EQ(vexlin_private_connect(kHandle, s, sa(to), sizeof to), -1);
  EXPECT_EQ(errno, WSAEACCES);
  EXPECT_EQ(loopflows::open_flow_count(), 1u);
  vexlin_private_socket_close(s);
  EXPECT_EQ(loopflows::open_flow_count(), 0u);
}

TEST_F(Bridge, The33rdBindingIsRefusedAndItsFlowClosed) {
  uint16_t port = 0;
  int peer = listen_on(SOCK_DGRAM, &port);
  ASSERT_GE(peer, 0);
  loopflows::redirect_port(9296, port);
  const sockaddr_in to = ipv4("127.0.0.1", 9296);
  std::vector<int> socks;
  for (int i = 0; i < VEXLIN_PRIVATE_SOCKET_SLOTS; i++) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_EQ(vexlin_private_connect(kHandle, s, sa(to), sizeof to), 0) << i;
    socks.push_back(s);
  }
  int extra = socket(AF_INET, SOCK_DGRAM, 0);
  EXPECT_EQ(vexlin_private_connect(kHandle, extra, sa(to), sizeof to), -1);
  EXPECT_EQ(errno, WSAENOBUFS);
  EXPECT_FALSE(vexlin_private_socket_owned(extra));
  EXPECT_EQ(loopflows::begin_count(), 33u);
  EXPECT_EQ(loopflows::open_flow_count(), 32u);  // the 33rd flow was closed again
  EXPECT_EQ(VantroWindowsFailure(loopflows::last_flow_id()), 7);
  vexlin_private_socket_close(extra);

  // A freed slot can be taken again.
  vexlin_private_socket_close(socks.back());
  socks.pop_back();
  int again = socket(AF_INET, SOCK_DGRAM, 0);
  EXPECT_EQ(vexlin_private_connect(kHandle, again, sa(to), sizeof to), 0);
  socks.push_back(again);
  for (int s : socks) vexlin_private_socket_close(s);
  EXPECT_EQ(loopflows::open_flow_count(), 0u);
  close(peer);
}

TEST_F(Bridge, StopDuringAFiveSecondConnectWaitEndsItWithin25ms) {
  loopflows::set_hold_dials(true);
  const sockaddr_in to = ipv4("127.0.0.1", 9295);
  // The best of three runs, so that one unlucky scheduling on a busy machine does not decide.
  auto best = milliseconds(10000);
  for (int run = 0; run < 3; run++) {
    vexlin_stop_pipe_reset(&pipe_);
    int s = socket(AF_INET, SOCK_STREAM, 0);
    Clock::time_point stopped_at;
    std::thread stopper([&] {
      std::this_thread::sleep_for(milliseconds(60));
      stopped_at = Clock::now();
      vexlin_stop_pipe_stop(&pipe_);
    });
    EXPECT_EQ(vexlin_private_connect_with_stop(kHandle, s, sa(to), sizeof to, &pipe_), VEXLIN_ERR_CANCELED);
    const Clock::time_point returned_at = Clock::now();
    stopper.join();  // stopped_at is the stopper's until it has ended
    auto took = std::chrono::duration_cast<milliseconds>(returned_at - stopped_at);
    EXPECT_LT(took, milliseconds(1000));
    best = std::min(best, took);
    EXPECT_TRUE(vexlin_private_socket_owned(s));  // bound to the closed flow until closed
    vexlin_private_socket_close(s);
    EXPECT_FALSE(vexlin_private_socket_owned(s));
  }
  EXPECT_LT(best, milliseconds(25));
  EXPECT_EQ(loopflows::open_flow_count(), 0u);
}

TEST_F(Bridge, ConnectWaitTimesOutAfterFiveSecondsOfTestClock) {
  loopflows::set_hold_dials(true);
  platform::clock_set_manual(true);
  const sockaddr_in to = ipv4("127.0.0.1", 9295);
  int s = socket(AF_INET, SOCK_STREAM, 0);
  std::atomic<bool> done{false};
  std::thread clock([&] {
    for (int i = 0; i < 500 && !done; i++) {
      std::this_thread::sleep_for(milliseconds(5));
      platform::clock_advance_us(100000);
    }
  });
  EXPECT_EQ(vexlin_private_connect_with_stop(kHandle, s, sa(to), sizeof to, &pipe_), VEXLIN_ERR_TIMEOUT);
  done = true;
  clock.join();
  EXPECT_EQ(loopflows::open_flow_count(), 0u);  // the flow is closed, the slot still bound
  EXPECT_TRUE(vexlin_private_socket_owned(s));
  vexlin_private_socket_close(s);
}

TEST_F(Bridge, UnlimitedWaitEndsOnlyByStopOrByTheFlowsFailure) {
  loopflows::set_hold_dials(true);
  const sockaddr_in to = ipv4("127.0.0.1", 9295);
  int s = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(vexlin_private_connect(kHandle, s, sa(to), sizeof to), 0);
  EXPECT_STREQ(vexlin_private_socket_failure_reason(s), "UNKNOWN");
  const unsigned long long flow = loopflows::last_flow_id();

  std::thread closer([&] {
    std::this_thread::sleep_for(milliseconds(80));
    VantroWindowsClose(flow);  // the tunnel ends the flow under the bridge
  });
  auto start = Clock::now();
  EXPECT_EQ(vexlin_private_socket_wait(&pipe_, s, true, VEXLIN_NO_TIMEOUT), VEXLIN_ERR_NETWORK);
  EXPECT_GE(Clock::now() - start, milliseconds(70));
  EXPECT_EQ(errno, WSAECONNABORTED);
  closer.join();
  // Closed flows are forgotten by the tunnel, which then reports them unavailable.
  EXPECT_STREQ(vexlin_private_socket_failure_reason(s), "FLOW_UNAVAILABLE");
  vexlin_private_socket_close(s);

  s = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(vexlin_private_connect(kHandle, s, sa(to), sizeof to), 0);
  std::thread stopper([&] {
    std::this_thread::sleep_for(milliseconds(80));
    vexlin_stop_pipe_stop(&pipe_);
  });
  EXPECT_EQ(vexlin_private_socket_wait(&pipe_, s, false, VEXLIN_NO_TIMEOUT), VEXLIN_ERR_CANCELED);
  stopper.join();
  vexlin_private_socket_close(s);
}

TEST_F(Bridge, FailureTextsFollowTheStoredReason) {
  loopflows::set_hold_dials(true);
  const sockaddr_in to = ipv4("127.0.0.1", 9295);
  const char *texts[] = {"UNKNOWN",          "FLOW_CLOSED",  "DIAL_FAILED",  "QUEUE_BYTE_LIMIT",
                         "QUEUE_PACKET_LIMIT", "READ_FAILED", "WRITE_FAILED", "FLOW_UNAVAILABLE"};
  for (int code = 1; code <= 7; code++) {
    SCOPED_TRACE(code);
    int s = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(vexlin_private_connect(kHandle, s, sa(to), sizeof to), 0);
    loopflows::fail_flow(loopflows::last_flow_id(), code);
    EXPECT_EQ(vexlin_private_socket_wait(&pipe_, s, false, 1000), VEXLIN_ERR_NETWORK);
    EXPECT_STREQ(vexlin_private_socket_failure_reason(s), texts[code]);
    vexlin_private_socket_close(s);
  }

  // A stop pipe that cannot be tested leaves reason 8.
  int s = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(vexlin_private_connect(kHandle, s, sa(to), sizeof to), 0);
  vexlin_stop_pipe_t broken;
  broken.fd = -1;
  EXPECT_EQ(vexlin_private_socket_wait(&broken, s, false, 1000), VEXLIN_ERR_NETWORK);
  EXPECT_STREQ(vexlin_private_socket_failure_reason(s), "CANCEL_WAIT_FAILED");
  vexlin_private_socket_close(s);
  EXPECT_STREQ(vexlin_private_socket_failure_reason(s), "FLOW_UNAVAILABLE");
}

TEST_F(Bridge, RefusedConnectIsConnectionRefusedWithDialFailed) {
  uint16_t port = 0;
  int l = listen_on(SOCK_STREAM, &port);
  close(l);  // nobody listens there any more
  loopflows::redirect_port(9295, port);
  const sockaddr_in to = ipv4("127.0.0.1", 9295);
  int s = socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(vexlin_private_connect_with_stop(kHandle, s, sa(to), sizeof to, &pipe_),
            VEXLIN_ERR_CONNECTION_REFUSED);
  EXPECT_STREQ(vexlin_private_socket_failure_reason(s), "DIAL_FAILED");
  vexlin_private_socket_close(s);
}

TEST_F(Bridge, BytesAndDatagramsPassThroughBoundSockets) {
  uint16_t tcp_port = 0, udp_port = 0;
  int listener = listen_on(SOCK_STREAM, &tcp_port);
  int udp_peer = listen_on(SOCK_DGRAM, &udp_port);
  loopflows::redirect_port(9295, tcp_port);
  loopflows::redirect_port(9297, udp_port);

  const sockaddr_in tcp_to = ipv4("127.0.0.1", 9295);
  int s = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(vexlin_private_connect_with_stop(kHandle, s, sa(tcp_to), sizeof tcp_to, &pipe_), VEXLIN_ERR_SUCCESS);
  int conn = accept(listener, nullptr, nullptr);
  ASSERT_GE(conn, 0);
  char buf[64];
  EXPECT_EQ(vexlin_private_socket_recv(s, buf, sizeof buf, 0), -1);
  EXPECT_EQ(errno, WSAEWOULDBLOCK);
  EXPECT_EQ(vexlin_private_socket_recv(s, buf, sizeof buf, MSG_OOB), -1);
  EXPECT_EQ(errno, WSAEOPNOTSUPP);
  EXPECT_EQ(vexlin_private_socket_send(s, "hi", 2, MSG_OOB), -1);
  EXPECT_EQ(errno, WSAEOPNOTSUPP);
  EXPECT_EQ(vexlin_private_socket_send(s, "hello", 5, 0), 5);
  ASSERT_EQ(recv(conn, buf, sizeof buf, 0), 5);
  ASSERT_EQ(send(conn, "world", 5, 0), 5);
  ASSERT_EQ(vexlin_private_socket_wait(&pipe_, s, false, 1000), VEXLIN_ERR_SUCCESS);
  EXPECT_EQ(vexlin_private_socket_recv(s, buf, 3, MSG_PEEK), 3);
  EXPECT_EQ(vexlin_private_socket_recv(s, buf, sizeof buf, 0), 5);
  EXPECT_EQ(std::string(buf, 5), "world");
  close(conn);
  ASSERT_EQ(vexlin_private_socket_wait(&pipe_, s, false, 1000), VEXLIN_ERR_SUCCESS);
  EXPECT_EQ(vexlin_private_socket_recv(s, buf, sizeof buf, 0), 0);  // end of the byte stream
  EXPECT_EQ(vexlin_private_socket_dropped_packets(s), 0u);
  vexlin_private_socket_close(s);

  const sockaddr_in udp_to = ipv4("127.0.0.1", 9297);
  int u = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_EQ(vexlin_private_connect_with_stop(kHandle, u, sa(udp_to), sizeof udp_to, &pipe_), VEXLIN_ERR_SUCCESS);
  EXPECT_EQ(vexlin_private_socket_send(u, "ping", 4, 0), 4);
  sockaddr_in from{};
  socklen_t from_len = sizeof from;
  ASSERT_EQ(recvfrom(udp_peer, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &from_len), 4);
  ASSERT_EQ(sendto(udp_peer, "0123456789", 10, 0, reinterpret_cast<sockaddr *>(&from), from_len), 10);
  ASSERT_EQ(vexlin_private_socket_wait(&pipe_, u, false, 1000), VEXLIN_ERR_SUCCESS);
  EXPECT_EQ(vexlin_private_socket_recv(u, buf, 4, 0), -1);
  EXPECT_EQ(errno, WSAEMSGSIZE);
  EXPECT_EQ(vexlin_private_socket_recv(u, buf, sizeof buf, 0), 10);
  // The receive for bound sockets only answers as the plain one does.
  ASSERT_EQ(sendto(udp_peer, "abcdef", 6, 0, reinterpret_cast<sockaddr *>(&from), from_len), 6);
  ASSERT_EQ(vexlin_private_socket_wait(&pipe_, u, false, 1000), VEXLIN_ERR_SUCCESS);
  EXPECT_EQ(vexlin_private_socket_recv_bound(u, buf, 2), -1);
  EXPECT_EQ(errno, WSAEMSGSIZE);
  EXPECT_EQ(vexlin_private_socket_recv_bound(u, buf, sizeof buf), 6);
  EXPECT_EQ(std::string(buf, 6), "abcdef");
  EXPECT_EQ(vexlin_private_socket_recv_bound(u, buf, sizeof buf), -1);
  EXPECT_EQ(errno, WSAEWOULDBLOCK);
  vexlin_private_socket_close(u);

  // Unbound sockets go to the OS unchanged.
  int plain[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, plain), 0);
  EXPECT_FALSE(vexlin_private_socket_owned(plain[0]));
  EXPECT_EQ(vexlin_private_socket_send(plain[0], "x", 1, 0), 1);
  // ... but for the receive for bound sockets only, which leaves their data alone.
  EXPECT_EQ(vexlin_private_socket_recv_bound(plain[1], buf, sizeof buf), -1);
  EXPECT_EQ(errno, WSAENOTCONN);
  EXPECT_EQ(vexlin_private_socket_recv(plain[1], buf, sizeof buf, 0), 1);
  EXPECT_EQ(vexlin_private_socket_wait(&pipe_, plain[0], false, 10), VEXLIN_ERR_NETWORK);
  EXPECT_STREQ(vexlin_private_socket_failure_reason(plain[0]), "FLOW_UNAVAILABLE");
  EXPECT_EQ(vexlin_private_socket_take_peak_wait_us(plain[0]), 0u);
  vexlin_private_socket_close(plain[0]);
  vexlin_private_socket_close(plain[1]);
  close(listener);
  close(udp_peer);
}
