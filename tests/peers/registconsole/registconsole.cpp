// The console's side of registration: the search answer, the request's decryption with the
// console's own PIN, and the encrypted answer.
#include "registconsole.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <random>
#include <sys/socket.h>
#include <unistd.h>

#include "protocol_constants.h"
#include "rpcrypt.h"

namespace registconsole {

namespace {

// The longest single wait in a poll, and so roughly how late an idle thread notices stop_.
constexpr int kSliceMs = 20;
constexpr int kRequestTimeoutMs = 5000;
constexpr size_t kPrefix = VEXLIN_REGIST_PAYLOAD_PREFIX_SIZE;
constexpr size_t kKeyPos = 8;  // the aeropause's key position
using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll() takes a negative timeout as "wait forever".
int ms_left(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// 1 readable, 0 not within one slice, -1 error.
int wait_readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  int rc = poll(&p, 1, timeout_ms < kSliceMs ? timeout_ms : kSliceMs);
  // An interrupted poll counts as a slice without data, so the caller simply goes round again.
  if (rc < 0) return errno == EINTR ? 0 : -1;
  return rc == 0 ? 0 : 1;
}

// The ambassador behind the remote-connection aeropause: (ambassador + K) ^ table.
void consolenet_ambassador(VexlinTarget target, const uint8_t *aeropause, uint8_t *out) {
  // Undoes that formula in reverse order: first the XOR, then the subtraction. The cast wraps
  // modulo 256, so an XOR result of 0x03 less an addend of 0x05 gives 0xFE. The table is read in
  // steps of 32 from kKeyPos: index 8 for the first byte, 488 for the last.
  const auto &table = vexlin_target_is_gen5(target) ? vexlin_constants::kRpcryptRegistKeyTableGen5
                                                   : vexlin_constants::kRpcryptRegistKeyTableGen4;
  for (size_t i = 0; i < 16; i++)
    out[i] = static_cast<uint8_t>((aeropause[i] ^ table[kKeyPos + 32 * i]) -
                                  vexlin_constants::kRpcryptAeropauseConsoleNetAdd[i]);
}

// The cipher the console derives from the payload and its own secret.
bool derive(const Config &config, const std::vector<uint8_t> &payload, const vexlin_holepunch_regist_info_t *consolenet,
            vexlin_rpcrypt_t *crypt) {
  // A true result from derive therefore also promises that the payload reaches kPrefix, which
  // answer_request relies on when it takes the text from there.
  if (payload.size() < kPrefix) return false;
  uint8_t aeropause[16], ambassador[16];
  // This older layout holds the aeropause in one piece. With a consolenet record the split layout
  // below is used whatever the target.
  if (config.target < VEXLIN_TARGET_GEN4_10 && !consolenet) {
    memcpy(aeropause, payload.data() + 284, 16);
    if (vexlin_rpcrypt_ambassador_from_aeropause(config.target, kKeyPos, aeropause, ambassador) != VEXLIN_ERR_SUCCESS)
      return false;
    vexlin_rpcrypt_init_regist_gen4_pre10(crypt, ambassador, config.pin);
    return true;
  }
  // The two halves lie apart and in swapped order: the second half of the aeropause comes first in
  // the payload.
  memcpy(aeropause + 8, payload.data() + 199, 8);
  memcpy(aeropause, payload.data() + 401, 8);
  // The record's data takes the place of the PIN, so config.pin has no effect on this path.
  if (consolenet) {
    consolenet_ambassador(config.target, aeropause, ambassador);
    return vexlin_rpcrypt_init_regist_consolenet(crypt, config.target, ambassador, 1, consolenet->data1, consolenet->data2,
                                          consolenet->custom_data1) == VEXLIN_ERR_SUCCESS;
  }
  if (vexlin_rpcrypt_ambassador_from_aeropause(config.target, kKeyPos, aeropause, ambassador) != VEXLIN_ERR_SUCCESS)
    return false;
  return vexlin_rpcrypt_init_regist(crypt, config.target, ambassador, 1, config.pin) == VEXLIN_ERR_SUCCESS;
}

// Appends to record->headers and leaves path alone when the first line doesn't have two spaces, so
// the record should be a fresh one.
void parse_header(const std::string &header, Record *record) {
  record->header = header;
  size_t eol = header.find("\r\n");
  const std::string first = header.substr(0, eol);
  size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
  // Takes what lies between the first and the last space. "GET /x HTTP/1.1" has them at 3 and 6,
  // so the path is the 2 characters from 4, "/x".
  if (sp1 != std::string::npos && sp2 > sp1) record->path = first.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t at = eol == std::string::npos ? header.size() : eol + 2;
  while (at < header.size()) {
    size_t end = header.find("\r\n", at);
    // A last line without a line end is still taken, up to the end of the text.
    if (end == std::string::npos) end = header.size();
    const std::string line = header.substr(at, end - at);
    // Splits at the first colon, so a value may contain more of them. The empty line that ends the
    // header has none and is skipped.
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      size_t v = colon + 1;
      if (v < line.size() && line[v] == ' ') v++;
      record->headers.emplace_back(line.substr(0, colon), line.substr(v));
    }
    at = end + 2;
  }
}

// The match is exact, including case, and the first of several equal keys wins. The pointer is
// into `lines` and lasts only as long as that list is unchanged.
const std::string *find(const Lines &lines, const std::string &key) {
  for (const auto &l : lines)
    if (l.first == key) return &l.second;
  return nullptr;
}

std::string random_host() {
  std::random_device rd;
  // Gives 127.100-199.1-250.1-250, about 6.25 million addresses, so a clash is rare but possible;
  // start() retries for that reason.
  return "127." + std::to_string(100 + rd() % 100) + "." + std::to_string(1 + rd() % 250) + "." +
         std::to_string(1 + rd() % 250);
}

// A socket bound to host (IPv6 when the text has a ':') and port.
int bound_socket(int type, const std::string &host, uint16_t port) {
  const bool v6 = host.find(':') != std::string::npos;
  int fd = socket(v6 ? AF_INET6 : AF_INET, type, 0);
  if (fd < 0) return -1;
  if (type == SOCK_STREAM) {  // past connections in TIME_WAIT don't keep the port; a live listener still does
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  }
  sockaddr_storage a{};
  socklen_t len;
  if (v6) {
    auto *a6 = reinterpret_cast<sockaddr_in6 *>(&a);
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(port);
    inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr);
    len = sizeof *a6;
  } else {
    auto *a4 = reinterpret_cast<sockaddr_in *>(&a);
    a4->sin_family = AF_INET;
    a4->sin_port = htons(port);
    inet_pton(AF_INET, host.c_str(), &a4->sin_addr);
    len = sizeof *a4;
  }
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), len) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Needed after binding to port 0, where the system picks the number.
uint16_t local_port(int fd) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6 *>(&a)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in *>(&a)->sin_port);
}

// MSG_NOSIGNAL turns a client that has gone into an error return; without it the signal would end
// the test process.
bool write_all(int fd, const std::string &data) {
  size_t sent = 0;
  const auto deadline = Clock::now() + std::chrono::milliseconds(kRequestTimeoutMs);
  while (sent < data.size() && ms_left(deadline) > 0) {
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n > 0) sent += static_cast<size_t>(n);
    else if (n < 0 && errno != EINTR && errno != EAGAIN) return false;
  }
  return sent == data.size();
}

}  // namespace

Lines default_body(VexlinTarget target) {
  const std::string g = vexlin_target_is_gen5(target) ? "Gen5-" : "Gen4-";
  return {{"AP-Ssid", "CN-SSID-1"},
          {"AP-Bssid", "001122334455"},
          {"AP-Key", "apkey0"},
          {"AP-Name", "Sala"},
          {g + "Mac", "0a1b2c3d4e5f"},
          {g + "RegistKey", "6264666135363639"},
          {g + "Nickname", "Console-Sala"},
          {"RP-KeyType", "2"},
          {"RP-Key", "00112233445566778899aabbccddeeff"}};
}

std::string body_text(const Lines &lines) {
  std::string out;
  for (const auto &l : lines) out += l.first + ": " + l.second + "\r\n";
  return out;
}

// The request is parsed and decrypted before any answer is chosen, so the record is filled even
// when the answer is scripted. The choice goes in order: raw_response, then 403 for a text that
// didn't decrypt, then a status other than 200, then the encrypted body.
std::string answer_request(const Config &config, const std::string &header, const std::vector<uint8_t> &payload,
                           const vexlin_holepunch_regist_info_t *consolenet, Record *record) {
  parse_header(header, record);
  record->payload = payload;
  vexlin_rpcrypt_t crypt{};
  record->pin_ok = false;
  if (derive(config, payload, consolenet, &crypt)) {
    // Decrypts a copy, so record->payload keeps the bytes as they came.
    std::string text(payload.begin() + kPrefix, payload.end());
    vexlin_rpcrypt_decrypt(&crypt, 0, reinterpret_cast<const uint8_t *>(text.data()),
                           reinterpret_cast<uint8_t *>(text.data()), text.size());
    record->client_text = text;
    // A wrong key still yields text, only garbage, so the secret is judged by what the text looks
    // like: it must begin with "Client-Type: " and end with a line end.
    record->pin_ok = text.rfind("Client-Type: ", 0) == 0 && text.size() >= 2 && text.substr(text.size() - 2) == "\r\n";
  }
  if (config.raw_response) return *config.raw_response;
  // Past this point derive has succeeded, so crypt is set up for encrypting the body.
  if (!record->pin_ok)
    return "HTTP/1.1 403 Forbidden\r\nRP-Application-Reason: 80108b09\r\nContent-Length: 0\r\n\r\n";

  std::string extra;
  for (const auto &l : config.extra_headers) extra += l.first + ": " + l.second + "\r\n";
  if (config.status != 200)
    return "HTTP/1.1 " + std::to_string(config.status) + " Forbidden\r\n" + extra + "Content-Length: 0\r\n\r\n";
  std::string body = config.body ? *config.body : body_text(default_body(config.target));
  vexlin_rpcrypt_encrypt(&crypt, 0, reinterpret_cast<const uint8_t *>(body.data()),
                         reinterpret_cast<uint8_t *>(body.data()), body.size());
  std::string out = "HTTP/1.1 200 OK\r\n" + extra;
  // Counts the full body even if body_bytes_sent cuts it. With a body of 200 bytes and a cut at
  // 50, the header says 200 and 50 follow, which looks to the client like a broken transfer.
  const std::string length = config.content_length ? *config.content_length : std::to_string(body.size());
  if (length != "-") out += "Content-Length: " + length + "\r\n";
  out += "\r\n";
  out += config.body_bytes_sent ? body.substr(0, *config.body_bytes_sent) : body;
  return out;
}

// Needed even if a test forgets to stop the console: destroying a std::thread that is still
// joinable terminates the process.
Console::~Console() { stop(); }

bool Console::start(const Config &config) {
  // Written before the thread starts and only read by it afterwards, which is why config_ needs no
  // lock.
  config_ = config;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    record_ = Record{};
  }
  // The two listening descriptors stay at -1 here. poll() ignores them and reports no events, so
  // the same serve() loop handles searches only.
  if (!config.serve_requests) {
    host_ = config.host.empty() ? random_host() : config.host;
    search_fd_ = bound_socket(SOCK_DGRAM, host_, VEXLIN_REGIST_PORT);
    if (search_fd_ < 0) return false;
    stop_ = false;
    thread_ = std::thread([this] { serve(); });
    pthread_setname_np(thread_.native_handle(), "registconsole");
    return true;
  }
  // UDP and TCP must both get the port on one address. If only the UDP bind succeeds, it is given
  // up and the pair is tried again, on a new address when the host is random.
  for (int attempt = 0; attempt < 20 && listen_fd_ < 0; attempt++) {
    host_ = !config.host.empty() ? config.host : config.ipv6 ? "::1" : random_host();
    search_fd_ = bound_socket(SOCK_DGRAM, host_, VEXLIN_REGIST_PORT);
    if (search_fd_ < 0) continue;
    listen_fd_ = bound_socket(SOCK_STREAM, host_, VEXLIN_REGIST_PORT);
    if (listen_fd_ < 0) {
      close(search_fd_);
      search_fd_ = -1;
    }
  }
  // After a false return the sockets opened so far stay in their members until stop() or the
  // destructor closes them.
  if (listen_fd_ < 0 || listen(listen_fd_, 4) != 0) return false;
  other_listen_fd_ = bound_socket(SOCK_STREAM, host_, 0);
  if (other_listen_fd_ < 0 || listen(other_listen_fd_, 4) != 0) return false;
  other_port_ = local_port(other_listen_fd_);
  // The UDP socket takes the same number as the second TCP listener, so a client that sends its
  // request to the port the search answer came from reaches that listener.
  answer_fd_ = bound_socket(SOCK_DGRAM, host_, other_port_);
  if (answer_fd_ < 0) return false;
  stop_ = false;
  thread_ = std::thread([this] { serve(); });
  pthread_setname_np(thread_.native_handle(), "registconsole");
  return true;
}

// The thread is joined before the descriptors are closed, so serve() never polls a closed one. A
// second call does nothing, since the thread is no longer joinable and the descriptors are -1.
void Console::stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  for (int *fd : {&search_fd_, &answer_fd_, &listen_fd_, &other_listen_fd_})
    if (*fd >= 0) {
      close(*fd);
      *fd = -1;
    }
}

Record Console::record() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return record_;
}

void Console::serve() {
  while (!stop_) {
    pollfd p[3] = {{search_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}, {other_listen_fd_, POLLIN, 0}};
    // A quiet slice and a poll error both lead back to the check of stop_.
    if (poll(p, 3, kSliceMs) <= 0) continue;
    if (p[0].revents & POLLIN) {
      char buf[512];
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(search_fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
      if (n >= 0) {
        std::vector<std::string> answers;
        {
          // Locked only for the append, so a test reading the record doesn't wait for the answers
          // to be sent.
          std::lock_guard<std::mutex> lock(mutex_);
          record_.searches.emplace_back(buf, static_cast<size_t>(n));
        }
        if (config_.answer_search) {
          answers = config_.search_answers;
          if (answers.empty()) answers.push_back(vexlin_target_is_gen5(config_.target) ? "RES3" : "RES2");
        }
        const int out = config_.answer_from_other_port ? answer_fd_ : search_fd_;
        for (const std::string &a : answers)
          sendto(out, a.data(), a.size(), 0, reinterpret_cast<sockaddr *>(&from), len);
      }
    }
    for (int k = 1; k < 3; k++) {
      if (!(p[k].revents & POLLIN)) continue;
      int fd = accept(p[k].fd, nullptr, nullptr);
      if (fd < 0) continue;
      // Runs to its end on this thread, so searches and further connections wait in their sockets'
      // queues meanwhile.
      serve_connection(fd, k == 1 ? VEXLIN_REGIST_PORT : other_port_);
      close(fd);
    }
  }
}

void Console::serve_connection(int fd, uint16_t port) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    record_.connections++;
    record_.request_port = port;
  }
  std::string in;
  size_t header_end = std::string::npos, want = 0;
  const auto deadline = Clock::now() + std::chrono::milliseconds(kRequestTimeoutMs);
  while (!stop_ && ms_left(deadline) > 0) {
    // With a header of 180 bytes and a Content-Length of 480, reading goes on until 660 bytes are
    // in. Without that header line want is 0 and the request ends with its header.
    if (header_end != std::string::npos && in.size() >= header_end + want) break;
    int ready = wait_readable(fd, ms_left(deadline));
    if (ready < 0) return;
    if (ready == 0) continue;
    char buf[2048];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    // A client that closes early gets no answer, but its connection has already been counted in
    // the record.
    if (n <= 0) return;
    in.append(buf, static_cast<size_t>(n));
    if (header_end == std::string::npos) {
      // Searches the whole input each time, because the empty line may arrive split over two
      // reads.
      size_t e = in.find("\r\n\r\n");
      if (e != std::string::npos) {
        header_end = e + 4;
        Record r;
        parse_header(in.substr(0, header_end), &r);
        const std::string *length = find(r.headers, "Content-Length");
        want = length ? std::stoul(*length) : 0;
      }
    }
  }
  // Only a missing header ends the matter here. If time ran out during the body, the request is
  // still answered with the bytes that came.
  if (header_end == std::string::npos) return;
  const std::vector<uint8_t> payload(in.begin() + static_cast<std::ptrdiff_t>(header_end), in.end());
  Record seen;
  const std::string answer = answer_request(config_, in.substr(0, header_end), payload, nullptr, &seen);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // `seen` starts empty, so what the record already held about searches and connections must be
    // carried over before it is replaced.
    seen.searches = record_.searches;
    seen.connections = record_.connections;
    seen.request_port = record_.request_port;
    // Stored before the answer goes out, so a test that has received the answer finds the request
    // in record().
    record_ = seen;
  }
  if (!config_.silent && !write_all(fd, answer)) return;
  if (!config_.silent && !config_.hold_after_answer) return;
  // Hold the connection until the client goes or the console stops.
  while (!stop_) {
    int ready = wait_readable(fd, kSliceMs);
    if (ready < 0) return;
    if (ready > 0) {
      char buf[256];
      // What the client still sends is thrown away; 0 or an error means it has gone.
      if (recv(fd, buf, sizeof buf, 0) <= 0) return;
    }
  }
}

// Works on one datagram at a time and decides by the type of its first message alone. An empty
// result means no reply, which is also what malformed or unknown input gets.
std::vector<rudpconsole::Bytes> RudpRegist::answer(const rudpconsole::Bytes &datagram) {
  using rudpconsole::Bytes;
  using rudpconsole::counted;
  using rudpconsole::message;
  const auto parts = rudpconsole::split(datagram);
  if (parts.empty()) return {};
  const uint16_t type = parts[0].first;
  if (type == unanswered) return {};
  static const Bytes kCookie = {0xC0, 0x0C, 0x1E, 0x5E, 0x11, 0x22, 0x33, 0x44,
                                0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC};
  // Covers counter_ and record_, since the responder and a test's record() call may come from
  // different threads.
  std::lock_guard<std::mutex> lock(mutex_);
  switch (type) {
    case 0x8030: {  // Init Request: 6 bytes of ours, then the cookie
      Bytes rest = {0x0B, 0x01, 0x01, 0x00, 0x01, 0x00};
      rest.insert(rest.end(), kCookie.begin(), kCookie.end());
      // Each reply takes the next counter value: 0x5100 for the first, 0x5101 for the second.
      return {message(0xD000, counted(counter_++, rest))};
    }
    case 0x9030: {  // Cookie Request: the 14 bytes of the Init Request's body, then our cookie
      const Bytes &body = parts[0].second;
      // The size must be exactly 14 + 16 = 30 bytes. It is tested first, so the comparison of
      // bytes 14 to 29 stays inside the body.
      if (body.size() != 14 + kCookie.size() || !std::equal(kCookie.begin(), kCookie.end(), body.begin() + 14))
        return {};
      return {message(0xA030, counted(counter_++, {0x00, 0x00}))};
    }
    case 0x2030: {  // Session Message, then the Ctrl Message with the request
      // The request is in the second message, after 2 leading bytes that are skipped, so both must
      // be there.
      if (parts.size() < 2 || parts[1].second.size() < 2) return {};
      const Bytes &data = parts[1].second;
      const std::string request(data.begin() + 2, data.end());
      const size_t end = request.find("\r\n\r\n");
      if (end == std::string::npos) return {};
      const std::vector<uint8_t> payload(request.begin() + static_cast<std::ptrdiff_t>(end + 4), request.end());
      Record seen;
      std::string reply = answer_request(config_, request.substr(0, end + 4), payload, &consolenet_, &seen);
      if (reply_body_bytes) {
        const size_t header = reply.find("\r\n\r\n") + 4;
        // Cuts after encryption, so the header still announces the full length. A count beyond the
        // body's end leaves the reply whole.
        reply = reply.substr(0, header + *reply_body_bytes);
      }
      seen.connections = record_.connections + 1;
      record_ = seen;
      return {message(0x0230, counted(counter_++, Bytes(reply.begin(), reply.end())))};
    }
    case 0x2430:  // Ack: the console finishes
      return {message(0xC000, counted(counter_++))};
    default: return {};
  }
}

rudpconsole::Console::Responder RudpRegist::responder() {
  // Captures `this`, so the RudpRegist must outlive whatever holds the responder.
  return [this](const rudpconsole::Bytes &d) { return answer(d); };
}

Record RudpRegist::record() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return record_;
}

}  // namespace registconsole
