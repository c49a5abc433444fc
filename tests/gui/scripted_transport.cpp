#include "scripted_transport.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>

#include "vantro_transport.h"

namespace scripted_transport {
namespace {

std::mutex lock;
std::condition_variable changed;
std::deque<std::optional<std::string>> replies;
Record records;
bool hold = false;
bool held = false;
bool released = false;

}  // namespace

void reset() {
  std::lock_guard<std::mutex> guard(lock);
  replies.clear();
  records = Record();
  hold = held = released = false;
}

void push_reply(std::optional<std::string> reply) {
  std::lock_guard<std::mutex> guard(lock);
  replies.push_back(std::move(reply));
}

void hold_next() {
  std::lock_guard<std::mutex> guard(lock);
  hold = true;
  held = released = false;
}

void release() {
  std::lock_guard<std::mutex> guard(lock);
  released = true;
  changed.notify_all();
}

bool wait_until_held(int timeout_ms) {
  std::unique_lock<std::mutex> guard(lock);
  return changed.wait_for(guard, std::chrono::milliseconds(timeout_ms), [] { return held; });
}

Record record() {
  std::lock_guard<std::mutex> guard(lock);
  return records;
}

}  // namespace scripted_transport

using namespace scripted_transport;

extern "C" char *VantroLinuxRequest(const char *request) {
  if (!request)
    return nullptr;
  std::unique_lock<std::mutex> guard(lock);
  records.requests.emplace_back(request);
  if (hold) {
    hold = false;
    held = true;
    changed.notify_all();
    changed.wait_for(guard, std::chrono::seconds(10), [] { return released; });
  }
  std::optional<std::string> reply;
  if (!replies.empty()) {
    reply = std::move(replies.front());
    replies.pop_front();
  }
  records.events.emplace_back("request");
  if (!reply)
    return nullptr;
  char *out = static_cast<char *>(std::malloc(reply->size() + 1));
  std::memcpy(out, reply->c_str(), reply->size() + 1);
  return out;
}

extern "C" void VantroLinuxFree(char *reply) { std::free(reply); }

extern "C" void VantroLinuxShutdown(void) {
  std::lock_guard<std::mutex> guard(lock);
  records.shutdowns++;
  records.events.emplace_back("shutdown");
}
