// Adapter list over getifaddrs: interfaces in the order the system reports them, the kind
// from the interface's link type (Ethernet framing) and whether it has a wireless directory.
#include "platform/adapters.h"

#include <arpa/inet.h>
#include <cerrno>
#include <ifaddrs.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <string>
#include <sys/stat.h>

#include <fstream>

namespace platform {
namespace {

AdapterKind kind_of(const std::string &name) {
  const std::string dir = "/sys/class/net/" + name;
  struct stat st {};
  int type = -1;
  std::ifstream in(dir + "/type");
  if (in) in >> type;
  if (type != ARPHRD_ETHER) return AdapterKind::Other;
  if (stat((dir + "/wireless").c_str(), &st) == 0 || stat((dir + "/phy80211").c_str(), &st) == 0)
    return AdapterKind::Wireless;
  return AdapterKind::Ethernet;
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
      out->push_back(Adapter{i->ifa_name, kind_of(i->ifa_name), {}});
      a = &out->back();
    }
    if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET) {
      char text[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(i->ifa_addr)->sin_addr, text, sizeof text);
      a->ipv4_addresses.push_back(text);
    }
  }
  freeifaddrs(list);
  return true;
}

}  // namespace platform
