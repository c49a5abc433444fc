// The stop pipe: waits it cancels, resets, and the cancellable connect; sends that never
// raise SIGPIPE.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "vexlin/common.h"
#include "privatesocket.h"
#include "vexlin/stoppipe.h"

namespace {
using Clock = std::chrono::steady_clock;
}

TEST(StopPipe, StopEndsALongWaitQuickly) {
  vexlin_stop_pipe_t pipe;
  ASSERT_EQ(vexlin_stop_pipe_init(&pipe), VEXLIN_ERR_SUCCESS);
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  // Measured from the stop itself; the best of a few rounds, so that a loaded machine that
  // schedules the waiter late once does not count as a slow stop.
  auto best = std::chrono::milliseconds(5000);
  for (int round = 0; round < 5; round++) {
    ASSERT_EQ(vexlin_stop_pipe_reset(&pipe), VEXLIN_ERR_SUCCESS);
    std::atomic<Clock::rep> stopped_at{0};
    std::thread stopper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      stopped_at = Clock::now().time_since_epoch().count();
      vexlin_stop_pipe_stop(&pipe);
    });
    const auto start = Clock::now();
    EXPECT_EQ(vexlin_stop_pipe_select_single(&pipe, fds[0], false, 5000), VEXLIN_ERR_CANCELED);
    const auto end = Clock::now();
    stopper.join();
    EXPECT_LT(end - start, std::chrono::milliseconds(1000)) << "the 5-second wait ran on";
    const auto took = end - Clock::time_point(Clock::duration(stopped_at.load()));
    best = std::min(best, std::chrono::duration_cast<std::chrono::milliseconds>(took));
  }
  EXPECT_LT(best, std::chrono::milliseconds(5)) << "a stop ends the wait within a few milliseconds";
  close(fds[0]);
  close(fds[1]);
  vexlin_stop_pipe_fini(&pipe);
}

// The receive loops test the stop between datagrams without waiting: the test follows stop and
// reset made on another thread, and a pipe without its event answers that it cannot be tested.
TEST(StopPipe, TestWithoutWaitFollowsStopAndReset) {
  vexlin_stop_pipe_t pipe;
  ASSERT_EQ(vexlin_stop_pipe_init(&pipe), VEXLIN_ERR_SUCCESS);
  EXPECT_EQ(vexlin_stop_pipe_test(&pipe), 0);
  std::thread([&] { vexlin_stop_pipe_stop(&pipe); }).join();
  EXPECT_EQ(vexlin_stop_pipe_test(&pipe), 1);
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  EXPECT_EQ(vexlin_stop_pipe_select_single(&pipe, fds[0], false, 1000), VEXLIN_ERR_CANCELED);
  std::thread([&] { EXPECT_EQ(vexlin_stop_pipe_reset(&pipe), VEXLIN_ERR_SUCCESS); }).join();
  EXPECT_EQ(vexlin_stop_pipe_test(&pipe), 0);
  EXPECT_EQ(vexlin_stop_pipe_select_single(&pipe, fds[0], false, 0), VEXLIN_ERR_TIMEOUT);
  close(fds[0]);
  close(fds[1]);
  vexlin_stop_pipe_fini(&pipe);
  EXPECT_EQ(vexlin_stop_pipe_test(&pipe), -1);
}

// A send to a peer that has gone fails with EPIPE and never raises SIGPIPE: the sends carry
// MSG_NOSIGNAL, and vexlin_lib_init ignores the signal for every other write of the process.
TEST(Sockets, SendToAClosedPeerFailsWithoutSigpipe) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ASSERT_EQ(sigaction(SIGPIPE, &dfl, nullptr), 0);  // a signal now would end the test process
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  close(fds[1]);
  errno = 0;
  EXPECT_EQ(vexlin_private_socket_send(fds[0], "x", 1, 0), -1);
  EXPECT_EQ(errno, EPIPE);

  ASSERT_EQ(vexlin_lib_init(), VEXLIN_ERR_SUCCESS);
  errno = 0;
  EXPECT_EQ(write(fds[0], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  close(fds[0]);
  struct sigaction now {};
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
}

TEST(StopPipe, SetBeforeWaitWinsOverReadySocketAndResetRearms) {
  vexlin_stop_pipe_t pipe;
  ASSERT_EQ(vexlin_stop_pipe_init(&pipe), VEXLIN_ERR_SUCCESS);
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  vexlin_stop_pipe_stop(&pipe);
  EXPECT_EQ(vexlin_stop_pipe_select_single(&pipe, fds[0], false, 1000), VEXLIN_ERR_CANCELED);
  EXPECT_EQ(vexlin_stop_pipe_select_single(&pipe, VEXLIN_INVALID_SOCKET, false, 1000), VEXLIN_ERR_CANCELED);
  ASSERT_EQ(vexlin_stop_pipe_reset(&pipe), VEXLIN_ERR_SUCCESS);
  EXPECT_EQ(vexlin_stop_pipe_select_single(&pipe, fds[0], false, 1000), VEXLIN_ERR_SUCCESS);
  EXPECT_EQ(vexlin_stop_pipe_select_single(&pipe, VEXLIN_INVALID_SOCKET, false, 10), VEXLIN_ERR_TIMEOUT);
  EXPECT_EQ(vexlin_stop_pipe_select_single(&pipe, fds[0], true, 1000), VEXLIN_ERR_SUCCESS);
  close(fds[0]);
  close(fds[1]);
  vexlin_stop_pipe_fini(&pipe);
}

TEST(StopPipe, ConnectRefusedOnLoopbackIs7AndConnectSucceeds) {
  ASSERT_EQ(vexlin_lib_init(), VEXLIN_ERR_SUCCESS);
  // A listening socket gives a port; closing it leaves a port nobody listens on.
  int l = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(l, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  getsockname(l, reinterpret_cast<sockaddr *>(&addr), &len);
  ASSERT_EQ(listen(l, 1), 0);

  vexlin_stop_pipe_t pipe;
  ASSERT_EQ(vexlin_stop_pipe_init(&pipe), VEXLIN_ERR_SUCCESS);
  int s = socket(AF_INET, SOCK_STREAM, 0);
  vexlin_socket_set_nonblock(s, true);
  EXPECT_EQ(vexlin_stop_pipe_connect(&pipe, s, reinterpret_cast<sockaddr *>(&addr), sizeof addr, 2000),
            VEXLIN_ERR_SUCCESS);
  close(s);
  close(l);

  s = socket(AF_INET, SOCK_STREAM, 0);
  vexlin_socket_set_nonblock(s, true);
  EXPECT_EQ(vexlin_stop_pipe_connect(&pipe, s, reinterpret_cast<sockaddr *>(&addr), sizeof addr, 2000),
            VEXLIN_ERR_CONNECTION_REFUSED);
  close(s);
  vexlin_stop_pipe_fini(&pipe);
}

TEST(LibInit, RandomAndAlignedBlocks) {
  ASSERT_EQ(vexlin_lib_init(), VEXLIN_ERR_SUCCESS);
  uint8_t a[32] = {}, b[32] = {};
  EXPECT_EQ(vexlin_random_bytes_crypt(a, sizeof a), VEXLIN_ERR_SUCCESS);
  EXPECT_EQ(vexlin_random_bytes_crypt(b, sizeof b), VEXLIN_ERR_SUCCESS);
  EXPECT_NE(memcmp(a, b, sizeof a), 0);
  void *block = vexlin_aligned_alloc(64, 1000);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 64, 0u);
  vexlin_aligned_free(block);
}
