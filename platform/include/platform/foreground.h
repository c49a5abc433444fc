// Whether the foreground window belongs to this process, in place of asking the window system
// for the foreground window's process: Qt's application state is active. GUI thread only.
#pragma once

#include <optional>

namespace platform {

bool foreground_window_is_ours();

// Tests: pin the answer (nullopt: ask the application again).
void set_foreground_for_tests(std::optional<bool> ours);

}  // namespace platform
