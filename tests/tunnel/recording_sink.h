// Test helper: a datagram sink that records what a connection hands it, on the stack's thread.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "internal/flowio/conn.h"

namespace tunnel_test {

struct RecordingSink : transport::flowio::DatagramSink {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<uint8_t>> got;
  void OnDatagram(const uint8_t *data, size_t len) override {
    std::lock_guard<std::mutex> lk(mu);
    got.emplace_back(data, data + len);
    cv.notify_all();
  }
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(5), [&] { return got.size() >= n; });
  }
  // What was recorded so far; the record starts again empty.
  std::vector<std::vector<uint8_t>> Take() {
    std::lock_guard<std::mutex> lk(mu);
    return std::exchange(got, {});
  }
};

}  // namespace tunnel_test
