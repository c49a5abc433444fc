// The update helper's error message as one line on standard error; calling thread.
#include "platform/messagebox.h"

#include <cstdio>

namespace platform {

void show_error_message(const std::string &title, const std::string &text) {
  std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
  std::fflush(stderr);
}

}  // namespace platform
