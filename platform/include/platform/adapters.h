// The system's network adapters in the system's order, each with its kind and its IPv4
// addresses and their netmasks as text: the narrow view of the adapter list that the
// remote-connection offer needs to pick a local address and LAN discovery needs for the
// directed broadcasts. Reads the network namespace of the calling thread.
#pragma once
#include <string>
#include <vector>

namespace platform {

enum class AdapterKind { Ethernet, Wireless, Other };

struct Adapter {
  std::string name;
  AdapterKind kind;
  std::vector<std::string> ipv4_addresses;  // dotted text, in the system's order
  std::vector<std::string> ipv4_netmasks{};  // the netmask of each address, same order
};

// False with *error set (an errno value) when the list can't be read.
bool adapters_list(std::vector<Adapter> *out, int *error);

}  // namespace platform
