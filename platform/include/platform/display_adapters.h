// The PC's display adapters as the device fingerprint names them: for each, its device id text
// and its driver version text, in a stable order.
//
// Linux form: each /sys/class/drm/cardN (N a number) in name order; the id text is
// "pci\ven_VVVV&dev_DDDD&subsys_SSSSssss" (lower-case hexadecimal: vendor, device, subsystem
// device, subsystem vendor) from its device folder, missing parts left out; the version is the
// driver module's version when the kernel reports one, else empty.
#pragma once

#include <string>
#include <vector>

namespace platform {

struct DisplayAdapter {
  std::string device_id;
  std::string driver_version;
};

std::vector<DisplayAdapter> display_adapters();
// The same below another root than /sys/class/drm (tests).
std::vector<DisplayAdapter> display_adapters_at(const std::string &drm_root);

}  // namespace platform
