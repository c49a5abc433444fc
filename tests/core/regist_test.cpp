// Console registration against a console of our own (tests/peers/registconsole): the payload
// and header bytes, the search and request over loopback, the console's answers (good,
// refused, truncated, hostile), stops and time-outs on the test clock, and the
// remote-connection way over the reliable UDP.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "protocol_constants.h"
#include "registconsole.h"
#include "rudpconsole.h"
#include "regist_internal.h"
#include "vexlin/holepunch.h"
#include "vexlin/regist.h"
#include "rpcrypt.h"
#include "remote/rudp.h"

namespace {

constexpr uint32_t kPin = 24681357;
constexpr uint8_t kAccountId[8] = {1, 2, 3, 4, 5, 6, 7, 8};
// The base64 form of the eight bytes above, as it must appear in the Np-AccountId line.
const std::string kAccountText = "AQIDBAUGBwg=";
// The same 16 bytes that the success test expects in rp_key, kept as text for building answers and
// searching the log.
const std::string kRpKeyHex = "00112233445566778899aabbccddeeff";

struct Line {
  uint32_t level;
  std::string text;
};

// Every log line with its level; any thread.
struct Log {
  vexlin_log_t log;
  // Mutable so that the const lookups can lock it.
  mutable std::mutex mutex;
  std::vector<Line> lines;
  // Registers this object's address with the logger, so a Log must stay where it was built.
  Log() { vexlin_log_init(&log, VEXLIN_LOG_ALL, &Log::collect, this); }
  // Static because the logger calls a plain function; the user pointer leads back to the object.
  // The text is copied into a string, so the line outlives the call.
  static void collect(uint32_t level, const char *text, void *user) {
    auto *self = static_cast<Log *>(user);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->lines.push_back({level, text});
  }
  // True when one line has a level bit in common with the mask and holds the needle. Text split
  // over two lines is not found.
  bool contains(const std::string &needle, uint32_t level = VEXLIN_LOG_ALL) const {
    std::lock_guard<std::mutex> lock(mutex);
    for (const Line &l : lines)
      if ((l.level & level) && l.text.find(needle) != std::string::npos) return true;
    return false;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex);
    lines.clear();
  }
  size_t count(uint32_t level) const {
    std::lock_guard<std::mutex> lock(mutex);
    size_t n = 0;
    for (const Line &l : lines) n += (l.level & level) != 0;
    return n;
  }
};

// The one outcome of a run, copied during the callback.
struct Outcome {
  std::mutex mutex;
  std::condition_variable changed;
  // Counted and not just flagged, so a test can tell a second callback from the one that is
  // allowed.
  int calls = 0;
  vexlin_regist_event_type_t type = VEXLIN_REGIST_EVENT_TYPE_CANCELED;
  bool has_host = false;
  vexlin_registered_host_t host{};

  // Copies the host by value under the lock, so nothing of the event is needed once the callback
  // returns. The host pointer is tested first because failed and canceled runs come without one.
  static void callback(vexlin_regist_event_t *event, void *user) {
    auto *self = static_cast<Outcome *>(user);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->calls++;
    self->type = event->type;
    self->has_host = event->registered_host != nullptr;
    if (event->registered_host) self->host = *event->registered_host;
    self->changed.notify_all();
  }
  bool done() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls > 0;
  }
  // Needed before each further run in the same test: with calls still at 1, done() would report
  // the new run as finished at once. The type is left alone and means something only after the
  // next callback.
  void reset() {
    std::lock_guard<std::mutex> lock(mutex);
    calls = 0;
    has_host = false;
    host = {};
  }
};

// Stops at the first zero, so a fixed-size text field compares by its content and not by its
// padding.
std::string text(const char *field) { return std::string(field); }

class Regist : public ::testing::Test {
 protected:
  // Also runs after a failed ASSERT, so a test that ended early can't leave the manual clock on
  // for the next one.
  void TearDown() override {
    console_.stop();
    platform::clock_set_manual(false);
  }

  // The PIN matches the one the tests give the console. The console_pin is a marker that must come
  // back unchanged in the registered host.
  vexlin_regist_info_t info(VexlinTarget target) {
    vexlin_regist_info_t i{};
    i.target = target;
    i.host = console_.host().c_str();
    i.pin = kPin;
    i.console_pin = 4321;
    memcpy(i.consolenet_account_id, kAccountId, sizeof kAccountId);
    return i;
  }

  // Runs one registration to its callback. With the test clock, the clock creeps (10 ms per
  // 5 ms of real time, so the console's prompt answers are never raced) until `ready` says the
  // run sits in the wait under test, then moves on in 100 ms steps.
  void start_and_wait(const vexlin_regist_info_t &i, bool test_clock,
                      const std::function<bool()> &ready = [] { return true; }) {
    // Switched before the run starts, so its first wait is already measured on the test clock.
    if (test_clock) platform::clock_set_manual(true);
    vexlin_regist_t regist{};
    // An ASSERT here ends only this helper and the test goes on, so the tests check the outcome
    // themselves afterwards.
    ASSERT_EQ(vexlin_regist_start(&regist, &log_.log, &i, &Outcome::callback, &outcome_), VEXLIN_ERR_SUCCESS);
    bool fast = false;
    // Bounded to 2000 steps, about ten seconds of real time at 5 ms each, so a run that never
    // calls back ends as a failure and not as a hang.
    for (int step = 0; step < 2000 && !outcome_.done(); step++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(test_clock && fast ? 3 : 5));
      if (!test_clock) continue;
      // Once fast, 100 ms steps pass a three-second wait in 30 rounds, roughly 90 ms of real time.
      // Going fast before ready() could run out an earlier wait than the one being tested.
      if (!fast && ready()) {
        fast = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // what the console sends is in
      }
      platform::clock_advance_us(fast ? 100000 : 10000);
    }
    // Ends the run before the count is read, since the check below reads calls without taking the
    // lock.
    vexlin_regist_fini(&regist);
    ASSERT_EQ(outcome_.calls, 1);
  }

  Log log_;
  registconsole::Console console_;
  Outcome outcome_;
};

// An 8-character run of `secret` anywhere in the log (as text or as a hex dump) is a leak.
bool leaked(const Log &log, const std::string &secret) {
  for (size_t at = 0; at + 8 <= secret.size(); at++) {
    const std::string run = secret.substr(at, 8);
    std::string dumped;
    for (char c : run) {
      char b[4];
      // Each character becomes the two digits of its code and a space, so the text 00 turns into
      // 30 30. The unsigned cast keeps codes above 0x7f from being widened to eight digits.
      snprintf(b, sizeof b, "%02x ", static_cast<unsigned char>(c));
      dumped += b;
    }
    // Without the trailing space the run also matches at the very end of a dumped line.
    dumped.pop_back();
    if (log.contains(run) || log.contains(dumped)) return true;
  }
  return false;
}

// Collects the matching lines for a failure message. It takes the log's lock itself, so the caller
// must not hold it.
std::string dump(const Log &log, const std::string &needle) {
  std::lock_guard<std::mutex> lock(log.mutex);
  std::string out;
  for (const Line &l : log.lines)
    if (l.text.find(needle) != std::string::npos) out += l.text + "\n";
  return out;
}

}  // namespace

// ---- the payload on its own ----

TEST(RegistPayload, FillerAeropauseAndClientText) {
  uint8_t ambassador[16];
  // Sixteen different values, 0x10 to 0x1f, so swapped halves or an offset error can't go
  // unnoticed.
  for (int i = 0; i < 16; i++) ambassador[i] = static_cast<uint8_t>(0x10 + i);
  const std::string type_10 = vexlin_constants::kRegistClientType;
  struct Case {
    VexlinTarget target;
    const char *online_id;
    std::string text;
  };
  // Before 10.0 an online id takes precedence and the account id stands in when there is none.
  // With 4_10 the id user-1 is given but the account line is still expected.
  const Case cases[] = {
      {VEXLIN_TARGET_GEN4_8, "user-1", "Client-Type: Windows\r\nNp-Online-Id: user-1\r\n"},
      {VEXLIN_TARGET_GEN4_8, nullptr, "Client-Type: Windows\r\nNp-AccountId: " + kAccountText + "\r\n"},
      {VEXLIN_TARGET_GEN4_9, nullptr, "Client-Type: Windows\r\nNp-AccountId: " + kAccountText + "\r\n"},
      // From 10.0 on the online id is not used.
      {VEXLIN_TARGET_GEN4_10, "user-1", "Client-Type: " + type_10 + "\r\nNp-AccountId: " + kAccountText + "\r\n"},
      {VEXLIN_TARGET_GEN5_1, nullptr, "Client-Type: " + type_10 + "\r\nNp-AccountId: " + kAccountText + "\r\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.target);
    uint8_t payload[VEXLIN_REGIST_PAYLOAD_SIZE];
    // Carries the capacity in and the used length out.
    size_t size = sizeof payload;
    vexlin_rpcrypt_t crypt{};
    ASSERT_EQ(vexlin_regist_request_payload_format(c.target, ambassador, payload, &size, &crypt, c.online_id,
                                                   kAccountId, kPin, nullptr),
              VEXLIN_ERR_SUCCESS);
    // The block before the text is always 480 bytes, and encryption keeps the text's length, so
    // the total gives the text length directly.
    ASSERT_EQ(size, 480 + c.text.size());
    // The ambassador's aeropause and the filler around it.
    uint8_t aeropause[16];
    // Marks the positions taken by the aeropause; the loop below requires filler at the remaining
    // ones.
    std::vector<bool> carried(480, false);
    if (c.target < VEXLIN_TARGET_GEN4_10) {
      vexlin_rpcrypt_aeropause_gen4_pre10(aeropause, ambassador);
      // The older targets carry the 16 bytes in one piece, at 284 to 299.
      EXPECT_EQ(memcmp(payload + 284, aeropause, 16), 0);
      for (int i = 284; i < 300; i++) carried[i] = true;
    } else {
      ASSERT_EQ(vexlin_rpcrypt_aeropause(c.target, 8, aeropause, ambassador), VEXLIN_ERR_SUCCESS);
      // The newer targets split it: the second half goes to 199 to 206 and the first half to 401
      // to 408.
      EXPECT_EQ(memcmp(payload + 199, aeropause + 8, 8), 0);
      EXPECT_EQ(memcmp(payload + 401, aeropause, 8), 0);
      for (int i = 199; i < 207; i++) carried[i] = true;
      for (int i = 401; i < 409; i++) carried[i] = true;
    }
    for (size_t i = 0; i < 480; i++)
      if (!carried[i]) {
        // ASSERT and not EXPECT, so an offset error reports the first wrong byte and not hundreds.
        ASSERT_EQ(payload[i], 'A') << i;
      }
    // The console gets the ambassador back and, with the PIN, the text.
    uint8_t back[16];
    // Plays the console's side: it recovers the ambassador from the aeropause and derives its own
    // crypt state from that and the PIN. Decrypting the text then proves that both sides reach the
    // same key.
    ASSERT_EQ(vexlin_rpcrypt_ambassador_from_aeropause(c.target, 8, aeropause, back), VEXLIN_ERR_SUCCESS);
    EXPECT_EQ(memcmp(back, ambassador, 16), 0);
    vexlin_rpcrypt_t console{};
    if (c.target < VEXLIN_TARGET_GEN4_10)
      vexlin_rpcrypt_init_regist_gen4_pre10(&console, back, kPin);
    else
      ASSERT_EQ(vexlin_rpcrypt_init_regist(&console, c.target, back, 1, kPin), VEXLIN_ERR_SUCCESS);
    // Sized beforehand, because the decryption writes straight into the string's storage.
    std::string clear(c.text.size(), '\0');
    ASSERT_EQ(vexlin_rpcrypt_decrypt(&console, 0, payload + 480, reinterpret_cast<uint8_t *>(clear.data()),
                                     clear.size()),
              VEXLIN_ERR_SUCCESS);
    EXPECT_EQ(clear, c.text);
  }
}

TEST(RegistPayload, Refusals) {
  uint8_t ambassador[16] = {};
  uint8_t payload[VEXLIN_REGIST_PAYLOAD_SIZE];
  vexlin_rpcrypt_t crypt{};
  // Longer than the 544-character limit on its own, so the 1024-byte capacity in that case is not
  // what refuses it.
  const std::string long_id(560, 'x');
  struct Case {
    const char *name;
    VexlinTarget target;
    // The size announced to the function. With 500 only 20 bytes remain after the 480, and the
    // account line alone needs 28.
    size_t capacity;
    const char *online_id;
    const uint8_t *account;
    VexlinErrorCode rc;
  };
  const Case cases[] = {
      {"buffer below 480", VEXLIN_TARGET_GEN5_1, 479, nullptr, kAccountId, VEXLIN_ERR_BUF_TOO_SMALL},
      {"text does not fit the buffer", VEXLIN_TARGET_GEN5_1, 500, nullptr, kAccountId, VEXLIN_ERR_BUF_TOO_SMALL},
      {"text of 544 characters or more", VEXLIN_TARGET_GEN4_8, 1024, long_id.c_str(), kAccountId,
       VEXLIN_ERR_BUF_TOO_SMALL},
      {"account id needed and absent", VEXLIN_TARGET_GEN4_10, 1024, "user-1", nullptr, VEXLIN_ERR_INVALID_DATA},
  };
  for (const Case &c : cases) {
    size_t size = c.capacity;
    EXPECT_EQ(vexlin_regist_request_payload_format(c.target, ambassador, payload, &size, &crypt, c.online_id,
                                                   c.account, kPin, nullptr),
              c.rc)
        << c.name;
  }
  // The remote-connection derivations refuse what the PIN-based one refuses.
  vexlin_rpcrypt_t before{};
  // Gives the state a recognisable value, so the comparison after the refused call shows that
  // nothing was written to it.
  before.target = VEXLIN_TARGET_GEN4_10;
  vexlin_rpcrypt_t consolenet = before;
  uint8_t data[16] = {}, out[16];
  // The target is one that the derivation supports, so the 32 is what gets refused.
  EXPECT_EQ(vexlin_rpcrypt_init_regist_consolenet(&consolenet, VEXLIN_TARGET_GEN5_1, ambassador, 32, data, data, data),
            VEXLIN_ERR_INVALID_DATA);
  EXPECT_EQ(memcmp(&consolenet, &before, sizeof consolenet), 0);
  // Here the number is acceptable and the target is refused: the remote-connection way doesn't
  // exist before 10.0.
  EXPECT_EQ(vexlin_rpcrypt_init_regist_consolenet(&consolenet, VEXLIN_TARGET_GEN4_9, ambassador, 1, data, data, data),
            VEXLIN_ERR_INVALID_DATA);
  EXPECT_EQ(vexlin_rpcrypt_aeropause_consolenet(VEXLIN_TARGET_GEN4_9, 8, out, ambassador), VEXLIN_ERR_INVALID_DATA);
  EXPECT_EQ(vexlin_rpcrypt_aeropause(VEXLIN_TARGET_GEN5_1, 32, out, ambassador), VEXLIN_ERR_INVALID_DATA);
}

// ---- runs against the console ----

TEST_F(Regist, EachGenerationSearchesPostsAndReadsItsKeys) {
  struct Case {
    VexlinTarget target;
    const char *online_id;
    std::string search, path, version_line;
  };
  // The search text is five bytes with its final zero, so the string needs an explicit length;
  // built from the literal alone it would stop at four. The version line is empty for two targets,
  // whose header then goes straight to its blank line.
  const Case cases[] = {
      {VEXLIN_TARGET_GEN4_8, "user-1", std::string("SRC2\0", 5), "/cn0/rp/regist", ""},
      {VEXLIN_TARGET_GEN4_9, nullptr, std::string("SRC2\0", 5), "/cn0/rp/regist", "RP-Version: 9.0\r\n"},
      {VEXLIN_TARGET_GEN4_10, nullptr, std::string("SRC2\0", 5), "/cn/gen4/rp/sess/rgst", "RP-Version: 10.0\r\n"},
      {VEXLIN_TARGET_GEN5_UNKNOWN, nullptr, std::string("SRC3\0", 5), "/cn/gen5/rp/sess/rgst", ""},
      {VEXLIN_TARGET_GEN5_1, nullptr, std::string("SRC3\0", 5), "/cn/gen5/rp/sess/rgst", "RP-Version: 1.0\r\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.target);
    registconsole::Config config;
    config.target = c.target;
    config.pin = kPin;
    ASSERT_TRUE(console_.start(config));
    vexlin_regist_info_t i = info(c.target);
    i.consolenet_online_id = c.online_id;
    // The loop reuses one fixture, so the previous outcome must go before the next run is awaited.
    outcome_.reset();
    start_and_wait(i, false);
    ASSERT_EQ(outcome_.type, VEXLIN_REGIST_EVENT_TYPE_SUCCESS);

    const registconsole::Record seen = console_.record();
    // Compares the whole list, so a repeated or extra search packet fails as well.
    EXPECT_EQ(seen.searches, std::vector<std::string>{c.search});
    EXPECT_EQ(seen.connections, 1);
    EXPECT_EQ(seen.request_port, VEXLIN_REGIST_PORT);
    EXPECT_TRUE(seen.pin_ok);
    // Built in full and compared for equality, so the order, spacing and fixed HOST text of the
    // header are all pinned. The length covers the 480-byte block and the encrypted text.
    const std::string expected_header = "POST " + c.path +
                                        " HTTP/1.1\r\n HTTP/1.1\r\nHOST: 10.0.2.15\r\nUser-Agent: remotestream "
                                        "Windows\r\nConnection: close\r\nContent-Length: " +
                                        std::to_string(seen.payload.size()) + "\r\n" + c.version_line + "\r\n";
    EXPECT_EQ(seen.header, expected_header);
    EXPECT_EQ(seen.payload.size(), 480 + seen.client_text.size());
    // Expects the line that belongs to the case: the online id where one was given, otherwise the
    // account id.
    EXPECT_EQ(seen.client_text.find(c.online_id ? "Np-Online-Id: user-1\r\n" : "Np-AccountId: AQIDBAUGBwg=\r\n") !=
                  std::string::npos,
              true);

    const vexlin_registered_host_t &h = outcome_.host;
    EXPECT_EQ(h.target, c.target);
    EXPECT_EQ(text(h.ap_ssid), "CN-SSID-1");
    EXPECT_EQ(text(h.ap_bssid), "001122334455");
    EXPECT_EQ(text(h.ap_key), "apkey0");
    EXPECT_EQ(text(h.ap_name), "Sala");
    EXPECT_EQ(text(h.server_nickname), "Console-Sala");
    const uint8_t mac[6] = {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f};
    EXPECT_EQ(memcmp(h.server_mac, mac, 6), 0);
    // Eight characters followed by eight zeros: comparing all 16 bytes also checks that the rest
    // of the field is cleared.
    const char regist_key[16] = {'b', 'd', 'f', 'a', '5', '6', '6', '9'};
    EXPECT_EQ(memcmp(h.rp_regist_key, regist_key, 16), 0);
    EXPECT_EQ(h.rp_key_type, 2u);
    const uint8_t rp_key[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    EXPECT_EQ(memcmp(h.rp_key, rp_key, 16), 0);
    EXPECT_EQ(h.console_pin, 4321u);
    // Stopped inside the loop because the next round starts a console on the same port.
    console_.stop();
  }
  EXPECT_TRUE(log_.contains("Regist successfully received response", VEXLIN_LOG_INFO));
  // Neither the PIN nor the console's keys reach the log, though it takes every level.
  EXPECT_FALSE(log_.contains(std::to_string(kPin))) << dump(log_, std::to_string(kPin));
  // Searches for the key as the text the console sent and as a hex dump of that text. The second
  // string is the hexadecimal form of the registration key.
  EXPECT_FALSE(leaked(log_, kRpKeyHex));
  EXPECT_FALSE(leaked(log_, "6264666135363639"));
}

TEST_F(Regist, RequestGoesWhereTheSearchAnswerCameFrom) {
  // A broadcast search hears answers from any port; the request follows the answer.
  registconsole::Config config;
  config.answer_from_other_port = true;
  ASSERT_TRUE(console_.start(config));
  vexlin_regist_info_t i = info(VEXLIN_TARGET_GEN5_1);
  i.broadcast = true;
  start_and_wait(i, false);
  EXPECT_EQ(outcome_.type, VEXLIN_REGIST_EVENT_TYPE_SUCCESS);
  EXPECT_EQ(console_.record().searches.size(), 1u);
  // The console answers from a second port, so the request can arrive there only if the run took
  // the port from the answer and not from its constant.
  EXPECT_EQ(console_.record().request_port, console_.other_port());
}

TEST_F(Regist, ConsoleOnIpv6) {
  registconsole::Config config;
  config.ipv6 = true;
  // Skipped and not failed, since a machine without IPv6 loopback says nothing about the code.
  if (!console_.start(config)) GTEST_SKIP() << "no IPv6 loopback, or [::1]:9295 taken";
  start_and_wait(info(VEXLIN_TARGET_GEN5_1), false);
  EXPECT_EQ(outcome_.type, VEXLIN_REGIST_EVENT_TYPE_SUCCESS);
  EXPECT_TRUE(log_.contains("Regist received search response from ::1"));
}

TEST_F(Regist, WrongPinIsRefusedWithTheConsolesReason) {
  registconsole::Config config;
  // The two sides now derive different keys, so the console can't read the text and refuses with
  // its own reason code.
  config.pin = kPin + 1;
  ASSERT_TRUE(console_.start(config));
  start_and_wait(info(VEXLIN_TARGET_GEN5_1), false);
  EXPECT_EQ(outcome_.type, VEXLIN_REGIST_EVENT_TYPE_FAILED);
  // A failed run must pass a null host, so a caller can't take a half-filled one for a result.
  EXPECT_FALSE(outcome_.has_host);
  EXPECT_FALSE(console_.record().pin_ok);
  EXPECT_TRUE(log_.contains("Regist received HTTP code 403", VEXLIN_LOG_ERROR));
  EXPECT_TRUE(log_.contains("Reported Application Reason: 0x80108b09 (Regist failed, probably invalid PIN)"));
  EXPECT_TRUE(log_.contains("Regist eventually failed", VEXLIN_LOG_ERROR));
}

TEST_F(Regist, AnswerValuesAreBoundedAndCheckedOneByOne) {
  // The field takes 47 characters; with 48 the value is dropped whole and the field stays empty,
  // not cut to fit.
  const std::string ssid47(47, 's'), ssid48(48, 's');
  struct Case {
    const char *name;
    std::string body;
    std::vector<std::string> logged;
  };
  // The first body mixes values that must be refused, ignored or converted with the three required
  // ones, so a bad optional value can be seen not to fail the run.
  const Case cases[] = {
      {"short key, upper-case MAC, a text too long, duplicates, numbers, unknown keys",
       "AP-Ssid: " + ssid48 + "\r\nAP-Name: " + std::string(31, 'n') +
           "\r\nGen5-Mac: 0A1B2C3D4E5F\r\nGen5-RegistKey: 000102030405060708090a0b0c0d0e\r\nRP-Key: " + kRpKeyHex +
           "\r\nRP-Key: ffffffffffffffffffffffffffffffff\r\nRP-KeyType: 0x10\r\nRP-SupportCmd: 5\r\nX-Extra: 1\r\n",
       {"Regist value for AP-Ssid in response is too long", "RP-Support Cmd: 5",
        "Regist received unknown key X-Extra in response payload"}},
      {"a text one below its field", "AP-Ssid: " + ssid47 + "\r\nGen5-Mac: 0a1b2c3d4e5f\r\nGen5-RegistKey: 00\r\nRP-Key: " +
                                         kRpKeyHex + "\r\n",
       {}},
  };
  for (size_t n = 0; n < std::size(cases); n++) {
    const Case &c = cases[n];
    SCOPED_TRACE(c.name);
    registconsole::Config config;
    config.body = c.body;
    ASSERT_TRUE(console_.start(config));
    outcome_.reset();
    start_and_wait(info(VEXLIN_TARGET_GEN5_1), false);
    ASSERT_EQ(outcome_.type, VEXLIN_REGIST_EVENT_TYPE_SUCCESS);
    for (const std::string &l : c.logged) EXPECT_TRUE(log_.contains(l)) << l;
    const vexlin_registered_host_t &h = outcome_.host;
    if (n == 0) {
      EXPECT_EQ(text(h.ap_ssid), "");
      EXPECT_EQ(text(h.ap_name), std::string(31, 'n'));
      const uint8_t mac[6] = {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f};
      EXPECT_EQ(memcmp(h.server_mac, mac, 6), 0);
      // The key was sent as 30 digits, which is 15 bytes from 0 to 14; the sixteenth byte must be
      // zero.
      for (int b = 0; b < 15; b++) EXPECT_EQ(static_cast<uint8_t>(h.rp_regist_key[b]), b);
      EXPECT_EQ(h.rp_regist_key[15], 0);
      EXPECT_EQ(h.rp_key[15], 0xff);  // the first RP-Key stays ...
      EXPECT_EQ(h.rp_key[0], 0x00);   // ... not the second
      // Sent as 0x10, so the prefix is honoured and the value is read as hexadecimal.
      EXPECT_EQ(h.rp_key_type, 16u);
    } else {
      EXPECT_EQ(text(h.ap_ssid), ssid47);
    }
    console_.stop();
  }
}

TEST_F(Regist, BadAnswersFailWithTheirReason) {
  const std::string good_rest = "Gen5-Mac: 0a1b2c3d4e5f\r\n";
  const std::string key_line = "RP-Key: " + kRpKeyHex + "\r\n";
  // This line, key_line and good_rest together make a complete answer, and the body cases drop or
  // spoil one of them. A registration key may be shorter than 32 digits, as the test above shows,
  // but an odd count such as 31 or a 17-byte one such as 34 is refused.
  const std::string regist_line = "Gen5-RegistKey: 6264666135363639\r\n";
  struct Case {
    const char *name;
    registconsole::Config config;
    // Each listed text must appear, not just one of them.
    std::vector<std::string> logged;
  };
  // Starts from a default console setup and applies one edit, so a case shows only what it
  // changes.
  auto with = [](auto edit) {
    registconsole::Config c;
    edit(c);
    return c;
  };
  const Case cases[] = {
      {"refused with a reason",
       with([](auto &c) {
         c.status = 403;
         c.extra_headers = {{"RP-Application-Reason", "80108b10"}};
       }),
       {"Regist received HTTP code 403", "Reported Application Reason: 0x80108b10"}},
      {"no Content-Length", with([](auto &c) { c.content_length = "-"; }),
       {"Regist response does not contain or contains invalid Content-Length"}},
      {"Content-Length not a number", with([](auto &c) { c.content_length = "12a"; }),
       {"Regist response does not contain or contains invalid Content-Length"}},
      {"Content-Length 0", with([](auto &c) { c.content_length = "0"; }),
       {"Regist response does not contain or contains invalid Content-Length"}},
      {"content beyond the buffer", with([](auto &c) { c.content_length = "1490"; }),
       {"Regist response content too big"}},
      {"body cut, connection closed", with([](auto &c) { c.body_bytes_sent = 20; }),
       {"Regist failed to receive response content"}},
      {"no status line", with([](auto &c) { c.raw_response = "hello\r\n\r\n"; }),
       {"Regist failed to pare response HTTP header"}},
      {"header never ends", with([](auto &c) { c.raw_response = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n"; }),
       {"Regist failed to receive response HTTP header"}},
      {"no RP-Key", with([&](auto &c) { c.body = regist_line + good_rest; }),
       {"Regist response is missing key (or it was invalid)", "Regist failed to parse response payload"}},
      {"no registration key", with([&](auto &c) { c.body = key_line + good_rest; }),
       {"Regist response is missing RegistKey (or it was invalid)"}},
      {"MAC of 10 digits", with([&](auto &c) { c.body = regist_line + key_line + "Gen5-Mac: 0a1b2c3d4e\r\n"; }),
       {"Regist received invalid MAC Address in response", "Regist response is missing MAC Adress (or it was invalid)"}},
      {"registration key of 31 digits",
       with([&](auto &c) { c.body = "Gen5-RegistKey: " + std::string(31, 'a') + "\r\n" + key_line + good_rest; }),
       {"Regist received invalid RegistKey in response"}},
      {"registration key of 34 digits",
       with([&](auto &c) { c.body = "Gen5-RegistKey: " + std::string(34, 'a') + "\r\n" + key_line + good_rest; }),
       {"Regist received invalid RegistKey in response"}},
      {"RP-Key of 30 digits",
       with([&](auto &c) { c.body = regist_line + "RP-Key: " + std::string(30, '1') + "\r\n" + good_rest; }),
       {"Regist received invalid key in response"}},
      {"RP-Key not hexadecimal",
       with([&](auto &c) { c.body = regist_line + "RP-Key: " + std::string(32, 'g') + "\r\n" + good_rest; }),
       {"Regist received invalid key in response"}},
      {"a line without a colon", with([&](auto &c) { c.body = "garbage\r\n" + regist_line + key_line + good_rest; }),
       {"Regist failed to parse response payload HTTP header"}},
      {"the other generation's keys", with([](auto &c) { c.body = registconsole::body_text(
                                                           registconsole::default_body(VEXLIN_TARGET_GEN4_10)); }),
       {"Regist received unknown key Gen4-RegistKey in response payload",
        "Regist response is missing RegistKey (or it was invalid)"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(console_.start(c.config));
    // Several cases expect the same message, so lines from an earlier case would otherwise satisfy
    // a later one.
    log_.clear();
    outcome_.reset();
    start_and_wait(info(VEXLIN_TARGET_GEN5_1), false);
    EXPECT_EQ(outcome_.type, VEXLIN_REGIST_EVENT_TYPE_FAILED);
    EXPECT_FALSE(outcome_.has_host);
    for (const std::string &l : c.logged) EXPECT_TRUE(log_.contains(l)) << l;
    EXPECT_TRUE(log_.contains("Regist eventually failed", VEXLIN_LOG_ERROR));
    console_.stop();
  }
}

// Drives the clock by hand instead of through start_and_wait, because it must stop just short of
// the limit and look.
TEST_F(Regist, SearchIgnoresOtherAnswersAndTimesOut) {
  // A Gen5 run takes only "RES3": the Gen4 answer and a short datagram are passed over.
  registconsole::Config config;
  config.search_answers = {"RES2", "RE"};
  ASSERT_TRUE(console_.start(config));
  platform::clock_set_manual(true);
  vexlin_regist_t regist{};
  const vexlin_regist_info_t i = info(VEXLIN_TARGET_GEN5_1);
  ASSERT_EQ(vexlin_regist_start(&regist, &log_.log, &i, &Outcome::callback, &outcome_), VEXLIN_ERR_SUCCESS);
  // Waits up to a second of real time for the search to arrive; moving the clock earlier could end
  // the wait before any answer was sent.
  for (int i = 0; i < 200 && console_.record().searches.empty(); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // both answers are in
  // At 2.9 seconds the run must still be waiting, and at 3.1 it must have failed, which places the
  // limit between the two.
  platform::clock_advance_us(2900000);
  // Real time for the run's thread to notice the new clock value; without it the check below could
  // pass merely because the thread hadn't woken.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(outcome_.done());
  platform::clock_advance_us(200000);
  for (int i = 0; i < 400 && !outcome_.done(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  vexlin_regist_fini(&regist);
  EXPECT_EQ(outcome_.calls, 1);
  EXPECT_EQ(outcome_.type, VEXLIN_REGIST_EVENT_TYPE_FAILED);
  EXPECT_TRUE(log_.contains("Regist timed out waiting for search response"));
  EXPECT_TRUE(log_.contains("Regist search failed", VEXLIN_LOG_ERROR));
  // Without an accepted answer the run must not contact the request port at all.
  EXPECT_EQ(console_.record().connections, 0);
}

TEST_F(Regist, ASearchAnswerIsJudgedByItsFirstFourBytes) {
  registconsole::Config config;
  // The first answer has to be passed over without ending the search, and the second accepted
  // despite the text after its four characters.
  config.search_answers = {"RES2", "RES3 and more"};
  ASSERT_TRUE(console_.start(config));
  start_and_wait(info(VEXLIN_TARGET_GEN5_1), false);
  EXPECT_EQ(outcome_.type, VEXLIN_REGIST_EVENT_TYPE_SUCCESS);
}

TEST_F(Regist, WaitsThatRunOutFail) {
  struct Case {
    const char *name;
    registconsole::Config config;
    bool after_request;  // the wait under test comes after the console has the request
    std::string logged;
  };
  registconsole::Config silent_search;
  silent_search.answer_search = false;
  registconsole::Config silent;
  // This console answers the search but not the request, so the run gets as far as waiting for the
  // response header.
  silent.silent = true;
  registconsole::Config cut;
  cut.body_bytes_sent = 10;
  // Keeps the connection open after ten bytes. A closed connection would end the read at once with
  // a different message, so the time-out would not be reached.
  cut.hold_after_answer = true;
  const Case cases[] = {
      {"no search answer", silent_search, false, "Regist timed out waiting for search response"},
      {"no answer to the request", silent, true, "Regist failed to receive response HTTP header"},
      {"body stops short", cut, true, "Regist timed out receiving response content"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(console_.start(c.config));
    outcome_.reset();
    // Reports when the console has seen the step before the wait under test. Until then the clock
    // only creeps, so the earlier exchanges don't time out.
    start_and_wait(info(VEXLIN_TARGET_GEN5_1), true, [&] {
      const registconsole::Record r = console_.record();
      return c.after_request ? !r.header.empty() : !r.searches.empty();
    });
    EXPECT_EQ(outcome_.type, VEXLIN_REGIST_EVENT_TYPE_FAILED);
    EXPECT_TRUE(log_.contains(c.logged)) << c.logged;
    console_.stop();
    // The next console starts on the real clock again; start_and_wait turns the test clock back on
    // itself.
    platform::clock_set_manual(false);
  }
}

TEST_F(Regist, StopEndsTheRunOnceAsCanceled) {
  struct Case {
    const char *name;
    registconsole::Config config;
    bool wait_for_request;
  };
  registconsole::Config silent_search;
  silent_search.answer_search = false;
  registconsole::Config silent;
  silent.silent = true;
  const Case cases[] = {{"during the search", silent_search, false}, {"while the console is silent", silent, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(console_.start(c.config));
    // Cleared for each case, because the error count below must cover this run alone.
    log_.clear();
    outcome_.reset();
    vexlin_regist_t regist{};
    const vexlin_regist_info_t i = info(VEXLIN_TARGET_GEN5_1);
    ASSERT_EQ(vexlin_regist_start(&regist, &log_.log, &i, &Outcome::callback, &outcome_), VEXLIN_ERR_SUCCESS);
    // Polls for at most two seconds until the run sits in the wait to be interrupted. Stopping
    // earlier would test a different point.
    for (int n = 0; n < 400; n++) {
      const registconsole::Record r = console_.record();
      if (c.wait_for_request ? !r.header.empty() : !r.searches.empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The clock is real here and the console stays silent, so it is the stop that has to wake the
    // waiting run; fini then completes it.
    vexlin_regist_stop(&regist);
    vexlin_regist_fini(&regist);
    EXPECT_EQ(outcome_.calls, 1);
    EXPECT_EQ(outcome_.type, VEXLIN_REGIST_EVENT_TYPE_CANCELED);
    EXPECT_TRUE(log_.contains("Regist canceled", VEXLIN_LOG_INFO));
    // A cancel is reported at info level and must not leave an error behind.
    EXPECT_EQ(log_.count(VEXLIN_LOG_ERROR), 0u);
    console_.stop();
  }
}

// ---- the remote-connection way ----

TEST_F(Regist, OverReliableUdpWithTheAccountRecord) {
  // The same record goes to the client and to the console. Its three blocks start at 0x00, 0x40
  // and 0x80, so mixing them up on one side gives a different key and pin_ok fails.
  vexlin_holepunch_regist_info_t consolenet{};
  for (int i = 0; i < 16; i++) {
    consolenet.data1[i] = static_cast<uint8_t>(i);
    consolenet.data2[i] = static_cast<uint8_t>(0x40 + i);
    consolenet.custom_data1[i] = static_cast<uint8_t>(0x80 + i);
  }
  // Replaces the host, which is null on this way, as the address in the HOST line checked below.
  strcpy(consolenet.local_ip, "192.168.1.20");
  struct Case {
    const char *name;
    // No value sends the whole body; 10 sends only that many bytes while Content-Length still
    // promises more.
    std::optional<size_t> body_bytes;
    uint16_t unanswered;  // a message kind the console leaves unanswered (0: none)
    bool ok;
    std::string logged;
  };
  const Case cases[] = {
      {"whole answer in the reply", std::nullopt, 0, true, ""},
      {"body short of Content-Length", 10, 0, false, "which is less than content + header of size"},
      {"no Init Response", std::nullopt, 0x8030, false, "REGIST - Failed to init rudp"},
      {"no Cookie Response", std::nullopt, 0x9030, false, "REGIST - Failed to pass rudp cookie"},
      {"no answer to the request", std::nullopt, 0x2030, false, "Regist failed to receive response HTTP header"},
      {"no Finish: only a warning", std::nullopt, 0x2430, true, "REGIST - Failed to finish rudp, continuing..."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    registconsole::Config config;
    registconsole::RudpRegist console(config, consolenet);
    console.reply_body_bytes = c.body_bytes;
    console.unanswered = c.unanswered;
    rudpconsole::Console udp;
    int fd = -1;
    // Starts the peer and hands back the client's end of the connection, which the reliable UDP
    // then uses.
    ASSERT_TRUE(udp.start(console.responder(), &fd));
    vexlin_socket_t sock = fd;
    vexlin_rudp_t *rudp = vexlin_rudp_init(&sock, &log_.log);
    ASSERT_NE(rudp, nullptr);
    vexlin_regist_info_t i = info(VEXLIN_TARGET_GEN5_1);
    i.host = nullptr;
    i.holepunch_info = &consolenet;
    i.rudp = rudp;
    outcome_.reset();
    // The test clock is used only where a message goes unanswered, since the other cases have no
    // time-out to reach. The fast steps begin once the console has received that message for the
    // first time.
    start_and_wait(i, c.unanswered != 0, [&] { return udp.count(c.unanswered) > 0; });
    // The run borrowed this object, so it is released after start_and_wait has finished the run
    // and before the peer goes away.
    vexlin_rudp_fini(rudp);
    udp.stop();
    platform::clock_set_manual(false);

    EXPECT_TRUE(log_.contains("REGIST - Starting RUDP session", VEXLIN_LOG_INFO));
    if (!c.logged.empty()) {
      EXPECT_TRUE(log_.contains(c.logged)) << c.logged;
    }
    ASSERT_EQ(outcome_.type, c.ok ? VEXLIN_REGIST_EVENT_TYPE_SUCCESS : VEXLIN_REGIST_EVENT_TYPE_FAILED);
    // An unanswered 0x2430 is the exception: the keys have already arrived by then, so the run
    // still succeeds and goes on to the checks below.
    if (c.unanswered && c.unanswered != 0x2430) {
      EXPECT_EQ(udp.count(c.unanswered), 3u);  // three tries, then the run gives up
      // These runs ended without an answer, so there is no exchange to examine.
      continue;
    }
    const registconsole::Record seen = console.record();
    EXPECT_TRUE(seen.pin_ok);
    // Checked for the short-body case as well, since there the request was sent and understood
    // before the answer failed.
    EXPECT_NE(seen.header.find("\r\nHOST: 192.168.1.20\r\n"), std::string::npos);
    EXPECT_EQ(seen.path, "/cn/gen5/rp/sess/rgst");
    if (c.ok) {
      EXPECT_EQ(outcome_.host.rp_key[1], 0x11);
      // No search: the exchange is Init, Cookie, the request, the closing Ack.
      EXPECT_EQ(udp.count(0x8030), 1u);
      EXPECT_EQ(udp.count(0x9030), 1u);
      EXPECT_EQ(udp.count(0x2030), 1u);
      // Three sends when the closing message is left unanswered, one when it is acknowledged; the
      // retries don't change the outcome.
      EXPECT_EQ(udp.count(0x2430), c.unanswered == 0x2430 ? 3u : 1u);
    }
  }
}
