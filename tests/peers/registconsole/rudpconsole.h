// The console's end of the reliable UDP, for tests: one UDP socket on loopback, connected to
// the client's socket that it hands out, a thread ("rudpconsole") that records every datagram
// the client sends and answers it through a responder the test gives, and builders of the
// messages a console sends.
//
// The recorded datagrams are guarded by one mutex; tests may read them from any thread while
// the console runs. The responder runs on the console's thread.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace rudpconsole {

using Bytes = std::vector<uint8_t>;

// One message: 0xC000 plus its length, 0x244F244F, the type, the body.
Bytes message(uint16_t type, const Bytes &body);
// A body that starts with a 16-bit counter, then `rest`.
Bytes counted(uint16_t counter, const Bytes &rest = {});
// The type of the first message of a datagram (0 for fewer than 8 bytes).
uint16_t first_type(const Bytes &datagram);
// The messages of a datagram as (type, body) by their length fields; a short tail is dropped.
std::vector<std::pair<uint16_t, Bytes>> split(const Bytes &datagram);

class Console {
 public:
  // Every datagram the client sends goes to the responder; it returns the datagrams to send
  // back, in order (none to stay silent).
  using Responder = std::function<std::vector<Bytes>(const Bytes &datagram)>;

  ~Console();
  // Binds the console and a client socket on 127.0.0.1, connects them to each other and
  // starts the thread. The client's socket is in *client_sock (the caller owns it).
  bool start(Responder responder, int *client_sock);
  void stop();
  // Sends one datagram to the client outside any answer.
  bool send(const Bytes &datagram);

  std::vector<Bytes> received() const;
  size_t count(uint16_t first_type) const;
  // Waits (real time, at most timeout_ms) until `n` datagrams of that first type arrived.
  bool wait_count(uint16_t first_type, size_t n, int timeout_ms) const;

 private:
  void serve();

  int fd_ = -1;
  Responder responder_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Bytes> received_;
};

}  // namespace rudpconsole
