// Gateway endpoint resolution with its 3-second limit and the addresses a gateway can never
// have. Runs on the request manager's thread; lookups run on short-lived detached threads.
#include "session/resolve.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "context.h"
#include "platform/clock.h"
#include "session/authorization.h"
#include "session/decode.h"

namespace transport::session {
namespace {

// One lookup, shared with its thread so that an abandoned lookup can still finish safely.
struct Lookup {
  // Guards the fields below, which the lookup thread writes and the waiting caller reads.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool found = false;
  sockaddr_storage addr{};
  socklen_t len = 0;
};

void run_lookup(const std::shared_ptr<Lookup> &lookup, const std::string &host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo *res = nullptr;
  // Runs before the lock is taken. The waiter needs mu to return from its wait, so holding it
  // during a slow lookup would defeat the time limit.
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  std::lock_guard<std::mutex> lk(lookup->mu);
  // Only the first result is considered. The length test keeps the copy within addr, and the
  // family test means callers meet only IPv4 or IPv6.
  if (rc == 0 && res != nullptr && res->ai_addrlen <= sizeof lookup->addr &&
      (res->ai_family == AF_INET || res->ai_family == AF_INET6)) {
    std::memcpy(&lookup->addr, res->ai_addr, res->ai_addrlen);
    lookup->len = res->ai_addrlen;
    lookup->found = true;
  }
  if (res != nullptr) freeaddrinfo(res);
  // Set on failure too, so the waiter returns at once instead of sitting out the limit.
  lookup->done = true;
  lookup->cv.notify_all();
}

Status resolve_name(const std::string &host, sockaddr_storage *addr, socklen_t *len) {
  auto lookup = std::make_shared<Lookup>();
  // The thread owns copies of the pointer and the name, because the caller may give up and return
  // while getaddrinfo is still running.
  std::thread([lookup, host] { run_lookup(lookup, host); }).detach();
  std::unique_lock<std::mutex> lk(lookup->mu);
  uint64_t deadline = platform::clock_now_us() + kResolveLimitUs;
  // The predicate also covers a lookup that finished before the wait began. A timeout and a failed
  // lookup give the same error.
  if (!wait_until_us(lookup->cv, lk, deadline, [&] { return lookup->done; }) || !lookup->found) {
    return Status::Err(kErrEndpointUnavailable);
  }
  *addr = lookup->addr;
  *len = lookup->len;
  return Status::Ok();
}

bool refused_v4(const in_addr &a) {
  uint32_t h = ntohl(a.s_addr);
  return h == 0 || (h >> 28) == 0xE;  // unspecified, multicast 224.0.0.0/4
}

}  // namespace

Status resolveEndpoint(std::string_view text, Endpoint *out) {
  std::string_view host_view, port_view;
  uint16_t port = 0;
  if (!SplitHostPort(text, &host_view, &port_view) || !ParsePort(port_view, &port) || host_view.empty()) {
    return Status::Err(kErrAuthorization);
  }
  // The C functions below need a terminated string. They would stop at an embedded NUL and see a
  // shorter name than the one given, so such a host is refused.
  std::string host(host_view);
  // A zone can only come with an IPv6 address; the resolver would accept one.
  if (host.find('%') != std::string::npos || host.find('\0') != std::string::npos) {
    return Status::Err(kErrAuthorization);
  }
  sockaddr_storage ss{};
  socklen_t len = 0;
  in_addr a4{};
  in6_addr a6{};
  // Literal addresses are taken directly, without a thread or a wait; only other text goes to the
  // resolver.
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) {
    auto *sin = reinterpret_cast<sockaddr_in *>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_addr = a4;
    len = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
    auto *sin6 = reinterpret_cast<sockaddr_in6 *>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_addr = a6;
    len = sizeof(sockaddr_in6);
  } else {
    Status st = resolve_name(host, &ss, &len);
    if (!st.ok()) return st;
  }

  // From here literals and lookup results pass the same checks, so a name cannot lead to an
  // address that would be refused when written out. *out is set only after all of them.
  Endpoint ep;
  if (ss.ss_family == AF_INET6) {
    const auto *sin6 = reinterpret_cast<const sockaddr_in6 *>(&ss);
    if (sin6->sin6_scope_id != 0) return Status::Err(kErrAuthorization);
    if (IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr)) {
      auto *v4 = reinterpret_cast<sockaddr_in *>(&ep.addr);
      v4->sin_family = AF_INET;
      std::memcpy(&v4->sin_addr, &sin6->sin6_addr.s6_addr[12], 4);
      v4->sin_port = htons(port);
      ep.len = sizeof(sockaddr_in);
      if (refused_v4(v4->sin_addr)) return Status::Err(kErrAuthorization);
    } else {
      if (IN6_IS_ADDR_UNSPECIFIED(&sin6->sin6_addr) || IN6_IS_ADDR_MULTICAST(&sin6->sin6_addr)) {
        return Status::Err(kErrAuthorization);
      }
      auto *v6 = reinterpret_cast<sockaddr_in6 *>(&ep.addr);
      v6->sin6_family = AF_INET6;
      v6->sin6_addr = sin6->sin6_addr;
      // The port comes from the endpoint text; the lookup was made without a service and supplies
      // none.
      v6->sin6_port = htons(port);
      ep.len = sizeof(sockaddr_in6);
    }
  } else {
    // Only IPv4 is left here, as the literal branches and run_lookup produce no other family.
    const auto *sin = reinterpret_cast<const sockaddr_in *>(&ss);
    if (refused_v4(sin->sin_addr)) return Status::Err(kErrAuthorization);
    auto *v4 = reinterpret_cast<sockaddr_in *>(&ep.addr);
    v4->sin_family = AF_INET;
    v4->sin_addr = sin->sin_addr;
    v4->sin_port = htons(port);
    ep.len = sizeof(sockaddr_in);
  }
  *out = ep;
  return Status::Ok();
}

}  // namespace transport::session
