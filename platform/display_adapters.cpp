#include "platform/display_adapters.h"

#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <fstream>

namespace platform {
namespace {

std::string read_line(const std::string &path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return {};
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
  return line;
}

// "0x10de" as "10de"; empty stays empty.
std::string hex_id(const std::string &path) {
  std::string v = read_line(path);
  if (v.rfind("0x", 0) == 0) v = v.substr(2);
  std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return v;
}

bool is_card_name(const std::string &name) {
  if (name.size() <= 4 || name.compare(0, 4, "card") != 0) return false;
  return std::all_of(name.begin() + 4, name.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

}  // namespace

std::vector<DisplayAdapter> display_adapters_at(const std::string &drm_root) {
  std::vector<std::string> cards;
  if (DIR *dir = opendir(drm_root.c_str())) {
    while (dirent *entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (is_card_name(name)) cards.push_back(name);
    }
    closedir(dir);
  }
  std::sort(cards.begin(), cards.end());
  std::vector<DisplayAdapter> adapters;
  for (const std::string &card : cards) {
    const std::string device = drm_root + "/" + card + "/device";
    const std::string vendor = hex_id(device + "/vendor");
    const std::string id = hex_id(device + "/device");
    const std::string sub_vendor = hex_id(device + "/subsystem_vendor");
    const std::string sub_device = hex_id(device + "/subsystem_device");
    DisplayAdapter adapter;
    if (!vendor.empty() || !id.empty()) {
      adapter.device_id = "pci\\ven_" + vendor + "&dev_" + id;
      if (!sub_vendor.empty() || !sub_device.empty()) adapter.device_id += "&subsys_" + sub_device + sub_vendor;
    }
    adapter.driver_version = read_line(device + "/driver/module/version");
    adapters.push_back(adapter);
  }
  return adapters;
}

std::vector<DisplayAdapter> display_adapters() { return display_adapters_at("/sys/class/drm"); }

}  // namespace platform
