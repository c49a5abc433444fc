// The session request against the console simulator: the request text byte for byte, the
// registration key's spelling, the reason table, nonce checks, the version handling, the
// redacted dump, refused connections and a stop while waiting for the answer.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "session_fixture.h"
#include "sessionrequest.h"

using namespace sessiontest;
using consolesim::SessionAnswer;

namespace {

// Runs the session request against a simulated console on loopback and checks what comes back:
// return code, quit reason, wanted target, log lines and the bytes the console received. A test
// starts the console, may queue an answer, calls init(), adjusts the session's target or key where
// the case needs it, and then calls request(). One session_ object serves all rounds of a loop, so
// a loop finishes the session itself after each round and clears initialised_. TearDown() then
// finishes only a session that is still live.
class SessionRequest : public SessionTest {
 protected:
  // The session goes before the base fixture is torn down, because it was set up with the
  // fixture's log. When init() failed, or a loop has already finished its session, the flag is
  // false and nothing is finished here.
  void TearDown() override {
    if (initialised_) vexlin_session_fini(&session_);
    SessionTest::TearDown();
  }

  // A failed ASSERT leaves only this helper, not the test that called it. The flag is set after
  // the check, so a session that failed to initialise is not finished later.
  void init(bool gen5, const char *host = "127.0.0.1") {
    info_ = connect_info(gen5, host);
    ASSERT_EQ(vexlin_session_init(&session_, &info_, &log_.log), VEXLIN_ERR_SUCCESS);
    initialised_ = true;
  }

  // The request as the session thread runs it: with the state mutex held.
  VexlinErrorCode request(VexlinTarget *wanted) {
    vexlin_mutex_lock(&session_.state_mutex);
    // wanted may be null. The caller then learns of a version mismatch only from the return code
    // and the quit reason.
    VexlinErrorCode rc = vexlin_session_request(&session_, wanted);
    vexlin_mutex_unlock(&session_.state_mutex);
    return rc;
  }

  vexlin_connect_info_t info_{};
  vexlin_session_t session_{};
  // True while session_ still needs vexlin_session_fini(). A test that finishes the session itself
  // must clear it, or TearDown() would finish the same session twice.
  bool initialised_ = false;
};

// The whole text is compared, so header order, spelling ("RP-Registkey" but "Rp-Version") and the
// closing blank line all count. The Host line names port 9295 even though the simulator listens on
// a port of its own, to which the flows are redirected.
std::string expected_request(const char *path, const char *key, const char *version) {
  return std::string("GET ") + path +
         " HTTP/1.1\r\n"
         "Host: 127.0.0.1:9295\r\n"
         "User-Agent: remotestream Windows\r\n"
         "Connection: close\r\n"
         "Content-Length: 0\r\n"
         "RP-Registkey: " +
         key + "\r\nRp-Version: " + version + "\r\n\r\n";
}

// The bytes of every hex dump in the log, put back together.
std::string undump(const std::vector<std::string> &lines) {
  // A full dump line has at least 7 + 16 * 3 = 55 characters. Group g starts at column 7 + 3g, so
  // the first byte is at 7 and the sixteenth at 52.
  std::string out;
  for (const auto &line : lines) {
    // "%6zx " then 16 groups of "hh " (blank groups past the end).
    if (line.size() < 7 + 48 || line.compare(0, 6, "offset") == 0) continue;
    bool offset_ok = true;
    // The offset is padded with blanks, so blanks and hex digits both pass. This drops ordinary
    // log lines that are long enough to be taken for a dump. The cast is needed because isxdigit()
    // is undefined for negative char values.
    for (size_t i = 0; i < 6; i++) offset_ok &= line[i] == ' ' || isxdigit(static_cast<unsigned char>(line[i]));
    if (!offset_ok || line[6] != ' ') continue;
    for (size_t g = 0; g < 16; g++) {
      std::string hex = line.substr(7 + g * 3, 2);
      // The last line of a dump can hold fewer than 16 bytes. Its first blank group ends it.
      if (hex == "  ") break;
      out.push_back(static_cast<char>(std::stoi(hex, nullptr, 16)));
    }
  }
  return out;
}

}  // namespace

TEST_F(SessionRequest, RequestTextForEveryTarget) {
  struct Case {
    bool gen5;
    VexlinTarget target;
    const char *version;
    const char *path;
  };
  // 8.0 and 9.0 share one path, while 10.0 and the Gen5 target each have their own. The version
  // text is thus not enough to tell which path is used; the target selects both.
  const Case cases[] = {
      {false, VEXLIN_TARGET_GEN4_8, "8.0", "/cn0/rp/session"},
      {false, VEXLIN_TARGET_GEN4_9, "9.0", "/cn0/rp/session"},
      {false, VEXLIN_TARGET_GEN4_10, "10.0", "/cn/gen4/rp/sess/init"},
      {true, VEXLIN_TARGET_GEN5_1, "1.0", "/cn/gen5/rp/sess/init"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.version);
    start_console(console_config(c.gen5, c.version));
    init(c.gen5);
    // Set after init(), so that this case's target is the one the request reads.
    session_.target = c.target;
    VexlinTarget wanted = VEXLIN_TARGET_GEN4_UNKNOWN;
    EXPECT_EQ(request(&wanted), VEXLIN_ERR_SUCCESS);

    auto received = console_->session_requests();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].text, expected_request(c.path, "6264666135363639", c.version));
    EXPECT_EQ(0, memcmp(session_.nonce, console_->config().nonce.data(), 16));
    EXPECT_STREQ(session_.hostname, "127.0.0.1");
    // The address that worked is remembered in the session. Here it is the first entry of the
    // list.
    EXPECT_EQ(session_.selected_addrinfo, session_.addrinfos);
    EXPECT_EQ(loopflows::open_flow_count(), 0u) << "the connection is closed after the answer";

    vexlin_session_fini(&session_);
    initialised_ = false;
    console_->stop();
  }
}

// Targets 0 and 1000000 have no version text: nothing is formatted or sent.
TEST_F(SessionRequest, TargetsWithoutVersionTextFailBeforeSending) {
  for (VexlinTarget target : {VEXLIN_TARGET_GEN4_UNKNOWN, VEXLIN_TARGET_GEN5_UNKNOWN}) {
    SCOPED_TRACE(target);
    // The console runs a valid version, so the failure can only come from the client's own target.
    start_console(console_config(target == VEXLIN_TARGET_GEN5_UNKNOWN, "10.0"));
    init(target == VEXLIN_TARGET_GEN5_UNKNOWN);
    session_.target = target;
    EXPECT_EQ(request(nullptr), VEXLIN_ERR_INVALID_DATA);
    EXPECT_EQ(session_.quit_reason, VEXLIN_QUIT_REASON_SESSION_REQUEST_UNKNOWN);
    EXPECT_TRUE(log_.contains("Failed to get version for target, probably invalid target value"));
    // Stopped before the list is read: the console takes no more requests, so an empty list is
    // final.
    console_->stop();
    EXPECT_TRUE(console_->session_requests().empty());
    EXPECT_EQ(loopflows::open_flow_count(), 0u);
    vexlin_session_fini(&session_);
    initialised_ = false;
  }
}

// Nibbles of 10 and above are written as 'a' plus their value ("k".."p"); the text stops at the
// first zero byte, or after all 16 bytes.
TEST_F(SessionRequest, RegistKeySpelling) {
  struct Case {
    // Initialisers shorter than 16 fill up with zero bytes, which is what ends the first two
    // spellings. The third fills the array and has no terminator, so it must not be read as a C
    // string.
    const char key[16];
    const char *text;
  };
  // 'z' is 0x7a: the 7 stays a digit and the 10 becomes 'a' + 10 = 'k', giving "7k". 0x0a becomes
  // "0k", so a leading zero nibble is kept and only a whole zero byte ends the text. 0xff becomes
  // "pp", which also shows that the bytes are not taken as negative values.
  const Case cases[] = {
      {{'x', 'y', 'z'}, "78797k"},
      {{'?', 'O', '_', 'o', 0x0a, static_cast<char>(0xff)}, "3p4p5p6p0kpp"},
      // All 16 bytes without a zero.
      {{'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'},
       "30313233343536373839616263646566"},
  };
  // One console serves all rounds, so its list collects the requests in the order of the cases and
  // is compared after the loop.
  start_console(console_config(false, "10.0"));
  for (const Case &c : cases) {
    init(false);
    memcpy(session_.regist_key, c.key, 16);
    // The result does not matter here, only the text that reaches the console.
    request(nullptr);
    vexlin_session_fini(&session_);
    initialised_ = false;
  }
  auto received = console_->session_requests();
  ASSERT_EQ(received.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); i++) EXPECT_EQ(*received[i].header("RP-Registkey"), cases[i].text);
}

TEST_F(SessionRequest, ApplicationReasonTable) {
  // A reason reaches the caller as a log text, a quit reason and a return code. Only the mismatch
  // has its own return code; in use, mismatch and crash have their own quit reasons. A code
  // outside the table, such as 0x12345678, is treated like the unknown reason.
  struct Case {
    uint32_t reason;
    const char *text;
    VexlinQuitReason quit;
    VexlinErrorCode result;
  };
  const Case cases[] = {
      {consolesim::kReasonInvalidConsoleNetId, "Invalid ConsoleNet ID", VEXLIN_QUIT_REASON_SESSION_REQUEST_UNKNOWN,
       VEXLIN_ERR_UNKNOWN},
      {consolesim::kReasonRegistFailed, "Regist failed, probably invalid PIN",
       VEXLIN_QUIT_REASON_SESSION_REQUEST_UNKNOWN, VEXLIN_ERR_UNKNOWN},
      {consolesim::kReasonInUse, "Remote is already in use", VEXLIN_QUIT_REASON_SESSION_REQUEST_RP_IN_USE,
       VEXLIN_ERR_UNKNOWN},
      {consolesim::kReasonVersion, "RP-Version mismatch", VEXLIN_QUIT_REASON_SESSION_REQUEST_RP_VERSION_MISMATCH,
       VEXLIN_ERR_VERSION_MISMATCH},
      {consolesim::kReasonCrash, "Remote Stream on Console crashed", VEXLIN_QUIT_REASON_SESSION_REQUEST_RP_CRASH,
       VEXLIN_ERR_UNKNOWN},
      {consolesim::kReasonUnknown, "unknown", VEXLIN_QUIT_REASON_SESSION_REQUEST_UNKNOWN, VEXLIN_ERR_UNKNOWN},
      {0x12345678u, "unknown", VEXLIN_QUIT_REASON_SESSION_REQUEST_UNKNOWN, VEXLIN_ERR_UNKNOWN},
  };
  start_console(console_config(false, "10.0"));
  for (const Case &c : cases) {
    char line[96];
    // With %#x a reason of zero would print as plain "0" without the 0x prefix, which is the form
    // NonceChecks looks for.
    snprintf(line, sizeof line, "Reported Application Reason: %#x (%s)", c.reason, c.text);
    SCOPED_TRACE(line);
    EXPECT_STREQ(vexlin_rp_application_reason_string(c.reason), c.text);
    init(false);
    // No "RP-Version" in the answer, so even a mismatch is taken from the table.
    console_->queue_session_answer(SessionAnswer::refuse(c.reason));
    VexlinTarget wanted = VEXLIN_TARGET_GEN4_10;
    // wanted went in holding a real version, so finding the unknown target afterwards shows that
    // the request overwrote it.
    EXPECT_EQ(request(&wanted), c.result);
    EXPECT_EQ(session_.quit_reason, c.quit);
    EXPECT_EQ(wanted, VEXLIN_TARGET_GEN4_UNKNOWN);
    EXPECT_TRUE(log_.contains(line));
    vexlin_session_fini(&session_);
    initialised_ = false;
  }
}

// A 200 without a usable nonce never succeeds.
TEST_F(SessionRequest, NonceChecks) {
  struct Case {
    const char *name;
    SessionAnswer answer;
    const char *line;
  };
  SessionAnswer no_nonce;
  no_nonce.status = 200;
  SessionAnswer not_base64;
  not_base64.headers.emplace_back("RP-Nonce", "!!!!");
  // A nonce must decode to exactly 16 bytes, and 15 and 17 lie on either side. The header name is
  // matched with its case: "rp-nonce" counts as absent, so the answer is handled as a refusal with
  // reason 0. The version header is more lenient, as VersionHandling shows.
  const Case cases[] = {
      {"15 bytes", SessionAnswer::nonce(std::vector<uint8_t>(15, 7)), "Nonce invalid"},
      {"17 bytes", SessionAnswer::nonce(std::vector<uint8_t>(17, 7)), "Nonce invalid"},
      {"not base64", not_base64, "Nonce invalid"},
      {"no nonce", no_nonce, "Reported Application Reason: 0 (unknown)"},
      {"lower-case key", SessionAnswer::nonce(std::vector<uint8_t>(16, 7), "rp-nonce"),
       "Reported Application Reason: 0 (unknown)"},
  };
  start_console(console_config(false, "10.0"));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    init(false);
    console_->queue_session_answer(c.answer);
    EXPECT_EQ(request(nullptr), VEXLIN_ERR_UNKNOWN);
    EXPECT_EQ(session_.quit_reason, VEXLIN_QUIT_REASON_SESSION_REQUEST_UNKNOWN);
    EXPECT_TRUE(log_.contains(c.line));
    const uint8_t zero[16] = {};
    EXPECT_EQ(0, memcmp(session_.nonce, zero, 16)) << "no nonce is stored";
    vexlin_session_fini(&session_);
    initialised_ = false;
  }
}

TEST_F(SessionRequest, VersionHandling) {
  struct Case {
    const char *name;
    bool gen5;
    uint32_t reason;
    const char *version;
    const char *version_key;
    VexlinTarget wanted;
    VexlinQuitReason quit;
  };
  // A known version that differs from the one sent is handed back in wanted with no quit reason,
  // which leaves the caller free to try again with it. An unknown version, or the one just sent,
  // gives the unknown target of the session's generation and the mismatch quit reason. The header
  // counts even when the reason is not the mismatch one, and a Gen5 session can be told a Gen4
  // version.
  const Case cases[] = {
      {"Gen4 asked for 9.0", false, consolesim::kReasonVersion, "9.0", "RP-Version", VEXLIN_TARGET_GEN4_9,
       VEXLIN_QUIT_REASON_NONE},
      {"Gen4 asked for 8.0, key in lower case", false, consolesim::kReasonVersion, "8.0", "rp-version",
       VEXLIN_TARGET_GEN4_8, VEXLIN_QUIT_REASON_NONE},
      {"Gen4 reason ff names 9.0", false, consolesim::kReasonUnknown, "9.0", "RP-Version", VEXLIN_TARGET_GEN4_9,
       VEXLIN_QUIT_REASON_NONE},
      {"Gen4 5.0 means 9.0", false, consolesim::kReasonVersion, "5.0", "RP-Version", VEXLIN_TARGET_GEN4_9,
       VEXLIN_QUIT_REASON_NONE},
      {"Gen4 unknown 7.0", false, consolesim::kReasonVersion, "7.0", "RP-Version", VEXLIN_TARGET_GEN4_UNKNOWN,
       VEXLIN_QUIT_REASON_SESSION_REQUEST_RP_VERSION_MISMATCH},
      {"Gen4 same version as sent", false, consolesim::kReasonVersion, "10.0", "RP-Version",
       VEXLIN_TARGET_GEN4_UNKNOWN, VEXLIN_QUIT_REASON_SESSION_REQUEST_RP_VERSION_MISMATCH},
      {"Gen5 2.0", true, consolesim::kReasonVersion, "2.0", "RP-Version", VEXLIN_TARGET_GEN5_UNKNOWN,
       VEXLIN_QUIT_REASON_SESSION_REQUEST_RP_VERSION_MISMATCH},
      {"Gen5 5.0 means 9.0", true, consolesim::kReasonVersion, "5.0", "RP-Version", VEXLIN_TARGET_GEN4_9,
       VEXLIN_QUIT_REASON_NONE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    start_console(console_config(c.gen5, "10.0"));
    init(c.gen5);
    console_->queue_session_answer(SessionAnswer::refuse(c.reason, c.version, c.version_key));
    // A value left from an earlier answer must not survive this one.
    VexlinTarget wanted = VEXLIN_TARGET_GEN4_9;
    // The starting value must differ from the expected one, or an untouched variable would pass.
    // Cases expecting 9.0 start from 8.0, and the others start from 9.0.
    if (c.wanted == VEXLIN_TARGET_GEN4_9) wanted = VEXLIN_TARGET_GEN4_8;
    EXPECT_EQ(request(&wanted), VEXLIN_ERR_VERSION_MISMATCH);
    EXPECT_EQ(wanted, c.wanted);
    EXPECT_EQ(session_.quit_reason, c.quit);
    vexlin_session_fini(&session_);
    initialised_ = false;
    console_->stop();
  }
}

// Without a result variable a mismatch is only the table's reason 6.
TEST_F(SessionRequest, MismatchWithoutResultVariable) {
  // No answer is queued: the console runs 9.0 and refuses the client's 10.0 by itself.
  start_console(console_config(false, "9.0"));
  init(false);
  EXPECT_EQ(request(nullptr), VEXLIN_ERR_VERSION_MISMATCH);
  EXPECT_EQ(session_.quit_reason, VEXLIN_QUIT_REASON_SESSION_REQUEST_RP_VERSION_MISMATCH);
  EXPECT_TRUE(log_.contains("Reported Application Reason: 0x80108b11 (RP-Version mismatch)"));
  // This line belongs to the path that fills in the wanted target, which is not taken without a
  // variable.
  EXPECT_FALSE(log_.contains("Reported RP-Version mismatch"));
}

// The verbose dump shows the request with the registration key replaced.
TEST_F(SessionRequest, DumpRedactsRegistKey) {
  start_console(console_config(false, "10.0"));
  init(false);
  ASSERT_EQ(request(nullptr), VEXLIN_ERR_SUCCESS);
  const auto lines = log_.snapshot();
  // The dump is joined first, because a header can run across the end of a 16-byte dump line and
  // would not be found line by line.
  const std::string dumped = undump(lines);
  EXPECT_NE(dumped.find("GET /cn/gen4/rp/sess/init HTTP/1.1\r\n"), std::string::npos) << dumped;
  EXPECT_NE(dumped.find("RP-Registkey: <redacted>\r\nRp-Version: 10.0\r\n"), std::string::npos) << dumped;
  EXPECT_EQ(dumped.find("6264666135363639"), std::string::npos);
  // In a dump the digits are split into groups, so this raw search covers the other leak: the
  // key's text written directly into a log line.
  for (const auto &line : lines) EXPECT_EQ(line.find("62646661"), std::string::npos) << line;
  // The console still got the real key.
  EXPECT_EQ(*console_->session_requests().at(0).header("RP-Registkey"), "6264666135363639");
}

TEST_F(SessionRequest, ConnectFailures) {
  struct Case {
    const char *name;
    const char *host;
    bool refuse;
    VexlinQuitReason quit;
  };
  const Case cases[] = {
      {"refused", "127.0.0.1", true, VEXLIN_QUIT_REASON_SESSION_REQUEST_CONNECTION_REFUSED},
      {"tunnel refuses the flow", "127.0.0.1", false, VEXLIN_QUIT_REASON_SESSION_REQUEST_UNKNOWN},
      {"IPv6 console", "fe80::1", false, VEXLIN_QUIT_REASON_SESSION_REQUEST_UNKNOWN},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Each round arranges its own way to fail, so it must not inherit the redirection or handle of
    // the one before.
    loopflows::reset();
    if (c.refuse) {
      start_console(console_config(false, "10.0"));
      const uint16_t port = console_->port();
      console_->stop();  // nothing listens there any more
      loopflows::redirect_port(9295, port);
    } else if (strchr(c.host, ':') == nullptr) {
      // The active handle no longer matches the session's, so the flow is refused before any
      // socket is tried. That is a network error too, but not a refused connection, hence the
      // other quit reason. The IPv6 case needs no setup, since its address alone makes the connect
      // fail.
      loopflows::set_active_handle(kHandle + 1);
    }
    init(false, c.host);
    EXPECT_EQ(request(nullptr), VEXLIN_ERR_NETWORK);
    EXPECT_EQ(session_.quit_reason, c.quit);
    EXPECT_TRUE(log_.contains("Session request connect failed eventually."));
    EXPECT_EQ(loopflows::open_flow_count(), 0u);
    vexlin_session_fini(&session_);
    initialised_ = false;
  }
}

// A stop while the console keeps its answer back ends the request with quit reason 1 at once.
TEST_F(SessionRequest, StopWhileWaitingForAnswer) {
  start_console(console_config(false, "10.0"));
  SessionAnswer silent;
  silent.silent = true;
  console_->queue_session_answer(silent);
  init(false);
  std::thread stopper([&] {
    // The stop waits until the console has the request, so it lands in the wait for the answer and
    // not in the connect.
    ASSERT_TRUE(console_->wait_for_session_requests(1, 5000));
    vexlin_session_stop(&session_);
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(request(nullptr), VEXLIN_ERR_NETWORK);
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
  // The return code is the same as for a network failure. Only the quit reason tells a stop from a
  // broken connection.
  EXPECT_EQ(session_.quit_reason, VEXLIN_QUIT_REASON_STOPPED);
  EXPECT_FALSE(log_.contains("Failed to receive session request response"));
}
