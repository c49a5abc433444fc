// The HTTP-like response reader: status line, headers, and the receive loop over real sockets.
#include <gtest/gtest.h>

#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "http.h"
#include "vexlin/sock.h"

namespace {
struct ParseCase {
  std::string text;
  VexlinErrorCode rc;
  int code;
  int headers;
};
int count(const vexlin_http_header_t *h) {
  int n = 0;
  for (; h; h = h->next) n++;
  return n;
}
}  // namespace

TEST(HttpResponse, ParseTable) {
  const ParseCase cases[] = {
      {"HTTP/1.1 200 OK\r\nA: 1\r\nA: 2\r\n\r\n", VEXLIN_ERR_SUCCESS, 200, 2},
      {"HTTP/1.1 403 Forbidden\r\nRP-Application-Reason: 80108b09\r\n\r\n", VEXLIN_ERR_SUCCESS, 403, 1},
      {"HTTP/1.1 200 OK\r\n\r\n", VEXLIN_ERR_SUCCESS, 200, 0},
      {"HTTP/1.1 200", VEXLIN_ERR_INVALID_DATA, 0, 0},             // no line feed
      {"HTTP/1.1 200 OK\n", VEXLIN_ERR_INVALID_DATA, 0, 0},        // nothing after the status line
      {"HTTP/1.0 200 OK\r\n\r\n", VEXLIN_ERR_INVALID_DATA, 0, 0},
      {"HTTP/1.1", VEXLIN_ERR_INVALID_DATA, 0, 0},
      {"HTTP/1.1 OK\r\n\r\n", VEXLIN_ERR_INVALID_DATA, 0, 0},      // code 0
      {"HTTP/1.1 200 OK\r\nNoColon\r\n\r\n", VEXLIN_ERR_INVALID_DATA, 0, 0},
      {"HTTP/1.1 200 OK\r\nKey:\r\n\r\n", VEXLIN_ERR_INVALID_DATA, 0, 0},
      {"HTTP/1.1 200 OK\r\n: v\r\n\r\n", VEXLIN_ERR_INVALID_DATA, 0, 0},
      {"HTTP/1.1 200 OK\r\nKey: value", VEXLIN_ERR_INVALID_DATA, 0, 0},  // value reaches the end
      {"HTTP/1.1 200 OK\r\nKey", VEXLIN_ERR_INVALID_DATA, 0, 0},         // key reaches the end
  };
  for (const auto &c : cases) {
    std::string buf = c.text;
    vexlin_http_response_t resp;
    EXPECT_EQ(vexlin_http_response_parse(&resp, buf.data(), buf.size()), c.rc) << c.text;
    if (c.rc == VEXLIN_ERR_SUCCESS) {
      EXPECT_EQ(resp.code, c.code);
      EXPECT_EQ(count(resp.headers), c.headers);
    } else {
      EXPECT_EQ(resp.headers, nullptr);
    }
    vexlin_http_response_fini(&resp);
  }
}

TEST(HttpResponse, DuplicateKeyLookupFindsFirstOccurrence) {
  std::string buf = "HTTP/1.1 200 OK\r\nA: first\r\nB: x\r\nA: second\r\n\r\n";
  vexlin_http_response_t resp;
  ASSERT_EQ(vexlin_http_response_parse(&resp, buf.data(), buf.size()), VEXLIN_ERR_SUCCESS);
  EXPECT_STREQ(resp.headers->key, "A");  // the list is in reverse order
  EXPECT_STREQ(resp.headers->value, "second");
  EXPECT_STREQ(vexlin_http_header_find(resp.headers, "A"), "first");
  EXPECT_EQ(vexlin_http_header_find(resp.headers, "C"), nullptr);
  vexlin_http_response_fini(&resp);
  vexlin_http_response_fini(nullptr);
}

TEST(HttpHeader, NulEndsTheParse) {
  std::string buf("A: 1\r\nB: 2\0C: 3\r\n", 18);
  vexlin_http_header_t *h = nullptr;
  ASSERT_EQ(vexlin_http_header_parse(&h, buf.data(), buf.size()), VEXLIN_ERR_SUCCESS);
  EXPECT_EQ(count(h), 1);
  vexlin_http_header_free(h);
}

class RecvHeader : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ASSERT_EQ(vexlin_socket_set_nonblock(fds[0], true), VEXLIN_ERR_SUCCESS);
    ASSERT_EQ(vexlin_stop_pipe_init(&pipe), VEXLIN_ERR_SUCCESS);
  }
  void TearDown() override {
    close(fds[0]);
    if (fds[1] >= 0) close(fds[1]);
    vexlin_stop_pipe_fini(&pipe);
  }
  int fds[2] = {-1, -1};
  vexlin_stop_pipe_t pipe;
};

TEST_F(RecvHeader, EndSplitAcrossReadsLeavesTheRestInTheBuffer) {
  std::thread writer([&] {
    const char *parts[] = {"HTTP/1.1 200 OK\r\nA: 1\r", "\n\r", "\nBODY"};
    for (const char *p : parts) {
      ASSERT_GT(write(fds[1], p, strlen(p)), 0);
      usleep(20000);
    }
  });
  char buf[256];
  size_t header = 0, received = 0;
  VexlinErrorCode rc = vexlin_recv_http_header(fds[0], buf, sizeof buf, &header, &received, &pipe, 2000);
  writer.join();
  ASSERT_EQ(rc, VEXLIN_ERR_SUCCESS);
  EXPECT_EQ(header, strlen("HTTP/1.1 200 OK\r\nA: 1\r\n\r\n"));
  EXPECT_GE(received, header);
}

TEST_F(RecvHeader, TwoLineFeedsDoNotEndAHeader) {
  const char *text = "HTTP/1.1 200 OK\n\nA: 1\r\n\r\n";
  ASSERT_GT(write(fds[1], text, strlen(text)), 0);
  char buf[256];
  size_t header = 0, received = 0;
  ASSERT_EQ(vexlin_recv_http_header(fds[0], buf, sizeof buf, &header, &received, &pipe, 2000), VEXLIN_ERR_SUCCESS);
  EXPECT_EQ(header, strlen(text));
}

TEST_F(RecvHeader, FullBufferIsBufferTooSmall) {
  const char *text = "HTTP/1.1 200 OK\r\nA-very-long-key: value\r\n";
  ASSERT_GT(write(fds[1], text, strlen(text)), 0);
  char buf[16];
  size_t header = 0, received = 0;
  EXPECT_EQ(vexlin_recv_http_header(fds[0], buf, sizeof buf, &header, &received, &pipe, 2000),
            VEXLIN_ERR_BUF_TOO_SMALL);
  EXPECT_EQ(received, sizeof buf);
}

TEST_F(RecvHeader, PeerCloseIsDisconnectedAndSilenceTimesOut) {
  char buf[64];
  size_t header = 0, received = 0;
  EXPECT_EQ(vexlin_recv_http_header(fds[0], buf, sizeof buf, &header, &received, &pipe, 50), VEXLIN_ERR_TIMEOUT);
  // Without a stop pipe the call still waits (no busy loop) and honours its limit.
  EXPECT_EQ(vexlin_recv_http_header(fds[0], buf, sizeof buf, &header, &received, nullptr, 50), VEXLIN_ERR_TIMEOUT);
  close(fds[1]);
  fds[1] = -1;
  EXPECT_EQ(vexlin_recv_http_header(fds[0], buf, sizeof buf, &header, &received, nullptr, 2000),
            VEXLIN_ERR_DISCONNECTED);
}

TEST_F(RecvHeader, StopPipeCancels) {
  vexlin_stop_pipe_stop(&pipe);
  char buf[64];
  size_t header = 0, received = 0;
  EXPECT_EQ(vexlin_recv_http_header(fds[0], buf, sizeof buf, &header, &received, &pipe, VEXLIN_NO_TIMEOUT),
            VEXLIN_ERR_CANCELED);
}
