// The per-thread stamp of the datagram being handed on.
#include "internal/flowio/receive_time.h"

#include "platform/clock.h"

namespace transport::flowio {
namespace {

thread_local uint64_t t_receive_time_us = 0;  // 0: no datagram is being handed on

}  // namespace

ReceiveTime::ReceiveTime(uint64_t now_us) { t_receive_time_us = now_us; }
ReceiveTime::~ReceiveTime() { t_receive_time_us = 0; }

uint64_t receive_time_us() { return t_receive_time_us != 0 ? t_receive_time_us : platform::clock_now_us(); }

}  // namespace transport::flowio
