// Graphics preparation at start-up: the client renders only with a usable Vulkan device. When
// none exists and the user has not pointed Vulkan at a driver, the signed software Vulkan
// component is taken from the verified cache or downloaded, activated by the installed update
// helper ("--component"), registered with the Vulkan loader and probed again. GUI thread; the
// waits are nested event loops. Needs the application object (widgets).
#pragma once
#include "product/update/ui/productupdatemessage.h"
#include "videosetup/vulkanprobe.h"

// True when the last probe, which probe receives, found a usable device. On false exactly one
// message was shown (through message when set) and start-up must end with exit code 1. The
// caller keeps probe, and with it the probe's Vulkan instance, for the whole run.
bool PrepareProductGraphics(VulkanProbeResult &probe, const ProductUpdateMessageSink &message = {});
