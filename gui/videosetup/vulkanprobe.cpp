// The Vulkan capability probe (see vulkanprobe.h). GUI thread, during start-up.
#include "vulkanprobe.h"

#include "platform/module_loader.h"

#include <libplacebo/vulkan.h>

#include <vector>

namespace {

// Counts above this are taken for a broken driver rather than read.
constexpr uint32_t kMaxProbeCount = 4096;
// Vulkan 1.2.0 and later report an API version above this.
constexpr uint32_t kLastVersionBelow12 = 0x401FFF;
// Both bits have to be present: checkDevice masks with this value and compares for equality, so a
// format that can be sampled but not rendered to fails.
constexpr VkFormatFeatureFlags kNeededFormatFeatures =
    VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT | VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT;

const char kUnsuitableMessage[] = "Nenhum dispositivo com os recursos Vulkan necessarios foi encontrado.";
const char kFailedMessage[] =
    "Nao foi possivel verificar o dispositivo Vulkan. Atualize o driver ou tente novamente; esta "
    "falha nao comprova incompatibilidade.";

// Filled by resolve() once the instance exists. checkDevice calls these pointers without null
// checks, so ProbeVulkanSupport gives up before it if one cannot be resolved.
struct InstanceFunctions {
  PFN_vkEnumeratePhysicalDevices enumeratePhysicalDevices = nullptr;
  PFN_vkGetPhysicalDeviceProperties getProperties = nullptr;
  PFN_vkGetPhysicalDeviceFeatures2 getFeatures2 = nullptr;
  PFN_vkGetPhysicalDeviceQueueFamilyProperties getQueueFamilies = nullptr;
  PFN_vkGetPhysicalDeviceFormatProperties getFormatProperties = nullptr;
};

// Only the suitable status hands the lifetime on. For the others the last references end with the
// probe's return, and the lifetime's destructor then destroys the instance stored in it.
VulkanProbeResult finish(int status, std::shared_ptr<VulkanProbeLifetime> lifetime) {
  VulkanProbeResult result;
  result.status = status;
  if (status == kVulkanProbeSuitable) {
    result.lifetime = std::move(lifetime);
  } else {
    result.message = QString::fromUtf8(status == kVulkanProbeUnsuitable ? kUnsuitableMessage : kFailedMessage);
  }
  return result;
}

// A trial run: the device is destroyed at once and only the success counts. The instance stays
// with the probe's lifetime. No physical device is named, so libplacebo picks one itself.
bool createPlaceboDevice(VkInstance instance, PFN_vkGetInstanceProcAddr getInstanceProcAddr) {
  pl_vulkan_params params = pl_vulkan_default_params;
  params.instance = instance;
  params.get_proc_addr = getInstanceProcAddr;
  // checkDevice does not look at the device type either, so a CPU implementation of Vulkan can
  // pass both steps.
  params.allow_software = true;
  pl_vulkan vulkan = pl_vulkan_create(nullptr, &params);
  if (!vulkan) return false;
  pl_vulkan_destroy(&vulkan);
  return true;
}

// A null instance is valid only for global functions such as vkCreateInstance; the others need the
// created instance. On failure *out is null.
template <typename Fn>
bool resolve(PFN_vkGetInstanceProcAddr getInstanceProcAddr, VkInstance instance, const char *name, Fn *out) {
  *out = reinterpret_cast<Fn>(getInstanceProcAddr(instance, name));
  return *out != nullptr;
}

VkResult createInstance(PFN_vkCreateInstance create, VkInstance *instance) {
  VkApplicationInfo app{};
  app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
  app.pApplicationName = "Vantro Vulkan capability probe";
  app.applicationVersion = 0;
  app.pEngineName = nullptr;
  app.engineVersion = 0;
  // Timeline semaphores are core in 1.2 and vkGetPhysicalDeviceFeatures2 in 1.1, so both are
  // reachable without further extensions. A driver limited to 1.0 may answer
  // VK_ERROR_INCOMPATIBLE_DRIVER, which the probe reports as unsuitable.
  app.apiVersion = VK_API_VERSION_1_2;
  // The probe makes no surface, but asking for both extensions turns their absence into an error
  // from vkCreateInstance.
  const char *extensions[] = {"VK_KHR_surface", platform::kVulkanSurfaceExtension};
  VkInstanceCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
  info.pApplicationInfo = &app;
  info.enabledExtensionCount = 2;
  info.ppEnabledExtensionNames = extensions;
  return create(&info, nullptr, instance);
}

// Oversized ends the whole probe as failed, whereas Unsuitable only rules out the one device.
enum class DeviceVerdict { Suitable, Unsuitable, Oversized };

DeviceVerdict checkDevice(const InstanceFunctions &fn, VkPhysicalDevice device) {
  VkPhysicalDeviceProperties properties{};
  fn.getProperties(device, &properties);

  VkPhysicalDeviceTimelineSemaphoreFeatures timeline{};
  timeline.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_TIMELINE_SEMAPHORE_FEATURES;
  VkPhysicalDeviceFeatures2 features{};
  features.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
  // The driver fills chained structures it recognises by sType; the zeroed timeline structure
  // otherwise keeps reading as "not supported".
  features.pNext = &timeline;
  fn.getFeatures2(device, &features);

  uint32_t familyCount = 0;
  fn.getQueueFamilies(device, &familyCount, nullptr);
  // Checked before the vector is allocated, so an absurd count costs no memory.
  if (familyCount > kMaxProbeCount) return DeviceVerdict::Oversized;
  std::vector<VkQueueFamilyProperties> families(familyCount);
  if (familyCount) fn.getQueueFamilies(device, &familyCount, families.data());
  bool graphics = false;
  bool compute = false;
  // The second call may lower familyCount, so the loop stops at the smaller of the count and the
  // vector's size.
  for (uint32_t i = 0; i < familyCount && i < families.size(); ++i) {
    if (families[i].queueCount == 0) continue;
    // The two abilities may come from different families: one with graphics only and another with
    // compute only satisfy the check together.
    graphics = graphics || (families[i].queueFlags & VK_QUEUE_GRAPHICS_BIT);
    compute = compute || (families[i].queueFlags & VK_QUEUE_COMPUTE_BIT);
  }

  VkFormatProperties format{};
  fn.getFormatProperties(device, VK_FORMAT_R8G8B8A8_UNORM, &format);

  // Version 1.2.0 is encoded as 0x402000, the first value above 0x401FFF, so any 1.1 patch level
  // fails here.
  const bool suitable = properties.apiVersion > kLastVersionBelow12 && timeline.timelineSemaphore && graphics &&
                        compute &&
                        (format.optimalTilingFeatures & kNeededFormatFeatures) == kNeededFormatFeatures;
  return suitable ? DeviceVerdict::Suitable : DeviceVerdict::Unsuitable;
}

}  // namespace

VulkanProbeLifetime::~VulkanProbeLifetime() {
  // Both fields are still unset when the probe stopped before storing the instance. The body runs
  // before the library member is destroyed.
  if (instance != VK_NULL_HANDLE && destroyInstance) destroyInstance(instance, nullptr);
  // The library object goes without unload(): the loader stays mapped for the rest of the run.
}

// The two function hooks stay empty, which selects the loader's own entry point and libplacebo.
VulkanProbeSeams VulkanProbeSeams::system() {
  VulkanProbeSeams seams;
  seams.loaderName = QString::fromLatin1(platform::kVulkanLoaderName);
  seams.loaderVersion = platform::kVulkanLoaderVersion;
  return seams;
}

VulkanProbeResult ProbeVulkanSupport() { return ProbeVulkanSupport(VulkanProbeSeams::system()); }

VulkanProbeResult ProbeVulkanSupport(const VulkanProbeSeams &seams) {
  auto lifetime = std::make_shared<VulkanProbeLifetime>();
  lifetime->library.setFileNameAndVersion(seams.loaderName, seams.loaderVersion);
  if (!lifetime->library.load()) return finish(kVulkanProbeFailed, lifetime);

  auto getInstanceProcAddr =
      reinterpret_cast<PFN_vkGetInstanceProcAddr>(lifetime->library.resolve("vkGetInstanceProcAddr"));
  // The replacement comes after the load, so a run with its own function table still needs a
  // library that loads.
  if (seams.getInstanceProcAddr) getInstanceProcAddr = seams.getInstanceProcAddr;
  if (!getInstanceProcAddr) return finish(kVulkanProbeFailed, lifetime);
  PFN_vkCreateInstance create = nullptr;
  if (!resolve(getInstanceProcAddr, VK_NULL_HANDLE, "vkCreateInstance", &create))
    return finish(kVulkanProbeFailed, lifetime);

  VkInstance instance = VK_NULL_HANDLE;
  const VkResult created = createInstance(create, &instance);
  // These three codes say that the system lacks something the probe asked for. Other errors, such
  // as running out of memory, prove nothing about the hardware and give the failed status.
  if (created == VK_ERROR_EXTENSION_NOT_PRESENT || created == VK_ERROR_FEATURE_NOT_PRESENT ||
      created == VK_ERROR_INCOMPATIBLE_DRIVER)
    return finish(kVulkanProbeUnsuitable, lifetime);
  if (created != VK_SUCCESS) return finish(kVulkanProbeFailed, lifetime);

  PFN_vkDestroyInstance destroy = nullptr;
  if (!resolve(getInstanceProcAddr, instance, "vkDestroyInstance", &destroy))
    return finish(kVulkanProbeFailed, lifetime);
  // Stored before the remaining functions are resolved, so that each later return with a
  // non-suitable status also destroys the instance.
  lifetime->instance = instance;
  lifetime->destroyInstance = destroy;
  InstanceFunctions fn;
  if (!resolve(getInstanceProcAddr, instance, "vkEnumeratePhysicalDevices", &fn.enumeratePhysicalDevices) ||
      !resolve(getInstanceProcAddr, instance, "vkGetPhysicalDeviceProperties", &fn.getProperties) ||
      !resolve(getInstanceProcAddr, instance, "vkGetPhysicalDeviceFeatures2", &fn.getFeatures2) ||
      !resolve(getInstanceProcAddr, instance, "vkGetPhysicalDeviceQueueFamilyProperties", &fn.getQueueFamilies) ||
      !resolve(getInstanceProcAddr, instance, "vkGetPhysicalDeviceFormatProperties", &fn.getFormatProperties))
    return finish(kVulkanProbeFailed, lifetime);

  uint32_t deviceCount = 0;
  if (fn.enumeratePhysicalDevices(instance, &deviceCount, nullptr) != VK_SUCCESS || deviceCount > kMaxProbeCount)
    return finish(kVulkanProbeFailed, lifetime);
  if (deviceCount == 0) return finish(kVulkanProbeUnsuitable, lifetime);
  std::vector<VkPhysicalDevice> devices(deviceCount);
  // VK_INCOMPLETE is not VK_SUCCESS, so a device that appears between the two calls makes the
  // probe fail instead of being missed.
  if (fn.enumeratePhysicalDevices(instance, &deviceCount, devices.data()) != VK_SUCCESS)
    return finish(kVulkanProbeFailed, lifetime);
  // Drops the null handles left at the end when the second call reports fewer devices.
  devices.resize(std::min<size_t>(deviceCount, devices.size()));

  bool anySuitable = false;
  // The loop goes on after a suitable device, so an oversized answer from a later one still fails
  // the probe.
  for (VkPhysicalDevice device : devices) {
    const DeviceVerdict verdict = checkDevice(fn, device);
    if (verdict == DeviceVerdict::Oversized) return finish(kVulkanProbeFailed, lifetime);
    anySuitable = anySuitable || verdict == DeviceVerdict::Suitable;
  }
  if (!anySuitable) return finish(kVulkanProbeUnsuitable, lifetime);

  // Reached only when some device met the minimum. A refusal here therefore counts as failed, not
  // as unsuitable.
  const bool accepted = seams.createRendererDevice ? seams.createRendererDevice(instance, getInstanceProcAddr)
                                                   : createPlaceboDevice(instance, getInstanceProcAddr);
  return finish(accepted ? kVulkanProbeSuitable : kVulkanProbeFailed, lifetime);
}
