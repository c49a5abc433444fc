// The session tests' clock: the tests' manual clock (tests/gui/testclock) with a steady clock
// that starts well after zero, as a computer's does. GUI thread only.
#pragma once

#include "manual_time.h"

namespace product_test {

struct ManualTimeSource : vtest::ManualTime {
  ManualTimeSource() : ManualTime(5'000'000) {}
};

}  // namespace product_test
