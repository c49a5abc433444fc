// The connection a flow runs over: one byte stream or one connected datagram socket, opened
// through the tunnel by whoever dials the flow. The flow's worker thread reads it; caller
// threads write it; any thread may close it. Implementations live with the network stack.
#pragma once
#include <cstddef>
#include <cstdint>

#include "status.h"

namespace transport::flowio {

// What one Read or Write of a connection came to.
struct IoResult {
  size_t count = 0;  // bytes moved; may be above 0 together with an error or eof
  bool eof = false;  // Read of a byte stream only: the peer ended the stream (error stays empty)
  Status error;      // empty: no error
};

// Where a datagram connection hands its datagrams straight to their flow, on the thread that
// receives them, instead of queueing them for the flow's worker to read one by one.
class DatagramSink {
 public:
  virtual ~DatagramSink() = default;
  // One datagram; the bytes are valid during the call only. Called with the connection's
  // receive lock held: it must not call back into the connection.
  virtual void OnDatagram(const uint8_t *data, size_t len) = 0;
};

// Contract for implementations:
// - Read blocks until data, end of stream, an error or Close. A byte stream answers
//   count > 0, or eof, or an error; never count 0 with neither. A datagram connection
//   answers exactly one datagram per call (count 0 for an empty datagram), truncated to
//   cap. A Read pending while another thread calls Close returns with an error.
// - Write sends all of buf[0, len) or fails; a datagram connection sends it as one
//   datagram. It gives up with an error once platform::clock_now_us() reaches
//   deadline_us (a point on the process's monotonic clock, platform/clock.h).
// - Close may be called from any thread, more than once, and concurrently with Read and
//   Write; the object stays valid until it is destroyed, and every call after Close fails.
// One reader and one writer run at a time (the flow serialises its writers).
class Conn {
 public:
  virtual ~Conn() = default;
  virtual IoResult Read(uint8_t *buf, size_t cap) = 0;
  virtual IoResult Write(const uint8_t *buf, size_t len, uint64_t deadline_us) = 0;
  virtual void Close() = 0;
  // A datagram connection that can deliver to a sink answers true and from then on hands every
  // datagram to it, those it had queued first and in order; Read then returns only with an
  // error (Close included). The sink must stay valid until Close has returned. Others answer
  // false and nothing changes.
  virtual bool DeliverTo(DatagramSink *sink) {
    (void)sink;
    return false;
  }
};

}  // namespace transport::flowio
