// Flow I/O: the flow's worker (dial, then the receive loop) and the caller-side wait, read and
// write. The worker runs on its own thread "Vantro Flow"; datagrams a connection delivers
// itself arrive on its receive thread; everything else runs on callers' threads.
#include "internal/flowio/flow.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include "platform/clock.h"
#include "platform/thread.h"

namespace transport::flowio {
namespace {

uint64_t now_ns() { return platform::clock_now_us() * 1000u; }

FlowResult closed_result() { return {0, FlowError::Closed, Status::Err(kErrNetClosed)}; }

}  // namespace

Flow::Flow(bool datagram) : datagram_(datagram) {}

Flow::~Flow() {
  if (!worker_.joinable()) return;
  // The worker holds a reference until it ends, so only it or a thread that found it finished
  // can get here.
  if (worker_.get_id() == std::this_thread::get_id()) {
    worker_.detach();
  } else {
    worker_.join();
  }
}

std::shared_ptr<Flow> Flow::Begin(bool datagram, DialFunc dial) {
  std::shared_ptr<Flow> flow(new Flow(datagram));
  try {
    flow->worker_ = std::thread([self = flow, dial = std::move(dial)]() mutable {
      platform::thread_set_current_name("Vantro Flow");
      self->Run(std::move(dial));
      self->MarkWorkerEnded();
    });
  } catch (const std::system_error &) {
    flow->CloseWithFailure(FailureDial);
    flow->MarkWorkerEnded();
  }
  return flow;
}

void Flow::Run(DialFunc dial) {
  DialResult dialled;
  if (dial) dialled = dial();
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (dialled.error.ok() && dialled.conn && !closed_) {
      conn_ = std::move(dialled.conn);
      SignalLocked();
      Conn *conn = conn_.get();
      lock.unlock();
      // Delivered datagrams skip the worker; its read then only waits for the end.
      if (datagram_) conn->DeliverTo(this);
      Pump(conn);
      return;
    }
  }
  if (dialled.conn) dialled.conn->Close();
  CloseWithFailure(FailureDial);
}

void Flow::Pump(Conn *conn) {
  std::vector<uint8_t> buf(kReceiveChunk);
  IoResult r;
  for (;;) {
    r = conn->Read(buf.data(), buf.size());
    size_t n = std::min(r.count, buf.size());
    bool failed = r.eof || !r.error.ok();
    if (n > 0 || (datagram_ && !failed)) {
      std::unique_lock<std::mutex> lock(mu_);
      if (closed_) break;
      int reason = FailureNone;
      if (!QueueLocked(buf.data(), n, &reason)) {
        lock.unlock();
        CloseWithFailure(reason);
        break;
      }
    }
    if (failed) {
      if (r.eof && !datagram_ && r.error.ok()) {
        std::lock_guard<std::mutex> lock(mu_);
        eof_ = true;
        SignalLocked();
      } else {
        CloseWithFailure(FailureRead);
      }
      break;
    }
  }
  OPENSSL_cleanse(buf.data(), buf.size());
}

void Flow::OnDatagram(const uint8_t *data, size_t len) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return;
  int reason = FailureNone;
  QueueLocked(data, len, &reason);  // one datagram always fits once the oldest are dropped
}

bool Flow::QueueLocked(const uint8_t *data, size_t n, int *reason) {
  uint64_t now = datagram_ ? now_ns() : 0;
  if (datagram_) {
    while (!queue_.empty() && (queued_ + n > kMaxQueuedBytes || queue_.size() >= kMaxQueuedPackets)) {
      DropOldestLocked(now);
    }
  }
  if (queued_ + n > kMaxQueuedBytes || queue_.size() >= kMaxQueuedPackets) {
    *reason = queued_ + n > kMaxQueuedBytes ? FailureQueueBytes : FailureQueuePackets;
    return false;
  }
  Entry e;
  if (!spare_.empty()) {
    e.data = std::move(spare_.back());
    spare_.pop_back();
  }
  e.data.assign(data, data + n);
  e.arrived_ns = now;
  queue_.push_back(std::move(e));
  queued_ += n;
  SignalLocked();
  return true;
}

void Flow::RecycleLocked(std::vector<uint8_t> *data) {
  if (spare_.size() < kSpareBuffers && data->capacity() > 0) spare_.push_back(std::move(*data));
}

void Flow::MarkWorkerEnded() {
  std::lock_guard<std::mutex> lock(mu_);
  worker_ended_ = true;
  SignalLocked();
}

bool Flow::WaitWorkerEnded(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return worker_ended_; });
}

void Flow::SignalLocked() {
  ++generation_;
  changed_.notify_all();
}

void Flow::WipeEntry(Entry *e) {
  if (!e->data.empty()) OPENSSL_cleanse(e->data.data(), e->data.size());
}

void Flow::DropOldestLocked(uint64_t now) {
  Entry &e = queue_.front();
  if (now > e.arrived_ns) peak_wait_ns_ = std::max(peak_wait_ns_, now - e.arrived_ns);
  queued_ -= e.left();
  WipeEntry(&e);
  RecycleLocked(&e.data);
  queue_.pop_front();
  ++dropped_;
}

int Flow::Wait(bool write, uint64_t timeout_ns) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(timeout_ns);
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (closed_) return -1;
    bool connected = conn_ != nullptr;
    bool ready = write ? connected : connected && (!queue_.empty() || eof_);
    if (ready) return 1;
    uint64_t seen = generation_;
    if (!changed_.wait_until(lock, deadline, [&] { return generation_ != seen; })) return 0;
  }
}

FlowResult Flow::Read(uint8_t *dst, size_t len, bool peek) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return closed_result();
  if (queue_.empty()) {
    if (eof_) return {0, FlowError::EndOfStream, Status::Err(kErrEndOfStream)};
    return {0, FlowError::WouldBlock, Status::Err(kErrWouldBlock)};
  }
  Entry &e = queue_.front();
  size_t whole = e.left();
  size_t n = std::min(whole, len);
  if (n > 0) std::copy_n(e.data.begin() + static_cast<std::ptrdiff_t>(e.offset), n, dst);
  if (!peek) {
    if (datagram_) {
      uint64_t now = now_ns();
      if (now > e.arrived_ns) peak_wait_ns_ = std::max(peak_wait_ns_, now - e.arrived_ns);
      queued_ -= whole;
      RecycleLocked(&e.data);
      queue_.pop_front();
    } else {
      queued_ -= n;
      e.offset += n;
      if (e.left() == 0) queue_.pop_front();
    }
  }
  if (datagram_ && n < whole) return {n, FlowError::MessageSize, Status::Err(kErrMessageSize)};
  return {n, FlowError::None, {}};
}

FlowResult Flow::Write(const uint8_t *src, size_t len) {
  std::lock_guard<std::mutex> write_lock(write_mu_);
  Conn *conn = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return closed_result();
    conn = conn_.get();
  }
  if (!conn) return {0, FlowError::WouldBlock, Status::Err(kErrWouldBlock)};
  if (datagram_ && len > kMaxDatagramSent) return {0, FlowError::MessageSize, Status::Err(kErrMessageSize)};
  IoResult r = conn->Write(src, len, platform::clock_now_us() + kWriteDeadlineUs);
  Status error = r.error;
  if (error.ok() && r.count != len) error = Status::Err(kErrShortWrite);
  if (!error.ok()) {
    CloseWithFailure(FailureWrite);
    return {r.count, FlowError::Failed, error};
  }
  return {r.count, FlowError::None, {}};
}

int Flow::FailureCode() {
  std::lock_guard<std::mutex> lock(mu_);
  return failure_;
}

uint64_t Flow::DroppedPackets() {
  std::lock_guard<std::mutex> lock(mu_);
  return dropped_;
}

uint64_t Flow::TakePeakWait() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!datagram_ || closed_) return 0;
  uint64_t peak = peak_wait_ns_;
  peak_wait_ns_ = 0;
  if (!queue_.empty()) {
    uint64_t now = now_ns();
    uint64_t arrived = queue_.front().arrived_ns;
    if (now > arrived) peak = std::max(peak, now - arrived);
  }
  return peak;
}

void Flow::Close() { CloseWithFailure(FailureClosed); }

void Flow::CloseWithFailure(int reason) {
  Conn *conn = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    closed_ = true;
    failure_ = reason;
    for (Entry &e : queue_) WipeEntry(&e);
    queue_.clear();
    for (std::vector<uint8_t> &b : spare_)
      if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
    spare_.clear();
    queued_ = 0;
    SignalLocked();
    conn = conn_.get();
  }
  if (conn) conn->Close();
}

}  // namespace transport::flowio
