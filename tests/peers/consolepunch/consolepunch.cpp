// The console's side of hole punching: probe endpoint and session messages.
#include "consolepunch.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <json-c/json.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "remote/holepunch_internal.h"
#include "base64.h"

namespace consolepunch {

const uint8_t kConsoleHashedId[20] = {0xc0, 0xc1, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9,
                                      0xca, 0xcb, 0xcc, 0xcd, 0xce, 0xcf, 0xd0, 0xd1, 0xd2, 0xd3};

namespace {

int bound_socket(const char *ip, uint16_t *port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  inet_pton(AF_INET, ip, &sa.sin_addr);
  socklen_t len = sizeof sa;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  *port = ntohs(sa.sin_port);
  return fd;
}

uint16_t u16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// A probe as the console writes it: its own ids first.
Bytes console_probe(bool response, const uint8_t *req_id) {
  Bytes b(88, 0);
  b[0] = response ? 0x07 : 0x06;
  memcpy(b.data() + 4, kConsoleHashedId, 20);
  b[68] = kConsoleSid >> 8;
  b[69] = kConsoleSid & 0xff;
  memcpy(b.data() + 75, req_id, 5);
  return b;
}

void send_to(int fd, const Bytes &b, const std::string &addr, uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  if (inet_pton(AF_INET, addr.c_str(), &to.sin_addr) != 1) return;
  sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
}

}  // namespace

Probe::~Probe() { stop(); }

bool Probe::start(const char *ip) {
  fd_ = bound_socket(ip, &port_);
  alt_fd_ = bound_socket(ip, &alt_port_);
  if (fd_ < 0 || alt_fd_ < 0) return false;
  thread_ = std::thread([this] { loop(); });
  return true;
}

void Probe::stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) close(fd_);
  if (alt_fd_ >= 0) close(alt_fd_);
  fd_ = alt_fd_ = -1;
}

void Probe::set_answer(bool on) {
  std::lock_guard<std::mutex> l(mutex_);
  answer_ = on;
}
void Probe::set_wrong_id_first(bool on) {
  std::lock_guard<std::mutex> l(mutex_);
  wrong_first_ = on;
}
void Probe::set_answer_from_other(bool on) {
  std::lock_guard<std::mutex> l(mutex_);
  answer_from_alt_ = on;
}

void Probe::set_reply(const Bytes &reply) {
  std::lock_guard<std::mutex> l(mutex_);
  reply_ = reply;
}

void Probe::probe(const std::vector<Candidate> &targets, int count) {
  std::lock_guard<std::mutex> l(mutex_);
  for (const auto &t : targets) probe_jobs_.emplace_back(t, count);
}

std::vector<Datagram> Probe::received() {
  std::lock_guard<std::mutex> l(mutex_);
  return received_;
}

std::vector<Datagram> Probe::responses() {
  std::vector<Datagram> out;
  for (auto &d : received())
    if (d.bytes.size() == 88 && d.bytes[0] == 0x07) out.push_back(d);
  return out;
}

bool Probe::responses_name_us() {
  auto rs = responses();
  if (rs.empty()) return false;
  for (const auto &d : rs) {
    const uint8_t *b = d.bytes.data();
    if (memcmp(b + 75, req_id_, 5) != 0) return false;
    uint8_t addr[4];
    for (int i = 0; i < 4; i++) addr[i] = b[80 + i] ^ b[68 + i];
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, addr, text, sizeof text);
    uint16_t port = u16(b + 84) ^ u16(b + 68);
    if (std::string(text) != "127.0.0.1" || port != d.to_port) return false;
  }
  return true;
}

void Probe::loop() {
  auto last_round = std::chrono::steady_clock::now();
  while (!stop_) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {alt_fd_, POLLIN, 0}};
    int n = poll(p, 2, 5);
    for (int i = 0; n > 0 && i < 2; i++) {
      if (!(p[i].revents & POLLIN)) continue;
      uint8_t buf[2048];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t got = recvfrom(p[i].fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
      if (got < 0) continue;
      char text[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
      Datagram d{Bytes(buf, buf + got), text, ntohs(from.sin_port), i == 0 ? port_ : alt_port_};
      std::lock_guard<std::mutex> l(mutex_);
      received_.push_back(d);
      if (got == 88 && buf[0] == 0x06 && answer_) {
        uint8_t id[5];
        memcpy(id, buf + 75, 5);
        if (wrong_first_ && answers_ == 0) id[4] ^= 0xff;
        answers_++;
        Bytes r = reply_.empty() ? console_probe(true, id) : reply_;
        const int out = answer_from_alt_ ? alt_fd_ : p[i].fd;
        sendto(out, r.data(), r.size(), 0, reinterpret_cast<sockaddr *>(&from), len);
        // Probe back whoever probed us, as the console does with a sender it has seen.
        Bytes q = console_probe(false, req_id_);
        sendto(out, q.data(), q.size(), 0, reinterpret_cast<sockaddr *>(&from), len);
      }
    }
    auto now = std::chrono::steady_clock::now();
    if (now - last_round < std::chrono::milliseconds(10)) continue;
    last_round = now;
    std::lock_guard<std::mutex> l(mutex_);
    for (auto &job : probe_jobs_) {
      if (job.second <= 0) continue;
      job.second--;
      send_to(answer_from_alt_ ? alt_fd_ : fd_, console_probe(false, req_id_), job.first.addr, job.first.port);
    }
  }
}

void send_foreign_requests(const std::string &addr, uint16_t port, int senders) {
  const uint8_t id[5] = {1, 2, 3, 4, 5};
  for (int i = 0; i < senders; i++) {
    uint16_t p = 0;
    int fd = bound_socket("127.0.0.1", &p);
    if (fd < 0) continue;
    send_to(fd, console_probe(false, id), addr, port);
    close(fd);
  }
}

std::string message_json(const std::string &action, int req_id, const std::vector<Candidate> *candidates) {
  std::string conn = "{}";
  if (candidates) {
    char hashed[64];
    vexlin_base64_encode(kConsoleHashedId, sizeof kConsoleHashedId, hashed, sizeof hashed);
    conn = "{\"sid\":" + std::to_string(kConsoleSid) +
           ",\"peerSid\":0,\"skey\":\"AAAAAAAAAAAAAAAAAAAAAA==\",\"natType\":2,\"candidate\":[";
    for (size_t i = 0; i < candidates->size(); i++) {
      const Candidate &c = (*candidates)[i];
      if (i) conn += ",";
      conn += "{\"type\":\"" + c.type + "\",\"addr\":\"" + c.addr + "\",\"mappedAddr\":\"" + c.mapped_addr +
              "\",\"port\":" + std::to_string(c.port) + ",\"mappedPort\":" + std::to_string(c.mapped_port) + "}";
    }
    conn += "],\"defaultRouteMacAddr\":\"\",\"localPeerAddr\":{\"accountId\":\"1\",\"platform\":\"Gen5\"},"
            "\"localHashedId\":\"" + std::string(hashed) + "\"}";
  }
  return "{\"action\":\"" + action + "\",\"reqId\":" + std::to_string(req_id) + ",\"error\":0,\"connRequest\":" + conn + "}";
}

Signal::Signal(vexlin_holepunch_session_t *session, Probe *probe) : session_(session), probe_(probe) {}

void Signal::push(const std::string &message_json) {
  json_object *root = json_object_new_object();
  json_object *body = json_object_new_object(), *data = json_object_new_object(), *sm = json_object_new_object();
  json_object_object_add(sm, "payload", json_object_new_string(("ver=1.0, type=text, body=" + message_json).c_str()));
  json_object_object_add(data, "sessionMessage", sm);
  json_object_object_add(body, "data", data);
  json_object_object_add(root, "dataType", json_object_new_string("consolenet:sessionManager:sys:rps:sessionMessage:created"));
  json_object_object_add(root, "body", body);
  if (deliver_) {
    deliver_(json_object_to_json_string(root));
    json_object_put(root);
    return;
  }
  auto *n = static_cast<vexlin_holepunch_notification_t *>(calloc(1, sizeof(vexlin_holepunch_notification_t)));
  n->type = VEXLIN_HOLEPUNCH_NOTIFICATION_TYPE_SESSION_MESSAGE_CREATED;
  n->json = root;
  n->raw = strdup(json_object_to_json_string(root));
  n->raw_len = strlen(n->raw);
  vexlin_holepunch_notification_enqueue(session_, n);
}

void Signal::send_offer(const std::vector<Candidate> &candidates, int req_id) {
  std::lock_guard<std::mutex> l(mutex_);
  push(message_json("OFFER", req_id, &candidates));
}

std::vector<ClientMessage> Signal::messages() {
  std::lock_guard<std::mutex> l(mutex_);
  return messages_;
}

fakewebapi::Response Signal::handle(const fakewebapi::Request &r) {
  if (r.method != "POST" || r.path.find("/sessionMessage") == std::string::npos) return {404, "{}"};
  json_object *env = json_tokener_parse(r.body.c_str());
  json_object *payload = nullptr;
  if (!env || !json_object_object_get_ex(env, "payload", &payload)) {
    if (env) json_object_put(env);
    return {400, "{}"};
  }
  std::string text = json_object_get_string(payload);
  json_object_put(env);
  size_t at = text.find("body=");
  if (at == std::string::npos) return {400, "{}"};
  ClientMessage m;
  m.json = text.substr(at + 5);
  json_object *msg = json_tokener_parse(m.json.c_str());
  if (!msg) return {400, "{}"};
  json_object *v = nullptr;
  if (json_object_object_get_ex(msg, "action", &v)) m.action = json_object_get_string(v);
  if (json_object_object_get_ex(msg, "reqId", &v)) m.req_id = json_object_get_int(v);
  json_object *conn = nullptr, *cands = nullptr;
  if (json_object_object_get_ex(msg, "connRequest", &conn) && json_object_object_get_ex(conn, "candidate", &cands)) {
    for (size_t i = 0; i < json_object_array_length(cands); i++) {
      json_object *c = json_object_array_get_idx(cands, i), *f = nullptr;
      Candidate cand;
      if (json_object_object_get_ex(c, "type", &f)) cand.type = json_object_get_string(f);
      if (json_object_object_get_ex(c, "addr", &f)) cand.addr = json_object_get_string(f);
      if (json_object_object_get_ex(c, "mappedAddr", &f)) cand.mapped_addr = json_object_get_string(f);
      if (json_object_object_get_ex(c, "port", &f)) cand.port = static_cast<uint16_t>(json_object_get_int(f));
      if (json_object_object_get_ex(c, "mappedPort", &f)) cand.mapped_port = static_cast<uint16_t>(json_object_get_int(f));
      m.candidates.push_back(cand);
    }
  }
  json_object_put(msg);

  std::lock_guard<std::mutex> l(mutex_);
  messages_.push_back(m);
  if (m.action == "OFFER" && ack_offers_) {
    if (result_id_ >= 0) push(message_json("RESULT", result_id_, nullptr));
    push(message_json("RESULT", m.req_id, nullptr));
    if (probe_) probe_->probe(m.candidates, probe_count_);
  } else if (m.action == "ACCEPT" && accept_) {
    push(message_json("ACCEPT", next_req_id_++, nullptr));
  }
  return {200, "{}"};
}

}  // namespace consolepunch
