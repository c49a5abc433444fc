// The machine's one-minute load average, which benchmarks report beside figures taken on a
// machine others may be loading. Called on the benchmark's thread.
#pragma once

#include <cstdlib>

namespace bench {

// -1 when it cannot be read.
inline double load_average() {
  double one = -1;
  return getloadavg(&one, 1) == 1 ? one : -1;
}

}  // namespace bench
