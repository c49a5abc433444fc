// A stream transport connected over the loopback flows to the console of tests/peers, with the
// events it raised, its log, and the four stream ciphers of both sides (the client installs its
// pair while it handles the console's "BANG" data chunk, as the stream connection does).
#pragma once
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "console_takion.h"
#include "loopflows.h"
#include "platform/clock.h"
#include "takion.h"

namespace takion_test {

using console_takion::Bytes;
using console_takion::Console;
using console_takion::Options;

inline const uint8_t kHandshakeKey[16] = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7,
                                          0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf};
inline const uint8_t kSecret[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                    17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
inline const Bytes kBang = {'B', 'A', 'N', 'G'};

inline uint32_t be32(const Bytes &d, size_t off) {
  return (uint32_t{d[off]} << 24) | (uint32_t{d[off + 1]} << 16) | (uint32_t{d[off + 2]} << 8) | d[off + 3];
}
inline uint16_t be16(const Bytes &d, size_t off) { return static_cast<uint16_t>((d[off] << 8) | d[off + 1]); }

// A message datagram of the given chunk type.
inline bool is_chunk(const Bytes &d, uint8_t chunk_type) { return d.size() >= 17 && d[0] == 0 && d[13] == chunk_type; }

struct Event {
  VexlinTakionEventType type;
  uint8_t data_type = 0;
  Bytes payload;
  uint32_t seq_num = 0;
  vexlin_takion_av_packet_t av{};
};

class TakionConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(vexlin_lib_init(), VEXLIN_ERR_SUCCESS);
    loopflows::reset();
    vexlin_log_init(&log_, VEXLIN_LOG_ALL, &TakionConnection::on_log, this);
    ASSERT_EQ(init_cipher(&client_local_, VEXLIN_GKCRYPT_INDEX_LOCAL), VEXLIN_ERR_SUCCESS);
    ASSERT_EQ(init_cipher(&client_remote_, VEXLIN_GKCRYPT_INDEX_REMOTE), VEXLIN_ERR_SUCCESS);
    ASSERT_EQ(init_cipher(&console_local_, VEXLIN_GKCRYPT_INDEX_REMOTE), VEXLIN_ERR_SUCCESS);
    ASSERT_EQ(init_cipher(&console_remote_, VEXLIN_GKCRYPT_INDEX_LOCAL), VEXLIN_ERR_SUCCESS);
  }

  void TearDown() override {
    finish();
    loopflows::reset();
    platform::clock_set_manual(false);
    vexlin_gkcrypt_fini(&client_local_);
    vexlin_gkcrypt_fini(&client_remote_);
    vexlin_gkcrypt_fini(&console_local_);
    vexlin_gkcrypt_fini(&console_remote_);
  }

  VexlinErrorCode init_cipher(vexlin_gkcrypt_t *c, uint8_t index) {
    return vexlin_gkcrypt_init(c, &log_, 0, index, kHandshakeKey, kSecret);
  }

  // Starts the console and the transport; returns connect's result.
  VexlinErrorCode start(const Options &options = Options(), uint8_t version = 12, bool enable_crypt = false,
                        uint32_t av_flags = 0) {
    options_ = options;
    next_console_tsn_ = options.tag;
    if (!console_.start(options)) return VEXLIN_ERR_NETWORK;
    loopflows::redirect_port(9296, console_.port());
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(9296);
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    addr_ = a;
    vexlin_takion_connect_info_t info{};
    info.log = &log_;
    info.sa = reinterpret_cast<sockaddr *>(&addr_);
    info.sa_len = sizeof addr_;
    info.ip_dontfrag = true;
    info.cb = &TakionConnection::on_event;
    info.cb_user = this;
    info.av_flags = av_flags;
    info.enable_crypt = enable_crypt;
    info.protocol_version = version;
    info.close_socket_on_end = true;
    info.tunnel_handle = 7;
    VexlinErrorCode err = vexlin_takion_connect(&takion_, &info, nullptr);
    open_ = err == VEXLIN_ERR_SUCCESS;
    return err;
  }

  bool connect(const Options &options = Options(), uint8_t version = 12, bool enable_crypt = false,
               uint32_t av_flags = 0) {
    return start(options, version, enable_crypt, av_flags) == VEXLIN_ERR_SUCCESS &&
           wait_count(VEXLIN_TAKION_EVENT_TYPE_CONNECTED, 1);
  }

  // Closes the transport and the console, and forgets what they did.
  void finish() {
    if (open_) vexlin_takion_close(&takion_);
    open_ = false;
    console_.stop();
    loopflows::reset();
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
    logs_.clear();
  }

  // The console's "BANG": the client installs its ciphers on its receive thread, then the
  // console signs and checks too. Waits until the client's ack of it reached the console.
  void install_crypt() {
    const uint32_t tsn = next_console_tsn_++;
    console_.send_data(tsn, 0, kBang);
    ASSERT_TRUE(wait([&] { return data_payloads().size() >= 1 && data_payloads().back() == kBang; }));
    ASSERT_TRUE(console_.wait_received([&](const std::vector<Bytes> &r) {
      for (const Bytes &d : r)
        if (is_chunk(d, 3) && be32(d, 17) == tsn) return true;
      return false;
    }));
    console_.set_crypt(&console_local_, &console_remote_);
  }

  // Polls pred() every 2 ms of real time, at most `limit`.
  bool wait(const std::function<bool()> &pred, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  bool wait_count(VexlinTakionEventType type, size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    return wait([&] { return count(type) >= n; }, limit);
  }
  size_t count(VexlinTakionEventType type) {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const Event &e : events_) n += e.type == type;
    return n;
  }
  std::vector<Event> events(VexlinTakionEventType type) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Event> out;
    for (const Event &e : events_)
      if (e.type == type) out.push_back(e);
    return out;
  }
  std::vector<Bytes> data_payloads() {
    std::vector<Bytes> out;
    for (const Event &e : events(VEXLIN_TAKION_EVENT_TYPE_DATA)) out.push_back(e.payload);
    return out;
  }
  std::vector<uint16_t> av_indices() {
    std::vector<uint16_t> out;
    for (const Event &e : events(VEXLIN_TAKION_EVENT_TYPE_AV)) out.push_back(e.av.packet_index);
    return out;
  }
  size_t log_count(const std::string &needle) {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const std::string &l : logs_) n += l.find(needle) != std::string::npos;
    return n;
  }
  // The datagrams of the client that the console received, by predicate.
  std::vector<Bytes> sent(const std::function<bool(const Bytes &)> &pred) {
    std::vector<Bytes> out;
    for (const Bytes &d : console_.received())
      if (pred(d)) out.push_back(d);
    return out;
  }
  // Sends a marker datagram through the transport and waits until the console has it: every
  // datagram the client sent before it has arrived by then.
  bool sync_client_to_console() {
    const Bytes marker = {0x0f, 'S', 'Y', 'N', 'C', static_cast<uint8_t>(++sync_count_)};
    if (vexlin_takion_send_raw(&takion_, marker.data(), marker.size()) != VEXLIN_ERR_SUCCESS) return false;
    return console_.wait_received([&](const std::vector<Bytes> &r) {
      for (const Bytes &d : r)
        if (d == marker) return true;
      return false;
    });
  }
  // Sends a haptics packet from the console and waits for it: everything the console sent
  // before has been handled by then. Only on version 12 connections without a gap open.
  bool sync_console_to_client() {
    vexlin_takion_av_packet_t p{};
    p.packet_index = static_cast<uint16_t>(0xf000 + ++sync_count_);
    console_.send_av(12, p, {0x5a}, 2);
    return wait([&] {
      for (const Event &e : events(VEXLIN_TAKION_EVENT_TYPE_AV))
        if (e.av.is_haptics && e.av.packet_index == p.packet_index) return true;
      return false;
    });
  }

  // Advances the test clock in steps until pred() holds, at most `limit_us` in all.
  bool advance_until(const std::function<bool()> &pred, uint64_t step_us, uint64_t limit_us) {
    for (uint64_t passed = 0; passed <= limit_us; passed += step_us) {
      for (int i = 0; i < 20; i++) {  // give the threads a moment of real time at each step
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      platform::clock_advance_us(step_us);
    }
    return pred();
  }

  static void on_event(vexlin_takion_event_t *event, void *user) {
    auto *self = static_cast<TakionConnection *>(user);
    Event e;
    e.type = event->type;
    switch (event->type) {
      case VEXLIN_TAKION_EVENT_TYPE_DATA:
        e.data_type = event->data.data_type;
        e.payload.assign(event->data.buf, event->data.buf + event->data.buf_size);
        if (e.payload == kBang) vexlin_takion_set_crypt(&self->takion_, &self->client_local_, &self->client_remote_);
        break;
      case VEXLIN_TAKION_EVENT_TYPE_DATA_ACK: e.seq_num = event->data_ack.seq_num; break;
      case VEXLIN_TAKION_EVENT_TYPE_AV:
        e.av = *event->av;
        e.payload.assign(event->av->data, event->av->data + event->av->data_size);
        e.av.data = nullptr;
        break;
      default: break;
    }
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->events_.push_back(e);
  }

  static void on_log(uint32_t, const char *text, void *user) {
    auto *self = static_cast<TakionConnection *>(user);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->logs_.emplace_back(text);
  }

  Console console_;
  Options options_;
  vexlin_takion_t takion_{};
  bool open_ = false;
  sockaddr_in addr_{};
  uint32_t next_console_tsn_ = 0;
  int sync_count_ = 0;
  vexlin_log_t log_{};
  vexlin_gkcrypt_t client_local_{}, client_remote_{}, console_local_{}, console_remote_{};

  std::mutex mutex_;
  std::vector<Event> events_;
  std::vector<std::string> logs_;
};

}  // namespace takion_test
