// One flow: a connection to the console, dialled and then read by the flow's own worker thread
// into a bounded queue, so that the streaming core can poll it without blocking. Caller threads
// wait on the flow, read or peek its queue and write straight to the connection. A datagram
// connection that can deliver to a sink puts its datagrams into the queue itself, on the thread
// that received them (the same rules: the bound, the oldest dropped first, the arrival time);
// the worker then only waits for the connection to end.
// The flow knows nothing of tunnels: its dial operation is handed to it.
//
// The queue has two ends that the bound and the drop rule treat as one queue, the reader's part
// first: the receiving side appends to `queue_` under `mu_`; the reader takes everything queued
// at once into `taken_` (under both locks) and then hands it out under `read_mu_` alone, so that
// the two sides meet on a lock once per batch instead of once per datagram.
//
// Locks: `read_mu_` guards the reader's part (`taken_` and the fields after it); `mu_` guards
// every other field below it except `write_mu_`; `closed_` is written under both, so either one
// is enough to read it. `write_mu_` is held for the whole of a Write so that writes of one flow
// never interleave. `direct_mu_` guards the direct reader and is held while it runs, so it comes
// before every other lock: the reader reads (`read_mu_`, `mu_`) and may write (`write_mu_`).
// Order: `direct_mu_`, then `write_mu_`, then `read_mu_`, then `mu_`. No lock but `direct_mu_`
// is held during connection I/O, and readers of a new datagram are woken after `mu_` is released.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/flowio/conn.h"
#include "internal/flowio/wake_batch.h"
#include "status.h"

namespace transport::flowio {

// Why a flow ended. The first reason recorded wins.
enum FlowFailure : int {
  FailureNone = 0,         // not failed
  FailureClosed = 1,       // closed by its owner (registry removal, full registry, registry closed)
  FailureDial = 2,         // the dial returned an error or no connection
  FailureQueueBytes = 3,   // byte stream: queued bytes plus a new chunk over kMaxQueuedBytes
  FailureQueuePackets = 4, // byte stream: kMaxQueuedPackets entries queued when a chunk arrived
  FailureRead = 5,         // reading failed, or a datagram connection reported end of stream
  FailureWrite = 6,        // writing failed or timed out, or was short
  FailureUnavailable = 7,  // never stored: the answer for an identifier that is not registered
};

inline constexpr size_t kMaxQueuedBytes = 1048576;
inline constexpr size_t kMaxQueuedPackets = 256;
// Buffers of read datagrams kept for the next ones, so a steady stream allocates nothing.
inline constexpr size_t kSpareBuffers = 64;
inline constexpr size_t kReceiveChunk = 65535;       // worker's read buffer: the largest entry
inline constexpr size_t kMaxDatagramSent = 65535;    // Write refuses longer datagrams
inline constexpr uint64_t kWriteDeadlineUs = 2000000;  // from the start of each Write

inline constexpr Error kErrWouldBlock{StatusCode::kWouldBlock, "private flow not ready"};
inline constexpr Error kErrMessageSize{StatusCode::kMessageSize, "private datagram buffer too small"};
inline constexpr Error kErrEndOfStream{StatusCode::kEOF, "EOF"};
inline constexpr Error kErrShortWrite{StatusCode::kShortWrite, "short write"};
// A closed flow answers transport::kErrNetClosed.

enum class FlowError {
  None,
  WouldBlock,   // nothing queued yet / not connected yet
  MessageSize,  // datagram larger than the buffer, or too large to send
  Closed,       // the flow has ended
  EndOfStream,  // byte stream: the peer ended it and the queue is empty
  Failed,       // the connection failed; `status` has its text (the flow is now closed)
};

// Result of Read and Write: bytes copied or sent, and what went wrong.
struct FlowResult {
  size_t count = 0;
  FlowError err = FlowError::None;
  Status status;  // the error's text; empty with FlowError::None
};

// What a dial operation returns: a connection, or an error (or neither, which also fails).
struct DialResult {
  std::unique_ptr<Conn> conn;
  Status error;
};
using DialFunc = std::function<DialResult()>;

class Flow : public std::enable_shared_from_this<Flow>, public HeldWaker, private DatagramSink {
 public:
  // Creates the flow and starts its worker, which runs `dial` and then keeps reading the
  // connection. Returns at once. Close the flow before dropping the last reference: the worker
  // holds one until its connection ends.
  static std::shared_ptr<Flow> Begin(bool datagram, DialFunc dial);

  ~Flow();
  Flow(const Flow &) = delete;
  Flow &operator=(const Flow &) = delete;

  // 1 ready, 0 timed out, -1 closed. Readable: connected and something queued or end of stream.
  // Writable: connected. A timeout of 0 polls. Blocks at most timeout_ns.
  int Wait(bool write, uint64_t timeout_ns);
  // Copies at most one queue entry; consumes it unless peeking. Never blocks beyond the lock.
  FlowResult Read(uint8_t *dst, size_t len, bool peek);
  // Writes the whole buffer to the connection with a deadline of kWriteDeadlineUs.
  FlowResult Write(const uint8_t *src, size_t len);

  int FailureCode();
  uint64_t DroppedPackets();
  // Largest time a datagram spent queued since the last call, until the reader took it into
  // its part or until now, in nanoseconds; resets it. 0 for byte-stream or closed flows.
  uint64_t TakePeakWait();
  bool IsDatagram() const { return datagram_; }

  // Wakes the readers of a flow that put its wake-up off to the end of a receive batch
  // (wake_batch.h); harmless when nothing was put off.
  void WakeHeld() override;
  // A direct reader takes the datagrams on the receiving thread itself.
  bool HandsOnHere() const override { return direct_on_.load(std::memory_order_acquire); }

  // A reader that takes the datagrams on the receiving thread instead of waking a waiter: at
  // the end of each held receive batch (WakeHeld) it is handed every datagram queued, one call
  // each, with no lock of the flow or its connection held (only `direct_mu_`). A datagram fed
  // outside a held batch still wakes the flow's waiters and waits for the next batch or a read.
  // Once the flow has ended, the reader is called once more, with null data and a length of -1,
  // on the flow's worker. Null stops it and returns once no call of it runs; never from the
  // reader itself.
  using DirectReader = void (*)(void *user, const unsigned char *data, int len);
  void SetDirectReader(DirectReader fn, void *user);

  // Closes with FailureClosed (a flow already closed keeps its reason).
  void Close();
  void CloseWithFailure(int reason);
  // After Close: waits until the worker has finished its dial and its reading, and with them
  // whatever it held of the tunnel (at most `limit` of real time). False when it had not.
  bool WaitWorkerEnded(std::chrono::milliseconds limit);

 private:
  struct Entry {
    std::vector<uint8_t> data;
    size_t offset = 0;        // byte stream: bytes already read from the front
    uint64_t arrived_ns = 0;  // datagrams only
    size_t left() const { return data.size() - offset; }
  };

  explicit Flow(bool datagram);
  void Run(DialFunc dial);  // the worker
  void MarkWorkerEnded();  // the worker's last step
  void Pump(Conn *conn);
  void OnDatagram(const uint8_t *data, size_t len) override;  // the connection's receive thread
  // Hands what is queued to the direct reader; false when there is none. The receiving thread.
  bool ReadDirect();
  // Gives the buffer of *e (handed to the direct reader) back for reuse, then moves the next
  // datagram into *e; false when there is none or the flow is closed. Takes read_mu_.
  bool TakeNextDirect(Entry *e);
  void TellDirectReaderOfEnd();  // the worker, after its connection ended
  // Queues n bytes (the oldest datagrams dropped to make room, which takes the reader's lock
  // too, so `lock` may be given up and taken again meanwhile); false with *reason when a byte
  // stream went over its bounds or the flow was closed meanwhile (reason FailureNone). True:
  // queued; the caller wakes the readers (a new generation, then a notify once mu_ is
  // released) or notes a held wake. `lock` holds mu_, flow open.
  bool Queue(std::unique_lock<std::mutex> &lock, const uint8_t *data, size_t n, int *reason);
  // The bound the queue would go over with n more bytes, the reader's part included:
  // FailureQueueBytes, FailureQueuePackets, or FailureNone. Under mu_.
  int OverBoundLocked(size_t n) const;
  void SignalLocked();      // wakes every waiter; under mu_
  // Wakes every waiter once `lock` (holding mu_) is released, so that they do not wake into it.
  void SignalAndUnlock(std::unique_lock<std::mutex> &lock);
  void DropOldestLocked(uint64_t now_ns);          // under both locks
  void RecycleLocked(std::vector<uint8_t> *data);  // keeps a consumed entry's buffer for reuse
  // The reader's part: takes all of queue_ when it is empty; false when there is nothing.
  // Under read_mu_.
  bool TakeQueuedLocked(bool *eof);
  static void WipeEntry(Entry *e);

  const bool datagram_;
  std::thread worker_;  // set once by Begin; joined or detached by the destructor

  std::mutex write_mu_;

  std::mutex direct_mu_;  // held while the direct reader runs; before every other lock
  DirectReader direct_fn_ = nullptr;
  void *direct_user_ = nullptr;
  std::atomic<bool> direct_on_{false};  // direct_fn_ is set: a batch's end looks under direct_mu_

  std::mutex read_mu_;
  std::deque<Entry> taken_;                        // the front of the queue, taken by the reader
  std::vector<std::vector<uint8_t>> taken_spare_;  // buffers read from taken_, back to spare_ later
  uint64_t taken_peak_ns_ = 0;                     // peak wait of datagrams taken into taken_
  // Entries and bytes left in taken_: changed under read_mu_ (and only raised under mu_ as
  // well), read by the receiving side for the bound.
  std::atomic<size_t> taken_count_{0};
  std::atomic<size_t> taken_bytes_{0};

  std::mutex mu_;
  std::condition_variable changed_;  // fired by SignalLocked
  uint64_t generation_ = 0;          // grows with every state change
  std::unique_ptr<Conn> conn_;       // set once when the dial succeeds; kept until destruction
  bool closed_ = false;
  int failure_ = FailureNone;
  uint64_t dropped_ = 0;
  bool eof_ = false;
  bool worker_ended_ = false;  // the worker has returned from its dial and its reading
  std::deque<Entry> queue_;
  std::vector<std::vector<uint8_t>> spare_;  // buffers of consumed entries, at most kSpareBuffers
  uint64_t peak_wait_ns_ = 0;
  size_t queued_ = 0;  // bytes left in the entries of queue_
  bool wake_pending_ = false;  // noted in a held receive batch, not yet woken
};

}  // namespace transport::flowio
