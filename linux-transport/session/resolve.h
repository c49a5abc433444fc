// The gateway endpoint of an authorization ("host:port", an IPv6 host in brackets) turned into
// a UDP address: a literal address as it is, a host name through the system resolver (IPv4
// and IPv6) within 3 seconds, the first answer taken. Runs on the caller's thread (the
// request manager, under its lock); a lookup that outlives its limit finishes on a detached
// thread of its own and its answer is thrown away.
#pragma once
#include <cstdint>
#include <string_view>

#include "device.h"
#include "status.h"

namespace transport::session {

inline constexpr Error kErrEndpointUnavailable{StatusCode::kEndpointUnavailable, "endpoint de rede indisponivel"};
inline constexpr uint64_t kResolveLimitUs = 3000000;

// Errors: kErrAuthorization for a malformed text, a zoned IPv6 address, an unspecified or a
// multicast address; kErrEndpointUnavailable when the name gives no address in time.
// An IPv4 address in IPv6 form (::ffff:a.b.c.d) comes out as plain IPv4.
Status resolveEndpoint(std::string_view text, Endpoint *out);

}  // namespace transport::session
