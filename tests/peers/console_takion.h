// The console's side of the stream transport, for tests: a UDP peer on loopback that answers
// the client's init and cookie (with chosen faults), acknowledges data chunks, records every
// datagram the client sends, and sends data chunks, data acks and audio/video packets to the
// client, signed with the console's cipher once a test installs one. It writes and checks the
// wire layouts itself, so tests compare the client against an independent reading.
//
// Threads: one peer thread receives and answers; the test thread calls everything else. All
// public functions lock the peer's state.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <thread>
#include <vector>

#include "gkcrypt.h"
#include "takion_av_packet.h"

namespace console_takion {

// Header bytes of a video packet in front of its payload (no extension).
inline constexpr size_t kVideoHeaderSize = 21;

using Bytes = std::vector<uint8_t>;

struct Options {
  uint32_t tag = 0x4c1e55edu;     // the console's tag, also its first TSN
  uint32_t init_ack_tag = 0x4c1e55edu;  // the tag inside the init ack body (0 is a fault)
  bool answer_init = true;        // false: a silent console
  int bad_header_tag_init_acks = 0;  // the first n init acks carry a wrong message tag
  uint16_t outbound_streams = 100;
  uint16_t inbound_streams = 100;
  bool repeat_init_ack = false;   // answers the cookie with an init ack first, then the cookie ack
  bool answer_cookie = true;
  bool ack_data = true;           // acknowledges every data chunk that arrives in order
  size_t mic_header_size = 20;    // where a client microphone packet's body starts (19: Gen4 family)
  std::string address = "127.0.0.1";  // the IPv4 address the peer binds
  uint16_t port = 0;                  // 0: a free port
};

// A client feedback (types 1 and 6) or microphone (type 3) packet whose MAC held, its body
// decrypted with the client's cipher.
struct Opened {
  uint8_t type = 0;
  Bytes body;
};

class Console {
 public:
  Console();
  ~Console();

  // Binds the options' address and port and starts the peer thread. False when the socket cannot be made.
  bool start(const Options &options);
  void stop();
  uint16_t port() const { return port_; }

  // What the client sent, in arrival order (handshake included).
  std::vector<Bytes> received();
  size_t received_count();
  // Waits up to `limit` of real time until pred() holds over the received datagrams.
  bool wait_received(const std::function<bool(const std::vector<Bytes> &)> &pred,
                     std::chrono::milliseconds limit = std::chrono::seconds(5));
  bool wait_connected(std::chrono::milliseconds limit = std::chrono::seconds(5));
  uint32_t client_tag();
  uint32_t client_initial_tsn();

  // Client packets whose MAC the console checked once it had a cipher, and how many failed.
  size_t mac_checked();
  size_t mac_failed();
  // The client's feedback and microphone packets, opened, in arrival order.
  std::vector<Opened> opened();

  // From now on the console signs what it sends with `local` (its own cipher, index 3) and checks
  // the client's packets with `remote` (index 2). Either may be null.
  void set_crypt(vexlin_gkcrypt_t *local, vexlin_gkcrypt_t *remote);
  // Stops sending the automatic data acks (or resumes them).
  void set_ack_data(bool on);

  // Sending to the client. Message packets carry the client's tag; with a cipher they are signed
  // at the console's next key position. `corrupt_mac` flips one MAC bit after signing.
  void send_raw(const Bytes &datagram);
  void send_data(uint32_t tsn, uint8_t data_type, const Bytes &payload, uint8_t flags = 1,
                 uint16_t channel = 1, bool corrupt_mac = false);
  void send_data_ack(uint32_t cumulative_tsn, uint16_t gap_ack_blocks = 0, uint16_t dup_tsns = 0);
  // An audio or video packet of the version's layout around `payload`; signed with a cipher.
  void send_av(uint8_t version, const vexlin_takion_av_packet_t &packet, const Bytes &payload,
               uint8_t audio_marker = 0);
  // The same with the payload encrypted by the console's cipher at the packet's key position + 16,
  // as the console streams once BANG is done. Needs a cipher.
  void send_av_encrypted(uint8_t version, const vexlin_takion_av_packet_t &packet, const Bytes &payload,
                         uint8_t audio_marker = 0);

  // A video packet's header: unit `unit` of eight in frame packet `index`, header byte 0x42.
  static vexlin_takion_av_packet_t video_packet(uint16_t index, uint16_t unit = 0) {
    vexlin_takion_av_packet_t p{};
    p.is_video = true;
    p.packet_index = index;
    p.unit_index = unit;
    p.units_in_frame_total = 8;
    p.video_header_byte = 0x42;
    return p;
  }

  // The console's own writers, usable without a connection.
  static Bytes av_packet(uint8_t version, const vexlin_takion_av_packet_t &packet, const Bytes &payload,
                         uint64_t key_pos, uint8_t audio_marker = 0);
  static Bytes data_packet(uint32_t tag, uint64_t key_pos, uint32_t tsn, uint8_t data_type,
                           const Bytes &payload, uint8_t flags, uint16_t channel);
  // Signs a datagram of any type in place by the MAC rule; false for a type without fields.
  static bool sign(vexlin_gkcrypt_t *crypt, Bytes &datagram, uint64_t key_pos);
  // The key position field of a client datagram (false for types without one).
  static bool key_pos_of(const Bytes &datagram, uint32_t *key_pos);

 private:
  void run();
  void on_datagram(const Bytes &datagram);
  void on_init(const Bytes &datagram);
  void on_cookie();
  void on_data(const Bytes &datagram);
  bool check_mac(const Bytes &datagram);
  void open_locked(const Bytes &datagram);
  void send_locked(const Bytes &datagram);
  uint64_t reserve_locked(uint64_t advance);
  void sign_message_locked(Bytes &datagram, uint64_t advance);
  Bytes init_ack(bool bad_header_tag);
  Bytes message(uint8_t chunk_type, uint8_t flags, const Bytes &body, uint32_t tag);

  Options options_;
  int fd_ = -1;
  uint16_t port_ = 0;
  sockaddr_in peer_{};
  bool have_peer_ = false;
  std::thread thread_;
  bool stop_ = false;

  std::mutex mutex_;
  std::condition_variable cond_;
  std::vector<Bytes> received_;
  bool connected_ = false;
  uint32_t client_tag_ = 0;
  uint32_t client_tsn_ = 0;
  uint32_t next_client_tsn_ = 0;
  // Data acks queued for the console's loop, which sends them when they are due (kAckDelay).
  std::vector<std::pair<std::chrono::steady_clock::time_point, Bytes>> delayed_acks_;
  int init_acks_sent_ = 0;
  vexlin_gkcrypt_t *crypt_local_ = nullptr;
  vexlin_gkcrypt_t *crypt_remote_ = nullptr;
  uint64_t key_pos_ = 0;
  size_t mac_checked_ = 0;
  size_t mac_failed_ = 0;
  std::vector<Opened> opened_;
};

}  // namespace console_takion
