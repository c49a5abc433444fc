// Thread-safe capture of a log's lines for the remote-connection tests (the WebSocket and
// check threads log too). Pass LogLines::cb with the object to vexlin_log_init.
#pragma once
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace logtest {

struct LogLines {
  std::mutex m;
  std::vector<std::pair<uint32_t, std::string>> lines;
  bool has(const std::string &needle) {
    std::lock_guard<std::mutex> lock(m);
    for (const auto &l : lines)
      if (l.second.find(needle) != std::string::npos) return true;
    return false;
  }
  size_t count(const std::string &needle) {
    std::lock_guard<std::mutex> lock(m);
    size_t n = 0;
    for (const auto &l : lines) n += l.second.find(needle) != std::string::npos;
    return n;
  }
  // Lines logged at that level.
  size_t count(uint32_t level) {
    std::lock_guard<std::mutex> lock(m);
    size_t n = 0;
    for (const auto &l : lines) n += l.first == level;
    return n;
  }
  std::string all() {
    std::lock_guard<std::mutex> lock(m);
    std::string out;
    for (const auto &l : lines) out += l.second + "\n";
    return out;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(m);
    lines.clear();
  }
  static void cb(uint32_t level, const char *text, void *user) {
    auto *self = static_cast<LogLines *>(user);
    std::lock_guard<std::mutex> lock(self->m);
    self->lines.emplace_back(level, text);
  }
};

}  // namespace logtest
