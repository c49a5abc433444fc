// A connection dialled through the memory stack: a byte stream (TCP) or a connected datagram
// socket (UDP). Read blocks until data, end of stream, an error, Close or the read deadline;
// Write blocks at most until the write deadline. Any thread; Close may come from another
// thread while a Read or Write waits, which then fails with kErrNetClosed.
#pragma once
#include <cstddef>
#include <cstdint>

#include "internal/flowio/conn.h"
#include "status.h"

namespace transport {

inline constexpr Error kErrEOF{StatusCode::kEOF, "EOF"};
inline constexpr Error kErrTimeout{StatusCode::kTimeout, "i/o timeout"};

class StackConn {
 public:
  virtual ~StackConn() = default;
  virtual bool IsDatagram() const = 0;
  // *n gets the bytes copied. A byte stream answers kErrEOF (with *n = 0) once the peer has
  // closed and everything was read; a datagram read copies one datagram (cut to cap).
  virtual Status Read(uint8_t *buf, size_t cap, size_t *n) = 0;
  // *n gets the bytes accepted; a datagram is sent whole or not at all.
  virtual Status Write(const uint8_t *buf, size_t len, size_t *n) = 0;
  // Deadlines are points on the process clock in microseconds (platform::clock_now_us);
  // 0 removes the deadline. A passed deadline fails the call with kErrTimeout.
  virtual Status SetReadDeadline(uint64_t deadline_us) = 0;
  virtual Status SetWriteDeadline(uint64_t deadline_us) = 0;
  // Idempotent.
  virtual Status Close() = 0;
  // A datagram connection may hand its datagrams to a sink from now on (flowio::Conn's rule);
  // false when it does not.
  virtual bool DeliverTo(flowio::DatagramSink *sink) {
    (void)sink;
    return false;
  }
};

}  // namespace transport
