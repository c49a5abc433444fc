// A scripted stand-in for the tunnel library's control functions, linked into the GUI tests
// in place of the library: each request takes the next scripted reply, optionally after
// being held until the test releases it.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace scripted_transport {

// Clears the script and the records.
void reset();
// The next request answers with this text; std::nullopt answers NULL.
void push_reply(std::optional<std::string> reply);
// The next request blocks in the library until release() is called.
void hold_next();
void release();
// Waits (bounded) until a held request has entered the library.
bool wait_until_held(int timeout_ms);

struct Record {
  std::vector<std::string> requests;
  int shutdowns = 0;
  // Order of events: "request" when a request returns, "shutdown" for each shutdown.
  std::vector<std::string> events;
};
Record record();

}  // namespace scripted_transport
