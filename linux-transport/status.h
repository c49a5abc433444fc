// The tunnel's error values: a code to act on and a fixed text to show, the code kOk and the
// text empty when the operation succeeded. Callers compare codes (Status::Is); the text is for
// the log and the control replies. The library logs nothing; failures travel up as these values.
#pragma once
#include <cstdint>
#include <string>
#include <utility>

namespace transport {

enum class StatusCode : uint8_t {
  kOk,
  kFailed,  // an error without a name of its own: only its text tells it apart
  kUdpEndpoint,
  kUdpConnect,
  kDatagramTooLarge,
  kClosed,
  kDestination,
  kInvalidConfig,
  kInitFailed,
  kRefused,
  kReset,
  kCanceled,
  kEndpointUnavailable,
  kInvalidPeerKey,
  kAuthorization,
  kPrepare,
  kSessionEnded,
  kStart,
  kConsoleUnavailable,
  kHandleUnavailable,
  kUpdate,
  kRevisionUnavailable,
  kFileClosed,
  kNetClosed,
  kBindOpen,
  kPacketTooBig,
  kBindUnavailable,
  kMarks,
  kEOF,
  kTimeout,
  kWouldBlock,
  kMessageSize,
  kShortWrite,
};

// A named error: its code and its text.
struct Error {
  StatusCode code;
  const char *text;
};

struct Status {
  StatusCode code = StatusCode::kOk;
  std::string error;  // empty: success

  bool ok() const { return code == StatusCode::kOk; }
  explicit operator bool() const { return ok(); }
  bool Is(const Error &e) const { return code == e.code; }
  static Status Ok() { return {}; }
  static Status Err(const Error &e) { return Status{e.code, e.text}; }
  static Status Err(std::string text) { return Status{StatusCode::kFailed, std::move(text)}; }
};

// Errors the device and binding give in the platform's own words.
inline constexpr Error kErrFileClosed{StatusCode::kFileClosed, "file already closed"};
inline constexpr Error kErrNetClosed{StatusCode::kNetClosed, "use of closed network connection"};
inline constexpr Error kErrBindOpen{StatusCode::kBindOpen, "bind is already open"};

}  // namespace transport
