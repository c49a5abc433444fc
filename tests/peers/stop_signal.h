// The stop flag of a test peer program's main loop, set by SIGINT and SIGTERM on whichever
// thread the signal lands on: a lock-free atomic, which a handler may store to (a volatile flag
// set on one thread and read on another is a data race).
#pragma once
#include <atomic>

namespace peer_stop {

inline std::atomic<int> g_requested{0};
static_assert(std::atomic<int>::is_always_lock_free, "the flag is set in a signal handler");

inline void on_signal(int) { g_requested.store(1, std::memory_order_relaxed); }
inline bool requested() { return g_requested.load(std::memory_order_relaxed) != 0; }

}  // namespace peer_stop
