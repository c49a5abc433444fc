// The update helper's one message to the user, in place of a Windows error message box: the
// helper stays a console program, so title and text go to standard error as one line, and
// where a display can be reached the same text is shown in a small window of its own.
// Calling thread.
#pragma once
#include <string>

namespace platform {

// Writes "title: text" and a line feed to standard error; with a display, then shows the text
// in a window titled title and returns once the user has closed it.
void show_error_message(const std::string &title, const std::string &text);

}  // namespace platform
