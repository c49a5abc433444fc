// The update helper's one message to the user, in place of a Windows error message box: the
// helper stays a console program, so title and text go to standard error as one line.
// Calling thread.
#pragma once
#include <string>

namespace platform {

// Writes "title: text" and a line feed to standard error.
void show_error_message(const std::string &title, const std::string &text);

}  // namespace platform
