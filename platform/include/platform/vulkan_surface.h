// The window-system half of Vulkan presentation, in place of the Windows surface functions
// (VK_KHR_win32_surface, vkCreateWin32SurfaceKHR): the surface extension an instance enables and
// the creation and destruction of a window's surface. Linux form: an xcb surface on the X
// connection and window id the caller passes (Qt's QX11Application connection). Any thread that
// may use the instance.
#pragma once
#include <cstdint>

#include <vulkan/vulkan_core.h>

#include "platform/module_loader.h"

namespace platform {

// "VK_KHR_xcb_surface".
inline constexpr const char *kVulkanSurfaceExtensionName = kVulkanSurfaceExtension;
// The instance function that creates a window's surface.
inline constexpr char kVulkanCreateSurfaceFunction[] = "vkCreateXcbSurfaceKHR";

// Creates the surface of window on connection (an xcb_connection_t*) through the instance's
// vkCreateXcbSurfaceKHR, resolved with getInstanceProcAddr. VK_ERROR_EXTENSION_NOT_PRESENT when
// the function is missing.
VkResult vulkan_surface_create(VkInstance instance, PFN_vkGetInstanceProcAddr getInstanceProcAddr, void *connection,
                               uint32_t window, VkSurfaceKHR *surface);

// Destroys a surface made by vulkan_surface_create; null surfaces are ignored.
void vulkan_surface_destroy(VkInstance instance, PFN_vkGetInstanceProcAddr getInstanceProcAddr, VkSurfaceKHR surface);

}  // namespace platform
