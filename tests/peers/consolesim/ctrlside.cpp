// The console simulator's side of the control channel: it derives the control cipher from its
// nonce and morning value, decrypts the request's RP- values and every message the client
// sends with its own receiving counter, answers with its server type, and writes the console's
// messages (greeting, scripted replies, messages queued by the test) encrypted in counter
// order. Runs on the console's thread.
#include <cstring>
#include <openssl/evp.h>

#include "consolesim.h"
#include "netio.h"
#include "rpcrypt.h"

namespace consolesim {

struct CtrlConnection {
  vexlin_rpcrypt_t crypt{};
  uint64_t recv_counter = 0;
  uint64_t send_counter = 0;
  std::vector<uint8_t> inbuf;
};

namespace {

using namespace io;

// The RP- values in the order the client encrypts them.
const char *const kValueOrder[] = {"RP-Auth", "RP-Did", "RP-OSType", "RP-StartBitrate", "RP-StreamingType"};
constexpr size_t kMaxFramePayload = 1u << 20;

uint32_t be32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}

}  // namespace

bool unbase64(const std::string &text, std::vector<uint8_t> *out) {
  if (text.size() % 4 != 0) return false;
  out->assign(text.size() / 4 * 3 + 1, 0);
  int n = EVP_DecodeBlock(out->data(), reinterpret_cast<const unsigned char *>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return false;
  size_t padding = 0;
  for (size_t i = text.size(); i > 0 && text[i - 1] == '=' && padding < 2; i--) padding++;
  out->resize(static_cast<size_t>(n) - padding);
  return true;
}

CtrlMessage session_id_message(const std::string &id) {
  CtrlMessage m;
  m.type = 0x33;
  m.payload.push_back('J');
  m.payload.insert(m.payload.end(), id.begin(), id.end());
  return m;
}

void Console::queue_ctrl_answer(CtrlAnswer answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  ctrl_answers_.push_back(std::move(answer));
}

void Console::set_ctrl_handler(std::function<std::vector<CtrlMessage>(const ReceivedCtrlMessage &)> handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  ctrl_handler_ = std::move(handler);
}

void Console::send_ctrl(CtrlMessage message) {
  std::lock_guard<std::mutex> lock(mutex_);
  ctrl_outgoing_.emplace_back(false, std::move(message));
}

void Console::send_ctrl_raw(std::vector<uint8_t> bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  CtrlMessage m;
  m.payload = std::move(bytes);
  ctrl_outgoing_.emplace_back(true, std::move(m));
}

void Console::close_ctrl() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A request left standing would close the next channel at once.
  if (ctrl_open_) ctrl_close_ = true;
}

std::vector<CtrlRequest> Console::ctrl_requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ctrl_requests_;
}

std::vector<ReceivedCtrlMessage> Console::ctrl_messages() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ctrl_messages_;
}

bool Console::ctrl_open() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ctrl_open_;
}

bool Console::wait_for_ctrl(const std::function<bool(const std::vector<ReceivedCtrlMessage> &)> &pred,
                            int timeout_ms) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return pred(ctrl_messages_); });
}

// One frame: length, type, zero, and the payload encrypted with the next sending counter.
std::string Console::frame(CtrlConnection &conn, const CtrlMessage &m) {
  std::string out(8, '\0');
  const uint32_t n = static_cast<uint32_t>(m.payload.size());
  out[0] = static_cast<char>(n >> 24);
  out[1] = static_cast<char>(n >> 16);
  out[2] = static_cast<char>(n >> 8);
  out[3] = static_cast<char>(n);
  out[4] = static_cast<char>(m.type >> 8);
  out[5] = static_cast<char>(m.type);
  if (n) {
    std::vector<uint8_t> enc(n);
    vexlin_rpcrypt_encrypt(&conn.crypt, conn.send_counter++, m.payload.data(), enc.data(), n);
    out.append(reinterpret_cast<const char *>(enc.data()), n);
  }
  return out;
}

void Console::serve_ctrl(int fd, const Request &request) {
  CtrlConnection conn;
  const std::string *version = request.header("RP-Version");
  const VexlinTarget target = vexlin_rp_version_parse(version ? version->c_str() : "", config_.gen5);
  vexlin_rpcrypt_init_auth(&conn.crypt, target, config_.nonce.data(), config_.morning.data());

  CtrlRequest recorded;
  recorded.request = request;
  for (const char *name : kValueOrder) {
    const std::string *text = request.header(name);
    std::vector<uint8_t> value;
    if (!text || !unbase64(*text, &value)) continue;
    recorded.counters[name] = conn.recv_counter;
    vexlin_rpcrypt_decrypt(&conn.crypt, conn.recv_counter++, value.data(), value.data(), value.size());
    recorded.values[name] = value;
  }

  CtrlAnswer answer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ctrl_requests_.push_back(recorded);
    if (!ctrl_answers_.empty()) {
      answer = ctrl_answers_.front();
      ctrl_answers_.pop_front();
    }
  }
  changed_.notify_all();
  if (answer.silent) {
    hold(fd, stopping_);
    return;
  }

  std::string out = "HTTP/1.1 " + std::to_string(answer.status) + (answer.status == 200 ? " OK" : " Error") + "\r\n";
  if (answer.status == 200 && answer.server_type != -1) {
    uint8_t type[16] = {};
    type[0] = static_cast<uint8_t>(answer.server_type == -2 ? (config_.gen5 ? 2 : 1) : answer.server_type);
    vexlin_rpcrypt_encrypt(&conn.crypt, conn.send_counter++, type, type, sizeof type);
    out += "RP-Server-Type: " + base64(type, sizeof type) + "\r\n";
  }
  if (answer.prohibit) out += "RP-Prohibit: 1\r\n";
  out += "Content-Length: 0\r\n\r\n";
  // The greeting goes out in the same write, so the client may find it right behind the header.
  std::vector<CtrlMessage> greeting = answer.greeting;
  if (answer.default_greeting && greeting.empty()) greeting.push_back(session_id_message(config_.session_id));
  if (answer.status == 200)
    for (const auto &m : greeting) out += frame(conn, m);
  if (!write_all(fd, out, stopping_) || answer.status != 200) return;

  {
    std::lock_guard<std::mutex> lock(mutex_);
    ctrl_open_ = true;
  }
  ctrl_loop(fd, conn);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ctrl_open_ = false;
    ctrl_close_ = false;
  }
  changed_.notify_all();
}

// Until the client closes, the console stops or a test closes the channel: writes what is
// queued, reads and decrypts the client's messages, and sends the handler's replies.
void Console::ctrl_loop(int fd, CtrlConnection &conn) {
  while (!stopping_.load()) {
    std::string out;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (ctrl_close_) return;
      while (!ctrl_outgoing_.empty()) {
        auto &entry = ctrl_outgoing_.front();
        if (entry.first)
          out.append(entry.second.payload.begin(), entry.second.payload.end());
        else
          out += frame(conn, entry.second);
        ctrl_outgoing_.pop_front();
      }
    }
    if (!out.empty() && !write_all(fd, out, stopping_)) return;

    int ready = wait_fd(fd, POLLIN, kSliceMs);
    if (ready < 0) return;
    if (ready == 0) continue;
    uint8_t buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) return;
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return;
    }
    conn.inbuf.insert(conn.inbuf.end(), buf, buf + n);

    while (conn.inbuf.size() >= 8) {
      const uint32_t size = be32(conn.inbuf.data());
      if (size > kMaxFramePayload) return;  // not a client we understand
      if (conn.inbuf.size() < 8 + static_cast<size_t>(size)) break;
      ReceivedCtrlMessage m;
      m.type = static_cast<uint16_t>(conn.inbuf[4] << 8 | conn.inbuf[5]);
      m.payload.assign(conn.inbuf.begin() + 8, conn.inbuf.begin() + 8 + size);
      if (size) {
        m.counter = conn.recv_counter++;
        vexlin_rpcrypt_decrypt(&conn.crypt, m.counter, m.payload.data(), m.payload.data(), size);
      }
      conn.inbuf.erase(conn.inbuf.begin(), conn.inbuf.begin() + 8 + size);

      std::function<std::vector<CtrlMessage>(const ReceivedCtrlMessage &)> handler;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        ctrl_messages_.push_back(m);
        handler = ctrl_handler_;
      }
      changed_.notify_all();
      if (!handler) continue;
      std::string replies;
      for (const auto &r : handler(m)) replies += frame(conn, r);
      if (!replies.empty() && !write_all(fd, replies, stopping_)) return;
    }
  }
}

}  // namespace consolesim
