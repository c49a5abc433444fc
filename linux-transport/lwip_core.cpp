// Starts the userspace TCP/IP stack once per process. Runs on the first caller's thread.
#include "lwip_core.h"

#include <condition_variable>
#include <mutex>

namespace transport::lwip {
namespace {

// Blocks the first caller until the stack's own thread reports that it runs, and maps stack error
// codes to fixed texts. The wait record lives in the caller's frame and reaches the callback as
// its untyped argument.
struct StartWait {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

void on_started(void *arg) {
  auto *w = static_cast<StartWait *>(arg);
  std::lock_guard<std::mutex> lk(w->mu);
  w->done = true;
  // Notified with the mutex still held: otherwise the waiter could see done, return and destroy
  // the record before this call touches cv.
  w->cv.notify_all();
}

}  // namespace

void ensure_started() {
  static std::once_flag once;
  // Callers arriving during the start block here too, so none returns before the stack runs.
  std::call_once(once, [] {
    StartWait w;
    tcpip_init(on_started, &w);
    std::unique_lock<std::mutex> lk(w.mu);
    // The predicate covers a callback that ran before this wait, and spurious wake-ups.
    w.cv.wait(lk, [&] { return w.done; });
  });
}

// Returns string literals, never null, so callers may keep the pointer and must not free it.
const char *err_text(err_t err) {
  switch (err) {
    case ERR_OK: return "ok";
    case ERR_MEM: return "out of memory";
    case ERR_BUF: return "buffer error";
    case ERR_TIMEOUT: return "timeout";
    case ERR_RTE: return "no route to host";
    case ERR_INPROGRESS: return "operation in progress";
    case ERR_VAL: return "invalid value";
    case ERR_WOULDBLOCK: return "operation would block";
    case ERR_USE: return "address in use";
    case ERR_ALREADY: return "already connecting";
    case ERR_ISCONN: return "already connected";
    case ERR_CONN: return "not connected";
    case ERR_IF: return "low-level netif error";
    case ERR_ABRT: return "connection aborted";
    case ERR_RST: return "connection reset";
    case ERR_CLSD: return "connection closed";
    case ERR_ARG: return "invalid argument";
    default: return "stack error";
  }
}

}  // namespace transport::lwip
