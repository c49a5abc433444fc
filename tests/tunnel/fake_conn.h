// A scripted in-memory connection for flow tests: the test queues what each Read answers and
// chooses how Write behaves. Thread-safe; Read blocks until something is queued or Close.
// A delivering connection (made with deliver = true) takes a sink when the flow offers one and
// from then on hands it each pushed datagram on the pushing thread, as the stack's receive
// thread does; pushed errors and ends still go to Read.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/flowio/conn.h"
#include "platform/clock.h"

namespace vtest {

class FakeConn : public transport::flowio::Conn {
 public:
  enum class WriteMode { Ok, Fail, Short, UntilDeadline };

  struct Item {
    std::vector<uint8_t> data;
    bool eof = false;
    std::string error;
  };

  explicit FakeConn(bool deliver = false) : deliver_(deliver) {}

  void Push(Item item) {
    std::lock_guard<std::mutex> lock(mu_);
    if (sink_ && !item.eof && item.error.empty() && !closed_) {
      sink_->OnDatagram(item.data.data(), item.data.size());
      return;
    }
    items_.push_back(std::move(item));
    cv_.notify_all();
  }

  bool DeliverTo(transport::flowio::DatagramSink *sink) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (!deliver_ || closed_) return false;
    sink_ = sink;
    std::deque<Item> rest;
    for (Item &item : items_) {
      if (!item.eof && item.error.empty())
        sink->OnDatagram(item.data.data(), item.data.size());
      else
        rest.push_back(std::move(item));
    }
    items_ = std::move(rest);
    return true;
  }
  bool Delivering() {
    std::lock_guard<std::mutex> lock(mu_);
    return sink_ != nullptr;
  }
  void PushBytes(size_t n, uint8_t fill = 0xab) { Push({std::vector<uint8_t>(n, fill), false, {}}); }

  // Waits until every queued item was taken and the worker is back in Read (so the last one
  // has been handled), or the connection is closed. False after the time limit.
  bool WaitIdle(std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return closed_ || (items_.empty() && reader_waiting_); });
  }

  transport::flowio::IoResult Read(uint8_t *buf, size_t cap) override {
    std::unique_lock<std::mutex> lock(mu_);
    reader_waiting_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return closed_ || !items_.empty(); });
    reader_waiting_ = false;
    transport::flowio::IoResult r;
    if (closed_) {
      r.error = transport::Status::Err(transport::kErrNetClosed);
      return r;
    }
    Item item = std::move(items_.front());
    items_.pop_front();
    r.count = std::min(cap, item.data.size());
    std::copy_n(item.data.begin(), r.count, buf);
    r.eof = item.eof;
    if (!item.error.empty()) r.error = transport::Status::Err(item.error);
    return r;
  }

  transport::flowio::IoResult Write(const uint8_t *buf, size_t len, uint64_t deadline_us) override {
    std::unique_lock<std::mutex> lock(mu_);
    last_deadline_us_ = deadline_us;
    transport::flowio::IoResult r;
    if (closed_) {
      r.error = transport::Status::Err(transport::kErrNetClosed);
      return r;
    }
    switch (write_mode_) {
      case WriteMode::Ok:
        written_.insert(written_.end(), buf, buf + len);
        r.count = len;
        break;
      case WriteMode::Fail:
        r.error = transport::Status::Err("broken pipe");
        break;
      case WriteMode::Short:
        r.count = len / 2;
        break;
      case WriteMode::UntilDeadline:
        writer_blocked_ = true;
        cv_.notify_all();
        for (int i = 0; i < 20000 && !closed_ && platform::clock_now_us() < deadline_us; ++i) {
          cv_.wait_for(lock, std::chrono::milliseconds(1));
        }
        writer_blocked_ = false;
        r.error = transport::Status::Err("i/o timeout");
        break;
    }
    return r;
  }

  void Close() override {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    ++close_calls_;
    cv_.notify_all();
  }

  void SetWriteMode(WriteMode m) {
    std::lock_guard<std::mutex> lock(mu_);
    write_mode_ = m;
  }
  bool WaitWriterBlocked(std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return writer_blocked_; });
  }
  std::vector<uint8_t> Written() {
    std::lock_guard<std::mutex> lock(mu_);
    return written_;
  }
  uint64_t LastDeadline() {
    std::lock_guard<std::mutex> lock(mu_);
    return last_deadline_us_;
  }
  int CloseCalls() {
    std::lock_guard<std::mutex> lock(mu_);
    return close_calls_;
  }

 private:
  const bool deliver_;
  std::mutex mu_;
  std::condition_variable cv_;
  transport::flowio::DatagramSink *sink_ = nullptr;
  std::deque<Item> items_;
  bool closed_ = false;
  bool reader_waiting_ = false;
  bool writer_blocked_ = false;
  int close_calls_ = 0;
  WriteMode write_mode_ = WriteMode::Ok;
  std::vector<uint8_t> written_;
  uint64_t last_deadline_us_ = 0;
};

}  // namespace vtest
