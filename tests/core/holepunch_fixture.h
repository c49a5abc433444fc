// A remote-connection session against our fake of the console maker's web services: the
// routes answer as the services do and push the notifications that follow each request.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakewebapi.h"
#include "log_lines.h"
#include "platform/clock.h"
#include "base64.h"
#include "vexlin/holepunch.h"
#include "remote/holepunch_web.h"

namespace hptest {

constexpr const char *kToken = "very-secret-oauth-token";
constexpr const char *kSessionId = "0a1b2c3d-0000-4000-8000-0123456789ab";
constexpr const char *kAccountId = "1234567890123";
constexpr const char *kOnlineId = "player_one";
constexpr const char *kSessionsPath = "/api/sessionManager/v1/remoteStreamSessions";
constexpr const char *kCommandPath = "/api/cloudAssistedNavigation/v2/users/me/commands";

inline std::string session_path(const char *tail) { return std::string(kSessionsPath) + "/" + kSessionId + tail; }

using logtest::LogLines;

inline std::string hex(const uint8_t *p, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s.push_back(kHex[p[i] >> 4]);
    s.push_back(kHex[p[i] & 0xf]);
  }
  return s;
}

inline std::string b64(const std::string &bytes) {
  char out[256];
  EXPECT_EQ(vexlin_base64_encode(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), out, sizeof(out)),
            VEXLIN_ERR_SUCCESS);
  return out;
}

// Notifications as the push server sends them.
inline std::string notif_created() {
  return "{\"dataType\":\"consolenet:sessionManager:sys:remoteStreamSession:created\",\"to\":{\"onlineId\":\"" +
         std::string(kOnlineId) + "\"},\"body\":{}}";
}
inline std::string notif_member(const std::string &duid_hex) {
  return "{\"dataType\":\"consolenet:sessionManager:sys:rps:members:created\",\"body\":{\"data\":{\"members\":[{"
         "\"deviceUniqueId\":\"" + duid_hex + "\"}]}}}";
}
inline std::string notif_custom_data1(const std::string &text) {
  return "{\"dataType\":\"consolenet:sessionManager:sys:rps:customData1:updated\",\"body\":{\"data\":{\"customData1\":\"" + text +
         "\"}}}";
}
inline std::string notif_member_deleted() {
  return "{\"dataType\":\"consolenet:sessionManager:sys:rps:members:deleted\",\"body\":{}}";
}
// body is the message JSON as the console writes it (quotes escaped for the payload string).
inline std::string notif_session_message(const std::string &body) {
  std::string escaped;
  for (char c : body) {
    if (c == '"' || c == '\\') escaped.push_back('\\');
    escaped.push_back(c);
  }
  return "{\"dataType\":\"consolenet:sessionManager:sys:rps:sessionMessage:created\",\"body\":{\"data\":{\"sessionMessage\":{"
         "\"payload\":\"ver=1.0, type=text, body=" + escaped + "\"}}}}";
}
// customData1 as the console sends it: the bytes in base64, that text in base64 again.
inline std::string custom_data1_text(const std::string &bytes) { return b64(b64(bytes)); }

class HolepunchFixture : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(web.start());
    vexlin_holepunch_web_config_t c;
    c.web_api_base_url = web.base_url();
    c.push_lookup_base_url = web.base_url();
    c.base_url_lookup_base_url = web.base_url();
    c.ca_file = web.ca_file();
    vexlin_holepunch_set_web_config(&c);
    vexlin_log_init(&log, VEXLIN_LOG_ALL, LogLines::cb, &lines);
    for (size_t i = 0; i < sizeof(duid); i++) duid[i] = static_cast<uint8_t>(0xa0 + i);
    install_default_routes();
    web.set_handler([this](const fakewebapi::Request &r) {
      std::function<fakewebapi::Response(const fakewebapi::Request &)> f;
      {
        std::lock_guard<std::mutex> lock(routes_mutex);
        auto it = routes.find(r.method + " " + r.path);
        if (it != routes.end()) f = it->second;
      }
      return f ? f(r) : fakewebapi::Response{404, "{}"};
    });
  }

  void TearDown() override {
    platform::clock_set_manual(false);
    if (session) {
      vexlin_holepunch_session_fini(session);
      free(session);
    }
    vexlin_holepunch_set_web_config(nullptr);
    web.stop();
    // The token never reaches the log, whatever the test did.
    EXPECT_EQ(lines.all().find(kToken), std::string::npos);
  }

  void route(const std::string &method, const std::string &path,
             std::function<fakewebapi::Response(const fakewebapi::Request &)> f) {
    std::lock_guard<std::mutex> lock(routes_mutex);
    routes[method + " " + path] = std::move(f);
  }
  void answer(const std::string &method, const std::string &path, int status, const std::string &body) {
    route(method, path, [status, body](const fakewebapi::Request &) { return fakewebapi::Response{status, body}; });
  }

  static std::string create_answer(const std::string &session_id, const std::string &account_json) {
    return "{\"remoteStreamSessions\":[{\"sessionId\":\"" + session_id + "\",\"members\":[{\"accountId\":" + account_json +
           "}]}]}";
  }

  void install_default_routes() {
    route("GET", "/np/serveraddr", [this](const fakewebapi::Request &) {
      return fakewebapi::Response{200, "{\"fqdn\":\"" + web.host() + "\"}"};
    });
    route("POST", kSessionsPath, [this](const fakewebapi::Request &) {
      web.ws_send_text(notif_created());
      web.ws_send_text(notif_member(std::string(64, 'f')));
      return fakewebapi::Response{200, create_answer(kSessionId, std::string("\"") + kAccountId + "\"")};
    });
    answer("GET", kSessionsPath, 200, "{\"remoteStreamSessions\":[]}");
    route("POST", kCommandPath, [this](const fakewebapi::Request &) {
      web.ws_send_text(notif_member(hex(duid, sizeof(duid))));
      web.ws_send_text(notif_custom_data1(custom_data1_text(std::string(custom, 16))));
      return fakewebapi::Response{200, "{}"};
    });
    route("DELETE", session_path("/members/me"), [this](const fakewebapi::Request &) {
      web.ws_send_text(notif_member_deleted());
      return fakewebapi::Response{200, "{}"};
    });
    answer("POST", session_path("/sessionMessage"), 200, "{}");
  }

  void make_session() {
    session = vexlin_holepunch_session_init(kToken, &log);
    ASSERT_NE(session, nullptr);
  }
  void create_session() {
    make_session();
    ASSERT_EQ(vexlin_holepunch_session_create(session), VEXLIN_ERR_SUCCESS) << lines.all();
  }
  uint32_t state() {
    vexlin_mutex_lock(&session->state_mutex);
    const uint32_t s = session->state;
    vexlin_mutex_unlock(&session->state_mutex);
    return s;
  }

  // Runs call on its own thread while the test clock moves in small steps (so that the push
  // socket's keep-alive still sees its answers), until it returns or the steps run out.
  VexlinErrorCode run_on_test_clock(std::function<VexlinErrorCode()> call, uint64_t max_ms, uint64_t step_ms = 100) {
    platform::clock_set_manual(true);
    std::atomic<bool> done{false};
    VexlinErrorCode rc = VEXLIN_ERR_UNKNOWN;
    std::thread t([&] {
      rc = call();
      done = true;
    });
    for (uint64_t ms = 0; ms < max_ms && !done; ms += step_ms) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      platform::clock_advance_us(step_ms * 1000);
    }
    for (int i = 0; i < 2000 && !done; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    t.join();
    platform::clock_set_manual(false);
    return rc;
  }

  // Fini of a session whose server side may not answer: its deletion wait runs on the test clock.
  void fini_session() {
    run_on_test_clock([this] {
      vexlin_holepunch_session_fini(session);
      return VEXLIN_ERR_SUCCESS;
    }, 5000);
    free(session);
    session = nullptr;
  }

  fakewebapi::FakeWebApi web;
  LogLines lines;
  vexlin_log_t log;
  vexlin_holepunch_session_t *session = nullptr;
  uint8_t duid[VEXLIN_HOLEPUNCH_DUID_SIZE];
  const char custom[17] = "0123456789abcdef";
  std::mutex routes_mutex;
  std::map<std::string, std::function<fakewebapi::Response(const fakewebapi::Request &)>> routes;
};

}  // namespace hptest
