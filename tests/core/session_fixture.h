// Shared set-up of the session tests: a console simulator behind the loopback flows (the
// console's port 9295 redirected to it), the console's side of the connection test (its port
// 9297 redirected there, so that sessions pass the test at once), a log that keeps every line,
// and a recorder of the session's events.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "console_senkusha.h"
#include "consolesim.h"
#include "loopflows.h"
#include "session_defaults.h"
#include "session_internal.h"

namespace sessiontest {

constexpr uint64_t kHandle = 42;

// Keeps every log line; any thread.
struct LogCapture {
  vexlin_log_t log;
  mutable std::mutex mutex;
  std::vector<std::string> lines;

  LogCapture() { vexlin_log_init(&log, VEXLIN_LOG_ALL, &LogCapture::collect, this); }
  static void collect(uint32_t, const char *text, void *user) {
    auto *self = static_cast<LogCapture *>(user);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->lines.emplace_back(text);
  }
  bool contains(const std::string &needle) const {
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto &l : lines)
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }
  std::vector<std::string> snapshot() const {
    std::lock_guard<std::mutex> lock(mutex);
    return lines;
  }
};

// A copy of what an event carried, taken during the callback.
struct SeenEvent {
  VexlinEventType type = VEXLIN_EVENT_CONNECTED;
  VexlinQuitReason reason = VEXLIN_QUIT_REASON_NONE;
  std::string reason_str;
  bool has_reason_str = false;
  bool pin_incorrect = false;
  int32_t server_type = 0;
  vexlin_connect_video_profile_t profile{};
  bool has_text = false;
  std::string text;
};

struct EventRecorder {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<SeenEvent> events;

  static void callback(vexlin_event_t *event, void *user) {
    auto *self = static_cast<EventRecorder *>(user);
    SeenEvent seen;
    seen.type = event->type;
    if (event->type == VEXLIN_EVENT_QUIT) {
      seen.reason = event->quit.reason;
      seen.has_reason_str = event->quit.reason_str != nullptr;
      if (event->quit.reason_str) seen.reason_str = event->quit.reason_str;
    } else if (event->type == VEXLIN_EVENT_LOGIN_PIN_REQUEST) {
      seen.pin_incorrect = event->login_pin_request.pin_incorrect;
    } else if (event->type == VEXLIN_EVENT_KEYBOARD_OPEN || event->type == VEXLIN_EVENT_KEYBOARD_TEXT_CHANGE ||
               event->type == VEXLIN_EVENT_KEYBOARD_REMOTE_CLOSE) {
      seen.has_text = event->keyboard.text != nullptr;
      if (event->keyboard.text) seen.text = event->keyboard.text;
    } else if (event->type == VEXLIN_EVENT_VIDEO_PROFILE) {
      seen.server_type = event->video_profile.server_type;
      seen.profile = event->video_profile.profile;
    }
    {
      std::lock_guard<std::mutex> lock(self->mutex);
      self->events.push_back(seen);
    }
    self->changed.notify_all();
  }
  size_t count(VexlinEventType type) {
    std::lock_guard<std::mutex> lock(mutex);
    size_t n = 0;
    for (const auto &e : events) n += e.type == type;
    return n;
  }
  // Waits until `n` events of the type arrived; false after timeout_ms.
  bool wait_for(VexlinEventType type, size_t n, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
      size_t c = 0;
      for (const auto &e : events) c += e.type == type;
      return c >= n;
    });
  }
  SeenEvent last(VexlinEventType type) {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto it = events.rbegin(); it != events.rend(); ++it)
      if (it->type == type) return *it;
    SeenEvent none;
    none.type = type;
    return none;
  }
};

inline vexlin_connect_info_t connect_info(bool gen5, const char *host = "127.0.0.1") {
  return connect_info(gen5, host, kHandle);
}

// A console simulator on a free loopback port that the flows to 9295 reach.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(vexlin_lib_init(), VEXLIN_ERR_SUCCESS);
    loopflows::reset();
  }
  void TearDown() override {
    if (console_) console_->stop();
    senkusha_.stop();
    loopflows::reset();
  }

  void start_console(const consolesim::Config &config) {
    console_ = std::make_unique<consolesim::Console>(config);
    ASSERT_TRUE(console_->start());
    loopflows::redirect_port(9295, console_->port());
    senkusha_.stop();
    ASSERT_TRUE(senkusha_.start(console_senkusha::Options()));
    loopflows::redirect_port(9297, senkusha_.port());
  }

  std::unique_ptr<consolesim::Console> console_;
  console_senkusha::Console senkusha_;
  LogCapture log_;
  EventRecorder events_;
};

}  // namespace sessiontest
