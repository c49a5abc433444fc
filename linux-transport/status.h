// The tunnel's error values: a fixed text, empty when the operation succeeded.
// The library logs nothing; failures travel up as these values.
#pragma once
#include <string>
#include <utility>

namespace transport {

struct Status {
  std::string error;  // empty: success

  bool ok() const { return error.empty(); }
  explicit operator bool() const { return ok(); }
  static Status Ok() { return {}; }
  static Status Err(std::string text) { return Status{std::move(text)}; }
};

// Errors the device and binding give in the platform's own words.
inline constexpr const char *kErrFileClosed = "file already closed";
inline constexpr const char *kErrNetClosed = "use of closed network connection";
inline constexpr const char *kErrBindOpen = "bind is already open";

}  // namespace transport
