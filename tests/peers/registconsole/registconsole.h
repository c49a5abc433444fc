// The console's side of registration, for tests. On the local network it listens for the
// search on UDP 9295 and for the request on TCP 9295 of a loopback address of its own
// (127.x.y.z, chosen at random so that runs side by side don't meet); it may instead answer
// the search from another port, where a second TCP listener waits. It takes the ambassador back from the payload's
// aeropause, derives the cipher from its own PIN, decrypts the client text, and answers with
// the encrypted body of its keys, or with 403 and the "regist failed" reason when the text
// does not decrypt (a wrong PIN). Tests may script the answer down to raw bytes. Over the
// reliable UDP (the remote-connection way) the same console logic runs behind a responder of
// rudpconsole::Console.
//
// One thread ("registconsole") serves the search and one TCP connection at a time; the record
// is guarded by one mutex, so tests may read it from any thread while the console runs.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "rudpconsole.h"
#include "vexlin/holepunch.h"
#include "vexlin/regist.h"

namespace registconsole {

constexpr uint32_t kReasonRegistFailed = 0x80108b09u;

using Lines = std::vector<std::pair<std::string, std::string>>;

// The keys a console of that generation answers with (Gen5- or Gen4- names).
Lines default_body(VexlinTarget target);
// "Key: Value\r\n" for each line.
std::string body_text(const Lines &lines);

struct Config {
  VexlinTarget target = VEXLIN_TARGET_GEN5_1;
  uint32_t pin = 24681357;
  // The search: every search is answered with these datagrams, in this order (default "RES3"
  // or "RES2" after the generation); `answer_search` false leaves it unanswered.
  std::vector<std::string> search_answers;
  bool answer_search = true;
  // Answer from another UDP port (only a search socket that is not connected hears it) and
  // take the request on the TCP port of that number.
  bool answer_from_other_port = false;
  // Listen on ::1 instead (one console at a time on a machine).
  bool ipv6 = false;
  // The address to listen on in place of a loopback address of its own ("0.0.0.0" hears the
  // broadcast search too).
  std::string host;
  // False: answer the search only; the request's TCP port is served by another server (which
  // calls answer_request).
  bool serve_requests = true;
  // The answer: status, extra header lines, the body in the clear (encrypted on the way out).
  int status = 200;
  Lines extra_headers;
  std::optional<std::string> body;      // default: body_text(default_body(target))
  std::optional<std::string> content_length;  // the value sent; "-" leaves the line out
  std::optional<size_t> body_bytes_sent;      // send only this many body bytes
  std::optional<std::string> raw_response;    // exact bytes in place of the whole answer
  bool hold_after_answer = false;  // keep the connection open instead of closing it
  bool silent = false;             // read the request, answer nothing
};

// What the console saw.
struct Record {
  std::vector<std::string> searches;  // the datagrams on UDP 9295
  int connections = 0;
  uint16_t request_port = 0;  // the TCP port the request came to
  std::string header;  // the request's header, up to and including the empty line
  std::string path;
  Lines headers;
  std::vector<uint8_t> payload;
  std::string client_text;  // decrypted with the console's own secret
  bool pin_ok = false;
};

// The console logic on one request: the answer's bytes; fills record's request fields.
// consolenet: the remote-connection registration record instead of the PIN.
std::string answer_request(const Config &config, const std::string &header, const std::vector<uint8_t> &payload,
                           const vexlin_holepunch_regist_info_t *consolenet, Record *record);

class Console {
 public:
  ~Console();
  bool start(const Config &config);
  void stop();
  const std::string &host() const { return host_; }
  uint16_t other_port() const { return other_port_; }
  Record record() const;

 private:
  void serve();
  void serve_connection(int fd, uint16_t port);

  Config config_;
  std::string host_;
  uint16_t other_port_ = 0;
  int search_fd_ = -1, answer_fd_ = -1, listen_fd_ = -1, other_listen_fd_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  Record record_;
};

// The console's end of a registration over the reliable UDP: Init Response with a cookie,
// Cookie Response for the right cookie, the answer to the session message, Finish for the Ack.
class RudpRegist {
 public:
  RudpRegist(Config config, vexlin_holepunch_regist_info_t consolenet) : config_(std::move(config)), consolenet_(consolenet) {}
  rudpconsole::Console::Responder responder();
  Record record() const;
  // Answer the session message with only the header and this many body bytes.
  std::optional<size_t> reply_body_bytes;
  // A message kind (the type of a datagram's first message) left unanswered; 0 for none.
  uint16_t unanswered = 0;

 private:
  std::vector<rudpconsole::Bytes> answer(const rudpconsole::Bytes &datagram);

  Config config_;
  vexlin_holepunch_regist_info_t consolenet_;
  mutable std::mutex mutex_;
  Record record_;
  uint16_t counter_ = 0x5100;
};

}  // namespace registconsole
