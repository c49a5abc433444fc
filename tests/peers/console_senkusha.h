// The console's side of the connection test on UDP 9297, for tests: on top of the stream
// transport peer (console_takion.h) it answers the protocol version request and BIG, echoes
// pings while echo is on, answers MTU requests with video packets of the requested size up to a
// chosen limit, answers the client's first client MTU command and echoes its MTU pings up to
// another limit. What the client asked for is recorded.
//
// Threads: one worker reads what the transport peer received and answers; tests call the rest.
// Every public function locks the peer's state.
#pragma once
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "console_takion.h"

namespace console_senkusha {

using console_takion::Bytes;

struct Options {
  bool answer_init = true;  // false: a console that never completes the transport handshake
  bool answer_protocol_request = true;
  bool answer_big = true;
  bool answer_client_mtu = true;
  bool ack_data = true;  // false: no data chunk is ever acknowledged
  // Largest MTU (datagram plus 28 bytes of IPv4 and UDP headers) answered in each direction;
  // 0 answers none.
  uint32_t mtu_in_limit = 1454;
  uint32_t mtu_out_limit = 1454;
  // Called for every ping while echo is on, before its pong: false sends none. The ping may be
  // changed (the pong is the ping as it is afterwards). Runs on the worker.
  std::function<bool(uint16_t number, Bytes &ping)> before_pong;
  std::string address = "127.0.0.1";  // where the transport peer binds (port 0: a free one)
  uint16_t port = 0;
};

struct MtuRequest {
  uint32_t id;
  uint32_t size;
};

struct ClientMtuCommand {
  uint32_t id;
  uint32_t size;
  bool start;
  uint32_t inbound_mtu;
};

class Console {
 public:
  Console() = default;
  ~Console();

  // Starts the transport peer and the worker; false when the socket cannot be made.
  bool start(const Options &options);
  void stop();
  uint16_t port() const { return takion_.port(); }

  std::vector<MtuRequest> mtu_requests();
  std::vector<ClientMtuCommand> client_mtu_commands();
  std::vector<size_t> mtu_ping_sizes();  // datagram sizes of the MTU pings received
  std::vector<bool> echo_commands();
  size_t ping_count();  // pings received while echo was on
  std::vector<uint32_t> protocol_versions();  // offered in the version request
  bool big_received();
  std::string disconnect_reason();  // empty until the client's DISCONNECT

  console_takion::Console &takion() { return takion_; }

 private:
  void run();
  void on_datagram(const Bytes &d);
  void on_message(const Bytes &payload);
  void on_ping(const Bytes &d);
  void reply(const Bytes &message);

  Options options_;
  console_takion::Console takion_;
  std::thread worker_;
  bool stop_ = false;
  std::mutex mutex_;
  uint32_t next_tsn_ = 0;
  uint16_t next_video_index_ = 0;
  std::vector<uint32_t> seen_tsns_;
  bool echo_ = false;
  bool mtu_out_ = false;
  std::vector<MtuRequest> mtu_requests_;
  std::vector<ClientMtuCommand> client_mtu_commands_;
  std::vector<size_t> mtu_ping_sizes_;
  std::vector<bool> echo_commands_;
  size_t ping_count_ = 0;
  std::vector<uint32_t> versions_;
  bool big_ = false;
  std::string disconnect_reason_;
};

}  // namespace console_senkusha
