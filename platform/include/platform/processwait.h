// Waiting for another process to end, in place of a Windows process handle opened for
// synchronisation: a pidfd polled with a time limit, or on kernels without pidfds kill(pid, 0)
// every 100 ms. Calling thread; blocks up to the limit.
#pragma once
#include <cstdint>

namespace platform {

// True when process pid has ended within timeout_ms (a pid that no longer exists has ended at
// once). Ids of 1 or less and the caller's own id never count as ended.
bool wait_for_process_exit(int64_t pid, int timeout_ms);

}  // namespace platform
