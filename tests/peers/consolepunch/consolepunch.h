// The console's side of a hole punch, written from the console's point of view:
// - Probe: a UDP endpoint on loopback that answers the client's 88-byte requests (optionally
//   first with a wrong request id, or not at all) and probes the client's offered candidates
//   with requests of its own, checking the XORed address in the client's responses.
// - Signal: the console's session messages. It answers the client's posts to our fake web
//   API (a RESULT for the client's OFFER, an ACCEPT for its ACCEPT) and hands its own
//   messages to the client session's notification queue, where the push WebSocket would.
// One thread for the probe endpoint; handle() runs on the fake's connection threads;
// everything shared is guarded by the object's mutex.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakewebapi.h"
#include "vexlin/holepunch.h"

namespace consolepunch {

using Bytes = std::vector<uint8_t>;

constexpr uint16_t kConsoleSid = 0x4242;
extern const uint8_t kConsoleHashedId[20];

struct Candidate {
  std::string type;  // "STATIC", "LOCAL", "STUN", "DERIVED"
  std::string addr;
  uint16_t port;
  std::string mapped_addr = "0.0.0.0";
  uint16_t mapped_port = 0;
};

struct Datagram {
  Bytes bytes;
  std::string from_addr;
  uint16_t from_port;
  uint16_t to_port;  // our socket that received it
};

// A client message as the fake web API received it.
struct ClientMessage {
  std::string action;
  int req_id;
  std::string json;  // the message JSON after "body="
  std::vector<Candidate> candidates;
};

class Probe {
 public:
  ~Probe();
  bool start(const char *ip = "127.0.0.1");
  void stop();
  uint16_t port() const { return port_; }
  uint16_t alt_port() const { return alt_port_; }

  void set_answer(bool on);             // answer requests (default on)
  void set_wrong_id_first(bool on);     // the first answer carries a wrong request id
  void set_answer_from_other(bool on);  // answer from a second socket of ours
  // Answers each request with these bytes instead of a response (empty: a proper one).
  void set_reply(const Bytes &reply);
  // Sends our requests to each target count times, 10 ms apart, on the probe thread.
  void probe(const std::vector<Candidate> &targets, int count);

  std::vector<Datagram> received();
  // Responses the client sent to our requests.
  std::vector<Datagram> responses();
  // Address check of every response: our request id, and the XORed address and port name
  // the socket of ours that received it.
  bool responses_name_us();

 private:
  void loop();
  int fd_ = -1, alt_fd_ = -1;
  uint16_t port_ = 0, alt_port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  bool answer_ = true, wrong_first_ = false, answer_from_alt_ = false;
  int answers_ = 0;
  Bytes reply_;
  std::vector<std::pair<Candidate, int>> probe_jobs_;
  std::vector<Datagram> received_;
  uint8_t req_id_[5] = {0xc0, 0xff, 0xee, 0x00, 0x01};
};

// Other senders the client has never heard of: each socket sends one request.
void send_foreign_requests(const std::string &addr, uint16_t port, int senders);

class Signal {
 public:
  // The console of the client session; its probe endpoint learns the client's candidates.
  Signal(vexlin_holepunch_session_t *session, Probe *probe);
  // The fake web API's answer to a client post of a session message (404 for other routes).
  fakewebapi::Response handle(const fakewebapi::Request &r);
  // The console's OFFER with these candidates, to the session's queue.
  void send_offer(const std::vector<Candidate> &candidates, int req_id);
  // Whether the client's OFFER gets a RESULT, and with which id (-1: the OFFER's).
  void set_result_id(int id) { std::lock_guard<std::mutex> l(mutex_); result_id_ = id; }
  void set_ack_offers(bool on) { std::lock_guard<std::mutex> l(mutex_); ack_offers_ = on; }
  void set_accept(bool on) { std::lock_guard<std::mutex> l(mutex_); accept_ = on; }
  // The console probes the client's candidates this many times once their OFFER arrives.
  void set_probe_count(int n) { std::lock_guard<std::mutex> l(mutex_); probe_count_ = n; }
  std::vector<ClientMessage> messages();
  // Deliver notifications (their JSON text) this way instead, e.g. over the fake's push
  // WebSocket.
  void set_deliver(std::function<void(const std::string &notification)> deliver) {
    std::lock_guard<std::mutex> l(mutex_);
    deliver_ = std::move(deliver);
  }

 private:
  // A message as the push server delivers it; called with mutex_ held.
  void push(const std::string &message_json);
  vexlin_holepunch_session_t *session_;
  Probe *probe_;
  std::mutex mutex_;
  int result_id_ = -1;
  bool ack_offers_ = true, accept_ = true;
  int probe_count_ = 5;
  int next_req_id_ = 100;
  std::function<void(const std::string &)> deliver_;
  std::vector<ClientMessage> messages_;
};

std::string message_json(const std::string &action, int req_id, const std::vector<Candidate> *candidates);

}  // namespace consolepunch
