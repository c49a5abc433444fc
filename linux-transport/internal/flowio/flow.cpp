// Flow I/O: the flow's worker (dial, then the receive loop) and the caller-side wait, read and
// write. The worker runs on its own thread "Vantro Flow"; datagrams a connection delivers
// itself arrive on its receive thread; everything else runs on callers' threads.
#include "internal/flowio/flow.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include "internal/flowio/receive_time.h"
#include "internal/flowio/wake_batch.h"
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
      TellDirectReaderOfEnd();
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
      if (!Queue(lock, buf.data(), n, &reason)) {
        lock.unlock();
        if (reason != FailureNone) CloseWithFailure(reason);
        break;
      }
      SignalAndUnlock(lock);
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

// Runs with the connection's receive lock held, which keeps the flow alive (the connection's
// Close, which the flow's close waits for, takes that lock too).
void Flow::OnDatagram(const uint8_t *data, size_t len) {
  std::unique_lock<std::mutex> lock(mu_);
  if (closed_) return;
  int reason = FailureNone;
  // One datagram always fits once the oldest are dropped; false only for a close meanwhile.
  if (!Queue(lock, data, len, &reason)) return;
  if (wakes_held()) {
    if (!wake_pending_) {
      wake_pending_ = true;
      defer_wake(weak_from_this());
    }
    return;
  }
  SignalAndUnlock(lock);
}

void Flow::SetDirectReader(DirectReader fn, void *user) {
  std::lock_guard<std::mutex> dl(direct_mu_);
  direct_fn_ = fn;
  direct_user_ = user;
  direct_on_.store(fn != nullptr, std::memory_order_release);
}

void Flow::WakeHeld() {
  if (direct_on_.load(std::memory_order_acquire) && ReadDirect()) return;
  std::unique_lock<std::mutex> lock(mu_);
  if (!wake_pending_) return;
  wake_pending_ = false;
  SignalAndUnlock(lock);
}

// The worker's last look once its connection ended: a direct reader learns of the end now
// rather than at its own next look. The worker holds no lock here.
void Flow::TellDirectReaderOfEnd() {
  std::lock_guard<std::mutex> direct_lock(direct_mu_);
  if (direct_fn_ == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!closed_) return;
  }
  direct_fn_(direct_user_, nullptr, -1);
}

bool Flow::ReadDirect() {
  std::lock_guard<std::mutex> direct_lock(direct_mu_);
  if (direct_fn_ == nullptr) return false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    wake_pending_ = false;
  }
  // Each datagram is handed over in its own entry's buffer, taken out of the reader's part
  // while the reader runs.
  Entry e;
  while (TakeNextDirect(&e)) {
    static const unsigned char kEmpty = 0;
    direct_fn_(direct_user_, e.left() > 0 ? e.data.data() + e.offset : &kEmpty, static_cast<int>(e.left()));
  }
  return true;
}

bool Flow::TakeNextDirect(Entry *e) {
  std::lock_guard<std::mutex> read_lock(read_mu_);
  if (e->data.capacity() > 0) {
    if (closed_) {
      WipeEntry(e);  // the close has wiped the rest
    } else if (taken_spare_.size() < kSpareBuffers) {
      taken_spare_.push_back(std::move(e->data));
    }
    e->data = {};
  }
  bool eof = false;
  if (closed_ || !TakeQueuedLocked(&eof)) return false;
  *e = std::move(taken_.front());
  taken_.pop_front();
  taken_count_.fetch_sub(1, std::memory_order_relaxed);
  taken_bytes_.fetch_sub(e->left(), std::memory_order_relaxed);
  return true;
}

int Flow::OverBoundLocked(size_t n) const {
  size_t bytes = queued_ + taken_bytes_.load(std::memory_order_relaxed);
  size_t count = queue_.size() + taken_count_.load(std::memory_order_relaxed);
  if (bytes + n > kMaxQueuedBytes) return FailureQueueBytes;
  return count >= kMaxQueuedPackets ? FailureQueuePackets : FailureNone;
}

bool Flow::Queue(std::unique_lock<std::mutex> &lock, const uint8_t *data, size_t n, int *reason) {
  // A datagram handed on by a receiving thread comes with the time that thread read for it.
  uint64_t now = datagram_ ? receive_time_us() * 1000u : 0;
  // The reader only ever lowers its part's figures, so a queue within bounds here stays so.
  if (const int over = OverBoundLocked(n); over != FailureNone) {
    if (!datagram_) {
      *reason = over;
      return false;
    }
    // The oldest may be in the reader's part: take its lock first, as the reader does.
    lock.unlock();
    std::lock_guard<std::mutex> read_lock(read_mu_);
    lock.lock();
    if (closed_) return false;
    while ((!queue_.empty() || !taken_.empty()) && OverBoundLocked(n) != FailureNone) DropOldestLocked(now);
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

void Flow::SignalAndUnlock(std::unique_lock<std::mutex> &lock) {
  ++generation_;
  lock.unlock();
  changed_.notify_all();
}

void Flow::WipeEntry(Entry *e) {
  if (!e->data.empty()) OPENSSL_cleanse(e->data.data(), e->data.size());
}

void Flow::DropOldestLocked(uint64_t now) {
  const bool reader_part = !taken_.empty();
  Entry &e = reader_part ? taken_.front() : queue_.front();
  if (now > e.arrived_ns) peak_wait_ns_ = std::max(peak_wait_ns_, now - e.arrived_ns);
  WipeEntry(&e);
  if (reader_part) {
    taken_bytes_.fetch_sub(e.left(), std::memory_order_relaxed);
    taken_count_.fetch_sub(1, std::memory_order_relaxed);
    RecycleLocked(&e.data);
    taken_.pop_front();
  } else {
    queued_ -= e.left();
    RecycleLocked(&e.data);
    queue_.pop_front();
  }
  ++dropped_;
}

int Flow::Wait(bool write, uint64_t timeout_ns) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(timeout_ns);
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (closed_) return -1;
    bool connected = conn_ != nullptr;
    bool queued = !queue_.empty() || taken_count_.load(std::memory_order_relaxed) > 0;
    bool ready = write ? connected : connected && (queued || eof_);
    if (ready) return 1;
    uint64_t seen = generation_;
    if (!changed_.wait_until(lock, deadline, [&] { return generation_ != seen; })) return 0;
  }
}

bool Flow::TakeQueuedLocked(bool *eof) {
  *eof = false;
  if (!taken_.empty()) return true;
  std::lock_guard<std::mutex> lock(mu_);
  // Buffers read since the last time go back to the receiving side.
  for (std::vector<uint8_t> &b : taken_spare_) RecycleLocked(&b);
  taken_spare_.clear();
  if (queue_.empty()) {
    *eof = eof_;
    return false;
  }
  taken_.swap(queue_);
  // A datagram's wait ends when the reader takes it into its part: one clock read per batch,
  // the batch's oldest (its front) its longest wait. Time it then spends in the reader's part
  // is the reader's own work; TakePeakWait still sees a front that stays there.
  if (datagram_) {
    const uint64_t now = now_ns();
    if (now > taken_.front().arrived_ns) taken_peak_ns_ = std::max(taken_peak_ns_, now - taken_.front().arrived_ns);
  }
  taken_count_.store(taken_.size(), std::memory_order_relaxed);
  taken_bytes_.store(queued_, std::memory_order_relaxed);
  queued_ = 0;
  return true;
}

FlowResult Flow::Read(uint8_t *dst, size_t len, bool peek) {
  std::lock_guard<std::mutex> read_lock(read_mu_);
  if (closed_) return closed_result();
  bool eof = false;
  if (!TakeQueuedLocked(&eof)) {
    if (eof) return {0, FlowError::EndOfStream, Status::Err(kErrEndOfStream)};
    return {0, FlowError::WouldBlock, Status::Err(kErrWouldBlock)};
  }
  Entry &e = taken_.front();
  size_t whole = e.left();
  size_t n = std::min(whole, len);
  if (n > 0) std::copy_n(e.data.begin() + static_cast<std::ptrdiff_t>(e.offset), n, dst);
  if (!peek) {
    size_t gone = datagram_ ? whole : n;
    e.offset += gone;
    if (e.left() == 0) {
      if (datagram_ && taken_spare_.size() < kSpareBuffers && e.data.capacity() > 0)
        taken_spare_.push_back(std::move(e.data));
      taken_.pop_front();
      taken_count_.fetch_sub(1, std::memory_order_relaxed);
    }
    taken_bytes_.fetch_sub(gone, std::memory_order_relaxed);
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
  std::lock_guard<std::mutex> read_lock(read_mu_);
  std::lock_guard<std::mutex> lock(mu_);
  if (!datagram_ || closed_) return 0;
  uint64_t peak = std::max(peak_wait_ns_, taken_peak_ns_);
  peak_wait_ns_ = 0;
  taken_peak_ns_ = 0;
  const std::deque<Entry> &front = taken_.empty() ? queue_ : taken_;
  if (!front.empty()) {
    uint64_t now = now_ns();
    uint64_t arrived = front.front().arrived_ns;
    if (now > arrived) peak = std::max(peak, now - arrived);
  }
  return peak;
}

void Flow::Close() { CloseWithFailure(FailureClosed); }

void Flow::CloseWithFailure(int reason) {
  Conn *conn = nullptr;
  {
    std::lock_guard<std::mutex> read_lock(read_mu_);
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    closed_ = true;
    failure_ = reason;
    for (std::deque<Entry> *q : {&taken_, &queue_}) {
      for (Entry &e : *q) WipeEntry(&e);
      q->clear();
    }
    for (std::vector<std::vector<uint8_t>> *spares : {&taken_spare_, &spare_}) {
      for (std::vector<uint8_t> &b : *spares)
        if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
      spares->clear();
    }
    queued_ = 0;
    taken_count_.store(0, std::memory_order_relaxed);
    taken_bytes_.store(0, std::memory_order_relaxed);
    SignalLocked();
    conn = conn_.get();
  }
  if (conn) conn->Close();
}

}  // namespace transport::flowio
