// A STUN server on a loopback UDP port (IPv4 or IPv6), written from the server's side of RFC 5389: it
// records every request and answers each with what the responder returns (by default a
// Binding success with XOR-MAPPED-ADDRESS of the sender, or of a mapped address the test
// sets). One receive thread; the test's settings are guarded by the object's mutex.
#pragma once
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace stunpeer {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kMagicCookie = 0x2112A442;

struct Request {
  Bytes bytes;
  std::string from_addr;
  uint16_t from_port;
};

// One attribute: type, length, value and its padding to 4 bytes.
Bytes attribute(uint16_t type, const Bytes &value);
// The value of a (XOR-)MAPPED-ADDRESS for an IPv4 or IPv6 address text.
Bytes mapped_address_value(const std::string &addr, uint16_t port, bool xored, const uint8_t *transaction_id);
// A message: type, length of attrs, cookie, the transaction id of the request, attrs.
Bytes message(uint16_t type, const uint8_t *transaction_id, const Bytes &attrs);
// The usual success answer to req: XOR-MAPPED-ADDRESS of addr:port.
Bytes success(const Bytes &req, const std::string &addr, uint16_t port);

class StunServer {
 public:
  // Datagrams to send back to the sender of req (none: stay silent).
  using Responder = std::function<std::vector<Bytes>(const Request &req)>;

  StunServer() = default;
  ~StunServer();
  bool start(const char *ip = "127.0.0.1", uint16_t port = 0);
  void stop();
  uint16_t port() const { return port_; }

  // Answer with this mapped address instead of the sender's.
  void set_mapped(const std::string &addr, uint16_t port);
  void set_silent(bool silent);
  void set_responder(Responder responder);
  std::vector<Request> requests();

 private:
  void loop();
  int fd_ = -1;
  uint16_t port_ = 0;
  bool stopping_ = false;
  std::thread thread_;
  std::mutex mutex_;
  Responder responder_;
  std::string mapped_addr_;
  uint16_t mapped_port_ = 0;
  bool silent_ = false;
  std::vector<Request> requests_;
};

}  // namespace stunpeer
