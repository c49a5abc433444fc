// Text form of a UDP endpoint, for configuration and diagnostics. Pure; any thread.
#include <arpa/inet.h>
#include <netinet/in.h>

#include "device.h"

namespace transport {

std::string Endpoint::DstText() const {
  char host[INET6_ADDRSTRLEN] = {0};
  if (addr.ss_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto *sin = reinterpret_cast<const sockaddr_in *>(&addr);
    if (inet_ntop(AF_INET, &sin->sin_addr, host, sizeof host) == nullptr) return "";
    return std::string(host) + ":" + std::to_string(ntohs(sin->sin_port));
  }
  if (addr.ss_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto *sin6 = reinterpret_cast<const sockaddr_in6 *>(&addr);
    if (inet_ntop(AF_INET6, &sin6->sin6_addr, host, sizeof host) == nullptr) return "";
    // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on "[" + std::string.
    std::string text = "[";
    text.append(host).append("]:").append(std::to_string(ntohs(sin6->sin6_port)));
    return text;
  }
  return "";
}

}  // namespace transport
