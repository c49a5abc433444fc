// The transport over our real WireGuard device and network binding, with a UDP socket on
// loopback in place of the gateway: what reaches the gateway when the tunnel comes up.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <future>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include "network_bind.h"
#include "transport.h"

using transport::Status;
using transport::Transport;

namespace {

constexpr size_t kInitiationSize = 148;

struct Gateway {
  int fd = -1;
  uint16_t port = 0;
  Gateway() {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Gateway() { close(fd); }
  // The next datagram within limit_ms; empty when none.
  std::vector<uint8_t> receive(int limit_ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, limit_ms) != 1) return {};
    std::vector<uint8_t> buf(2048);
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buf;
  }
};

}  // namespace

// The gateway is IPv4 and this "machine" refuses every IPv6 socket: the tunnel still comes
// up and its first handshake reaches the gateway.
TEST(TransportWireGuard, ComesUpOverIPv4AloneAndGreetsTheGateway) {
  Gateway gw;
  transport::TransportConfig c;
  c.private_key.fill(0x21);
  c.private_key[0] &= 248;
  c.server_key.fill(0x09);
  c.address = "10.99.0.2";
  c.console = "10.99.0.3";
  ASSERT_TRUE(transport::parse_endpoint("127.0.0.1:" + std::to_string(gw.port), &c.endpoint).ok());
  c.mtu = 1420;
  c.keepalive = 0;
  c.lifetime_us = 60000000;
  std::vector<std::string> hooked;
  std::shared_ptr<Transport> t;
  Status st = Transport::New(
      [&](const std::string &net, int) {
        hooked.push_back(net);
        return net == "udp6" ? Status::Err("no IPv6 here") : Status::Ok();
      },
      c, &t);
  ASSERT_TRUE(st.ok()) << st.error;
  EXPECT_NE(std::find(hooked.begin(), hooked.end(), "udp4"), hooked.end());
  // A dial sends the first packet into the tunnel, which starts the handshake.
  auto dial = std::async(std::launch::async, [&] {
    std::unique_ptr<transport::flowio::Conn> conn;
    return t->Open("tcp", "10.99.0.3", 9295, &conn);
  });
  std::vector<uint8_t> first = gw.receive(3000);
  ASSERT_EQ(first.size(), kInitiationSize);
  EXPECT_EQ(first[0], 1);  // handshake initiation
  EXPECT_EQ(first[1] | first[2] | first[3], 0);
  t->Close();
  EXPECT_FALSE(dial.get().ok());
  EXPECT_FALSE(t->Alive());
}
