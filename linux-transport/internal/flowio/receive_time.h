// The clock read that a receiving thread made for the datagram it is handing on, so that what
// it feeds (a flow's queue) stamps that datagram with it instead of reading the clock again.
// Per thread, like the held wakes: a stamp set on one thread means nothing on the others.
#pragma once
#include <cstdint>

namespace transport::flowio {

// While it lives, the datagram this thread hands on was received at now_us
// (platform::clock_now_us()). Not nested.
class ReceiveTime {
 public:
  explicit ReceiveTime(uint64_t now_us);
  ~ReceiveTime();
  ReceiveTime(const ReceiveTime &) = delete;
  ReceiveTime &operator=(const ReceiveTime &) = delete;
};

// The stamp of the datagram this thread is handing on, else the clock as it is now.
uint64_t receive_time_us();

}  // namespace transport::flowio
