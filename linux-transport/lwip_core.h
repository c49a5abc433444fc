// The userspace TCP/IP stack's process-wide side: its headers (C, wrapped for C++), its start
// (tcpip_init once per process, on first use) and its core lock.
// The stack is a threaded build with core locking: its own "tcpip" thread runs the timers, and
// every raw-API call from our threads must hold the core lock. Callbacks of the raw API run
// with the core lock held.
#pragma once

extern "C" {
#include <lwip/ip.h>
#include <lwip/ip4.h>
#include <lwip/ip_addr.h>
#include <lwip/netif.h>
#include <lwip/pbuf.h>
#include <lwip/tcp.h>
#include <lwip/tcpip.h>
#include <lwip/udp.h>
}

namespace transport::lwip {

// Starts the stack's thread the first time it is called; later calls return at once.
void ensure_started();

// Holds the stack's core lock for its scope.
class CoreLock {
 public:
  CoreLock() { LOCK_TCPIP_CORE(); }
  ~CoreLock() { UNLOCK_TCPIP_CORE(); }
  CoreLock(const CoreLock &) = delete;
  CoreLock &operator=(const CoreLock &) = delete;
};

// A short English text for a stack error code.
const char *err_text(err_t err);

}  // namespace transport::lwip
