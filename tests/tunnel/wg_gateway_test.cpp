// Our WireGuard device against a real gateway: wireguard-go in a namespace of the harness,
// our device on the client side with a tun-less packet device driven by hand-built IPv4
// packets. Needs root and namespaces: skipped outside CI when they are missing.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "harness/netns_harness.h"
#include "platform/clock.h"
#include "tunnel/wg_test_devices.h"
#include "wg_crypto.h"
#include "wg_device.h"
#include "wg_uapi.h"

namespace transport {
namespace {

using namespace transport::testing;
using vantro_harness::ScopedNetns;

std::string Base64(const wg::Key &k) {
  static const char t[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s;
  for (size_t i = 0; i < k.size(); i += 3) {
    uint32_t v = uint32_t(k[i]) << 16 | (i + 1 < k.size() ? uint32_t(k[i + 1]) << 8 : 0) |
                 (i + 2 < k.size() ? k[i + 2] : 0);
    s.push_back(t[v >> 18 & 63]);
    s.push_back(t[v >> 12 & 63]);
    s.push_back(i + 1 < k.size() ? t[v >> 6 & 63] : '=');
    s.push_back(i + 2 < k.size() ? t[v & 63] : '=');
  }
  return s;
}

// The configuration text the transport sends to bring a tunnel up.
std::string UpText(const wg::Key &priv, const std::string &server_hex, const std::string &endpoint,
                   const std::string &console, int keepalive) {
  return "private_key=" + wg::HexKey(priv) + "\nreplace_peers=true\npublic_key=" + server_hex +
         "\nendpoint=" + endpoint + "\nallowed_ip=" + console + "/32\npersistent_keepalive_interval=" +
         std::to_string(keepalive) + "\n";
}

// Sends one text to wireguard-go's configuration socket; its errno line's value, or -1.
int WireguardGoSet(const std::string &socket_path, const std::string &text) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  std::snprintf(sun.sun_path, sizeof sun.sun_path, "%s", socket_path.c_str());
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&sun), sizeof sun) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string msg = "set=1\n" + text + "\n";
  if (write(fd, msg.data(), msg.size()) != static_cast<ssize_t>(msg.size())) {
    close(fd);
    return -1;
  }
  std::string reply;
  char buf[256];
  for (int i = 0; i < 64 && reply.find("\n\n") == std::string::npos; ++i) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  size_t at = reply.find("errno=");
  return at == std::string::npos ? -1 : std::atoi(reply.c_str() + at + 6);
}

class WgGatewayTest : public vantro_harness::NetnsTest {
 protected:
  void TearDown() override {
    if (dev_) dev_->Close();
    dev_.reset();
    platform::clock_set_manual(false);
    NetnsTest::TearDown();
  }

  // Our device in the client namespace, configured towards the gateway and up.
  void StartDevice(int keepalive = 0) {
    ASSERT_TRUE(wg::X25519Generate(&priv_, &pub_));
    ASSERT_TRUE(gateway().AddPeer(wg::HexKey(pub_)));
    console_ = Ip4(gateway().env("CONSOLE_ADDR").c_str());
    client_ = Ip4(gateway().env("CLIENT_ADDR").c_str());
    ScopedNetns in(gateway().env("CLIENT_NS"));
    ASSERT_TRUE(in.ok());
    // Created inside the namespace: the device's threads, and so its sockets, live there.
    dev_ = std::make_unique<WireGuardDevice>(&tun_, &bind_);
    Status st = dev_->IpcSet(UpText(priv_, gateway().env("GATEWAY_PUBLIC_KEY_HEX"),
                                    gateway().env("GATEWAY_ENDPOINT"), gateway().env("CONSOLE_ADDR"), keepalive));
    ASSERT_TRUE(st.ok()) << st.error;
    st = dev_->Up();
    ASSERT_TRUE(st.ok()) << st.error;
  }

  // Sends an ICMP echo to the console and waits for its answer; retries while the
  // handshake runs. Bounded to about 10 s.
  bool PingConsole(uint16_t seq) {
    Packet data = {'v', 'a', 'n', 't', 'r', 'o', static_cast<uint8_t>(seq)};
    for (int attempt = 0; attempt < 10; ++attempt) {
      tun_.Send(IcmpEcho(client_, console_, 0x4242, seq, data));
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      while (std::chrono::steady_clock::now() < deadline) {
        auto p = tun_.Receive(100);
        if (!p) continue;
        const Packet &r = *p;
        if (r.size() == 28 + data.size() && r[9] == 1 && r[20] == 0 && std::memcmp(&r[12], &console_, 4) == 0 &&
            std::memcmp(&r[16], &client_, 4) == 0 && r[26] == (seq >> 8) && r[27] == (seq & 0xff) &&
            std::equal(data.begin(), data.end(), r.begin() + 28))
          return true;
      }
    }
    return false;
  }

  std::optional<Packet> UdpRoundTrip(uint16_t dport, const Packet &payload) {
    tun_.Send(UdpPacket(client_, console_, 40000, dport, payload));
    for (int i = 0; i < 50; ++i) {
      auto p = tun_.Receive(100);
      if (p && p->size() >= 28 && (*p)[9] == 17 && ((*p)[20] << 8 | (*p)[21]) == dport) return Packet(p->begin() + 28, p->end());
    }
    return std::nullopt;
  }

  ChannelTun tun_;
  UdpTestBind bind_;
  std::unique_ptr<WireGuardDevice> dev_;
  wg::Key priv_{}, pub_{};
  uint32_t console_ = 0, client_ = 0;
};

TEST_F(WgGatewayTest, HandshakeAndEchoThroughWireguardGo) {
  VANTRO_NETNS_UP();
  ASSERT_NO_FATAL_FAILURE(StartDevice());
  ASSERT_TRUE(PingConsole(1)) << "no echo reply through the tunnel";

  // The console's UDP echo ports answer through the tunnel.
  for (uint16_t port : {9296, 9297}) {
    Packet payload = {'p', 'o', 'r', 't', static_cast<uint8_t>(port & 0xff)};
    auto back = UdpRoundTrip(port, payload);
    ASSERT_TRUE(back.has_value()) << "no UDP echo from port " << port;
    EXPECT_EQ(*back, payload);
  }

  // The console's TCP port answers a SYN with SYN+ACK.
  tun_.Send(TcpSegment(client_, console_, 40001, 9295, 1000, 0, 0x02));
  bool syn_ack = false;
  for (int i = 0; i < 50 && !syn_ack; ++i) {
    auto p = tun_.Receive(100);
    syn_ack = p && p->size() >= 40 && (*p)[9] == 6 && ((*p)[20] << 8 | (*p)[21]) == 9295 && (*p)[33] == 0x12;
  }
  EXPECT_TRUE(syn_ack) << "no SYN+ACK from TCP 9295";
  tun_.Send(TcpSegment(client_, console_, 40001, 9295, 1001, 0, 0x04));

  // The gateway saw a handshake from our key.
  auto r = gateway().InGateway({"wg", "show", gateway().env("WG_IF"), "latest-handshakes"});
  ASSERT_EQ(r.status, 0) << r.out;
  std::istringstream line(r.out);
  std::string key;
  long long when = 0;
  line >> key >> when;
  EXPECT_EQ(key, Base64(pub_));
  EXPECT_GT(when, 0);

  WireGuardStats s = dev_->Stats();
  EXPECT_EQ(s.handshakes_completed, 1u);
  EXPECT_GT(s.last_handshake_unix_ns, 0);
  EXPECT_EQ(s.peer_public_key, gateway().env("GATEWAY_PUBLIC_KEY_HEX"));
  EXPECT_EQ(s.dropped_unauthenticated + s.dropped_malformed + s.dropped_replayed, 0u);
}

TEST_F(WgGatewayTest, OnlyTheConsoleIsRoutedIntoTheTunnel) {
  VANTRO_NETNS_UP();
  ASSERT_NO_FATAL_FAILURE(StartDevice());
  ASSERT_TRUE(PingConsole(1));
  uint64_t before = dev_->Stats().tx_bytes;
  tun_.Send(IcmpEcho(client_, Ip4("10.66.0.9"), 1, 1, {1, 2, 3}));
  tun_.Send(UdpPacket(client_, Ip4("172.31.0.1"), 1, 9296, {1}));
  for (int i = 0; i < 100 && dev_->Stats().dropped_no_route < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(dev_->Stats().dropped_no_route, 2u);
  EXPECT_EQ(dev_->Stats().tx_bytes, before);
}

TEST_F(WgGatewayTest, DropsReplayedSpoofedAndExpiredPackets) {
  VANTRO_NETNS_UP();
  platform::clock_set_manual(true);
  ASSERT_NO_FATAL_FAILURE(StartDevice());
  ASSERT_TRUE(PingConsole(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  tun_.Receive(0);

  // Replay: the echo reply's datagram once more.
  auto received = bind_.ReceivedLog();
  ASSERT_FALSE(received.empty());
  Packet last = received.back();
  ASSERT_EQ(last[0], 4) << "last datagram is transport data";
  bind_.Inject(last);
  for (int i = 0; i < 100 && dev_->Stats().dropped_replayed == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(dev_->Stats().dropped_replayed, 1u);

  // Spoofed inner source: the gateway sends from an address other than the console's.
  std::string wif = gateway().env("WG_IF");
  ASSERT_EQ(gateway().InGateway({"ip", "addr", "add", "10.66.0.7/32", "dev", wif}).status, 0);
  ASSERT_EQ(gateway().InGateway({"ip", "route", "replace", "10.66.0.2/32", "dev", wif, "src", "10.66.0.7"}).status, 0);
  auto sent = gateway().InGateway({"bash", "-c", "echo spoof > /dev/udp/10.66.0.2/5000"});
  ASSERT_EQ(sent.status, 0) << sent.out;
  for (int i = 0; i < 200 && dev_->Stats().dropped_source == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(dev_->Stats().dropped_source, 1u);
  EXPECT_FALSE(tun_.Receive(50).has_value()) << "spoofed packet reached the stack";

  // Expired key: a datagram under a session older than the reject time.
  platform::clock_advance_us(181'000'000);
  bind_.Inject(last);
  for (int i = 0; i < 100 && dev_->Stats().dropped_expired_key == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(dev_->Stats().dropped_expired_key, 1u);
  EXPECT_EQ(dev_->Stats().dropped_replayed, 1u) << "expiry is checked before the window";
}

TEST_F(WgGatewayTest, RefreshMovesTheEndpointAndAFailedTextChangesNothing) {
  VANTRO_NETNS_UP();
  ASSERT_NO_FATAL_FAILURE(StartDevice());
  ASSERT_TRUE(PingConsole(1));
  std::string server = gateway().env("GATEWAY_PUBLIC_KEY_HEX");

  // A text with a bad line is refused whole: the new endpoint in front of it is not taken.
  Status st = dev_->IpcSet("public_key=" + server + "\nendpoint=172.31.0.1:9\nfrobnicate=1\n");
  EXPECT_FALSE(st.ok());
  EXPECT_TRUE(PingConsole(2)) << "the endpoint moved although the text was refused";

  // The refresh text moves the endpoint of the same peer (here to a port nobody serves) ...
  st = dev_->IpcSet("public_key=" + server + "\nendpoint=172.31.0.1:9\n");
  ASSERT_TRUE(st.ok()) << st.error;
  tun_.Send(IcmpEcho(client_, console_, 0x4242, 3, {1}));
  EXPECT_FALSE(tun_.Receive(500).has_value());
  // ... and back, without a new handshake: the session survives a refresh.
  st = dev_->IpcSet("public_key=" + server + "\nendpoint=" + gateway().env("GATEWAY_ENDPOINT") + "\n");
  ASSERT_TRUE(st.ok()) << st.error;
  EXPECT_TRUE(PingConsole(4));
  EXPECT_EQ(dev_->Stats().handshakes_completed, 1u);
}

TEST_F(WgGatewayTest, ConfigurationTextMeansTheSameToBoth) {
  VANTRO_NETNS_UP();
  wg::Key priv, pub;
  ASSERT_TRUE(wg::X25519Generate(&priv, &pub));
  std::string server = gateway().env("GATEWAY_PUBLIC_KEY_HEX");
  std::string up = UpText(priv, server, "172.31.0.1:51820", "10.66.0.1", 25);
  struct Case {
    const char *what;
    std::string text;
    bool ok;
  };
  // wireguard-go applies a text line by line, so accepted texts come first.
  std::vector<Case> cases = {
      {"bring-up text", up, true},
      {"refresh text", "public_key=" + server + "\nendpoint=172.31.0.1:51821\n", true},
      {"keep-alive off", "public_key=" + server + "\npersistent_keepalive_interval=0\n", true},
      {"unknown key", "frobnicate=1\n", false},
      {"short private key", "private_key=" + wg::HexKey(priv).substr(1) + "\n", false},
      {"non-hex public key", "public_key=" + std::string(64, 'g') + "\n", false},
      {"prefix too long", "public_key=" + server + "\nallowed_ip=10.66.0.1/33\n", false},
      {"keep-alive too big", "public_key=" + server + "\npersistent_keepalive_interval=65536\n", false},
      {"endpoint without port", "public_key=" + server + "\nendpoint=172.31.0.1\n", false},
      {"replace_peers not true", "replace_peers=yes\n", false},
  };
  ChannelTun tun;
  UdpTestBind bind;
  WireGuardDevice dev(&tun, &bind);
  for (const Case &c : cases) {
    Status ours = dev.IpcSet(c.text);
    int theirs = WireguardGoSet(gateway().env("WG_SOCKET"), c.text);
    EXPECT_EQ(ours.ok(), c.ok) << c.what << ": " << ours.error;
    EXPECT_EQ(theirs == 0, c.ok) << c.what << ": wireguard-go errno " << theirs;
  }
  dev.Close();
}

TEST_F(WgGatewayTest, CaptureDecryptedWithTheGatewayKeyShowsOurStaticKey) {
  VANTRO_REQUIRE_TOOL("tshark");
  VANTRO_NETNS_UP();
  std::string state = gateway().env("STATE_DIR");
  std::string pcap = state + "/handshake.pcapng";
  ASSERT_TRUE(gateway().Spawn("gw", "tshark",
                              {"tshark", "-n", "-i", "veth0", "-f", "udp port 51820", "-w", pcap}));
  bool capturing = false;
  for (int i = 0; i < 500 && !capturing; ++i) {
    std::ifstream log(state + "/tshark.log");
    std::stringstream ss;
    ss << log.rdbuf();
    capturing = ss.str().find("Capture started") != std::string::npos;
    if (!capturing) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(capturing) << "tshark did not start";
  ASSERT_NO_FATAL_FAILURE(StartDevice());
  ASSERT_TRUE(PingConsole(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  gateway().Kill("tshark");

  std::string gw_key;
  std::ifstream(gateway().env("GATEWAY_PRIVATE_KEY_FILE")) >> gw_key;
  std::string keylog = state + "/wg.keys";
  std::ofstream(keylog) << "LOCAL_STATIC_PRIVATE_KEY = " << gw_key << "\n";
  // On a loaded machine the capture may still be reaching its file after the stop: read it
  // again for a bounded while until the initiation shows.
  vantro_harness::CommandResult r;
  for (int i = 0; i < 30; ++i) {
    r = vantro_harness::RunCommand({"tshark", "-n", "-r", pcap, "-d", "udp.port==51820,wg", "-o",
                                    "wg.keylog_file:" + keylog, "-Y", "wg.type == 1", "-T", "fields", "-e",
                                    "wg.static", "-e", "wg.handshake_ok"});
    if (r.status == 0 && r.out.find(Base64(pub_)) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find(Base64(pub_)), std::string::npos)
      << r.out << vantro_harness::RunCommand({"tshark", "-n", "-r", pcap, "-d", "udp.port==51820,wg"}).out;
}

}  // namespace
}  // namespace transport
