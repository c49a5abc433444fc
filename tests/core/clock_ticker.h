// Moves the manual test clock forward from a thread of its own, so that waits of seconds in
// the code under test pass in milliseconds of real time. Switches the test clock on for its
// life and off again afterwards.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "platform/clock.h"

class ClockTicker {
 public:
  // step_us of test time per real millisecond.
  explicit ClockTicker(uint64_t step_us = 20'000) : step_us_(step_us) {
    platform::clock_set_manual(true);
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        platform::clock_advance_us(step_us_);
      }
    });
  }
  ~ClockTicker() {
    stop_ = true;
    thread_.join();
    platform::clock_set_manual(false);
  }

 private:
  uint64_t step_us_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};
