// The Vulkan capability probe that start-up runs before the settings, the window or the
// renderer exist: it loads the Vulkan loader, creates a throw-away instance, looks for a
// physical device that meets the renderer's minimum and lets libplacebo create a device on it.
// One blocking call on the GUI thread; no shared state, nothing logged, nothing thrown.
#pragma once

#include <QLibrary>
#include <QString>

#include <vulkan/vulkan_core.h>

#include <functional>
#include <memory>

// Keeps the probe's instance and the loader library alive while a result holds it. Disposal
// destroys the instance; the library is never unloaded, so the loader stays mapped.
struct VulkanProbeLifetime {
  QLibrary library;
  VkInstance instance = VK_NULL_HANDLE;
  PFN_vkDestroyInstance destroyInstance = nullptr;

  VulkanProbeLifetime() = default;
  VulkanProbeLifetime(const VulkanProbeLifetime &) = delete;
  VulkanProbeLifetime &operator=(const VulkanProbeLifetime &) = delete;
  ~VulkanProbeLifetime();
};

// status 0: a suitable device exists and libplacebo accepts it (message empty, lifetime set);
// 1: no suitable device or driver; 2: the probe could not decide. Start-up's own copy holds 3
// before the first probe; the probe never returns it.
struct VulkanProbeResult {
  int status = 2;
  QString message;
  std::shared_ptr<VulkanProbeLifetime> lifetime;
};

inline constexpr int kVulkanProbeSuitable = 0;
inline constexpr int kVulkanProbeUnsuitable = 1;
inline constexpr int kVulkanProbeFailed = 2;

VulkanProbeResult ProbeVulkanSupport();

// What the probe reaches outside itself, so tests can stand in for the loader's name, the
// loader's function table and libplacebo's acceptance of the device.
struct VulkanProbeSeams {
  QString loaderName;
  int loaderVersion = -1;
  // Replaces the loader's vkGetInstanceProcAddr once the library has loaded; null keeps it.
  PFN_vkGetInstanceProcAddr getInstanceProcAddr = nullptr;
  // Creates and destroys the renderer's device on the instance; empty uses libplacebo.
  std::function<bool(VkInstance, PFN_vkGetInstanceProcAddr)> createRendererDevice;

  static VulkanProbeSeams system();
};

VulkanProbeResult ProbeVulkanSupport(const VulkanProbeSeams &seams);
