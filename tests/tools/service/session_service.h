// The session service of the local stack: answers the client's session API (redeem, the
// preparation poll, the watch, the activity, connected and disconnected reports) and serves the
// portal page, on top of the fake web service's HTTPS server. A redeem makes a session whose
// record carries the console's address and keys and a tunnel authorization for the client's
// key, signed with the configured key; before it answers, the client's key is made a peer of
// the gateway through the configured command. Sessions end at their expiry or when asked
// (POST /stack/end). handle() runs on the HTTPS server's connection threads; the session table
// is guarded by `lock_`.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "demo_queue.h"
#include "fakewebapi.h"
#include "session_roads.h"

namespace vantro_service {

// Launch tokens with a fixed answer, for trying the client's failure roads.
inline constexpr char kExpiredToken[] = "expired-launch-token-0000";   // 404 "LAUNCH_TOKEN_EXPIRED"
inline constexpr char kRefusedToken[] = "refused-launch-token-0000";   // 403 "USER_ACCESS_BLOCKED"
inline constexpr char kSilentToken[] = "silent-launch-token-00000";    // never answered

struct Config {
  std::string token;                // the launch token every redeem may use (any number of times)
  std::string console_address;      // the console's tunnel address, the session's "host"
  bool gen5 = true;                 // the console's kind
  // The record carries the stream capabilities of a Gen5 console with H.265 (a Gen5 console
  // only): the client then asks for the codec of its settings, H.265 by default, else H.264.
  bool hevc = false;
  std::string regist_key = "bdfa5669";                                   // the console's registration key
  std::string morning_hex = "00112233445566778899aabbccddeeff";          // its 16-byte session key
  std::string gateway_endpoint;     // "ip:port" of the WireGuard gateway
  std::string gateway_public_key;   // its public key, base64
  std::string client_address;       // the client's tunnel address (without prefix length)
  std::vector<std::string> peer_command;  // run with the client's key in hex appended; empty: none
  int session_seconds = 3600;       // a session's length
  std::string demo_token;           // the demo link's token (43 of A-Z a-z 0-9 _ -)
};

struct Session {
  std::string id;
  std::string status_token;
  std::string record;  // the session object, as the poll returns it
  std::string expires_at;
  std::string network_revision;
  time_t expires = 0;
  bool ended = false;
};

class SessionService {
 public:
  // Takes ownership of key (the authorization signing key).
  SessionService(Config config, EVP_PKEY *key);
  ~SessionService();
  SessionService(const SessionService &) = delete;
  SessionService &operator=(const SessionService &) = delete;

  fakewebapi::Response handle(const fakewebapi::Request &request);

 private:
  fakewebapi::Response redeem(const fakewebapi::Request &request);
  fakewebapi::Response session_call(const fakewebapi::Request &request, const std::string &id,
                                    const std::string &action);
  fakewebapi::Response end_all();
  // The sessions that have not ended, by id.
  std::vector<std::string> active_ids();
  // The gateway peer step for the client's base64 key; false when it failed.
  bool add_gateway_peer(const std::string &client_key);
  std::string make_record(const Session &session, const std::string &client_key);

  const Config config_;
  EVP_PKEY *key_;
  std::mutex lock_;
  std::map<std::string, Session> sessions_;  // by id; guarded by lock_
  SessionRoads roads_;
  DemoQueue demo_;
};

// Whether text has min to max characters, each a letter, a digit or one of `extra`.
bool plain_text(const std::string &text, size_t min, size_t max, const char *extra);

// A line on stdout, flushed (the stack and the tests read it as it comes).
void log_line(const std::string &text);

}  // namespace vantro_service
