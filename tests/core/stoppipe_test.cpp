// The stop pipe: waits it cancels, resets, and the cancellable connect.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "vexlin/common.h"
#include "vexlin/stoppipe.h"

namespace {
using Clock = std::chrono::steady_clock;
}

TEST(StopPipe, StopEndsALongWaitQuickly) {
  vexlin_stop_pipe_t pipe;
  ASSERT_EQ(vexlin_stop_pipe_init(&pipe), VEXLIN_ERR_SUCCESS);
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  auto start = Clock::now();
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    vexlin_stop_pipe_stop(&pipe);
  });
  EXPECT_EQ(vexlin_stop_pipe_select_single(&pipe, fds[0], false, 5000), VEXLIN_ERR_CANCELED);
  stopper.join();
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
  close(fds[0]);
  close(fds[1]);
  vexlin_stop_pipe_fini(&pipe);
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
