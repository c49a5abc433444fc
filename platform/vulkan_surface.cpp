// Window surfaces on X through xcb (see vulkan_surface.h).
#include "platform/vulkan_surface.h"

#include <xcb/xcb.h>
#include <vulkan/vulkan_xcb.h>

namespace platform {

VkResult vulkan_surface_create(VkInstance instance, PFN_vkGetInstanceProcAddr getInstanceProcAddr, void *connection,
                               uint32_t window, VkSurfaceKHR *surface) {
  *surface = VK_NULL_HANDLE;
  if (!instance || !getInstanceProcAddr || !connection) return VK_ERROR_INITIALIZATION_FAILED;
  auto create = reinterpret_cast<PFN_vkCreateXcbSurfaceKHR>(getInstanceProcAddr(instance, kVulkanCreateSurfaceFunction));
  if (!create) return VK_ERROR_EXTENSION_NOT_PRESENT;
  VkXcbSurfaceCreateInfoKHR info{};
  info.sType = VK_STRUCTURE_TYPE_XCB_SURFACE_CREATE_INFO_KHR;
  info.connection = static_cast<xcb_connection_t *>(connection);
  info.window = window;
  return create(instance, &info, nullptr, surface);
}

void vulkan_surface_destroy(VkInstance instance, PFN_vkGetInstanceProcAddr getInstanceProcAddr, VkSurfaceKHR surface) {
  if (!instance || !getInstanceProcAddr || surface == VK_NULL_HANDLE) return;
  auto destroy = reinterpret_cast<PFN_vkDestroySurfaceKHR>(getInstanceProcAddr(instance, "vkDestroySurfaceKHR"));
  if (destroy) destroy(instance, surface, nullptr);
}

}  // namespace platform
