// Adapter list over getifaddrs: interfaces in the order the system reports them, the kind
// from the interface's link type (Ethernet framing) and whether it answers the wireless
// requests, both asked through the interface requests of a socket of the calling thread's
// network namespace (sysfs shows that of whoever mounted it).
#include "platform/adapters.h"

// net/if.h before linux/wireless.h: glibc then keeps the kernel headers from redefining it.
#include <net/if.h>
#include <linux/wireless.h>
#include <arpa/inet.h>
#include <cerrno>
#include <ifaddrs.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace platform {
namespace {

AdapterKind kind_of(const std::string &name) {
  if (name.size() >= IFNAMSIZ) return AdapterKind::Other;
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return AdapterKind::Other;
  AdapterKind kind = AdapterKind::Other;
  ifreq req {};
  memcpy(req.ifr_name, name.c_str(), name.size());
  if (ioctl(s, SIOCGIFHWADDR, &req) == 0 && req.ifr_hwaddr.sa_family == ARPHRD_ETHER) {
    iwreq wreq {};
    memcpy(wreq.ifr_name, name.c_str(), name.size());
    kind = ioctl(s, SIOCGIWNAME, &wreq) == 0 ? AdapterKind::Wireless : AdapterKind::Ethernet;
  }
  close(s);
  return kind;
}

}  // namespace

bool adapters_list(std::vector<Adapter> *out, int *error) {
  out->clear();
  ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0) {
    *error = errno;
    return false;
  }
  for (ifaddrs *i = list; i; i = i->ifa_next) {
    if (!i->ifa_name) continue;
    Adapter *a = nullptr;
    for (auto &e : *out)
      if (e.name == i->ifa_name) a = &e;
    if (!a) {
      out->push_back(Adapter{i->ifa_name, kind_of(i->ifa_name), {}, {}});
      a = &out->back();
    }
    if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET) {
      char text[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(i->ifa_addr)->sin_addr, text, sizeof text);
      a->ipv4_addresses.push_back(text);
      char mask[INET_ADDRSTRLEN] = {};
      if (i->ifa_netmask && i->ifa_netmask->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(i->ifa_netmask)->sin_addr, mask, sizeof mask);
      a->ipv4_netmasks.push_back(mask);
    }
  }
  freeifaddrs(list);
  return true;
}

}  // namespace platform
