// The Vulkan capability probe against the real loader with lavapipe, and against a fake loader
// function table for the device checks the machine cannot show.
#include "vulkanprobe.h"

#include "scoped_env.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// These texts are compared whole, so a wording change in the probe has to be repeated here.
// kUnsuitable goes with status 1, the answer that no device will do; kFailed goes with status 2,
// where the check itself could not be completed. Status 0 carries an empty message.
const char kUnsuitable[] = "Nenhum dispositivo com os recursos Vulkan necessarios foi encontrado.";
const char kFailed[] =
    "Nao foi possivel verificar o dispositivo Vulkan. Atualize o driver ou tente novamente; esta falha nao "
    "comprova incompatibilidade.";

// --- the real loader, with vkDestroyInstance counted ---

PFN_vkGetInstanceProcAddr realGetInstanceProcAddr = nullptr;
PFN_vkDestroyInstance realDestroyInstance = nullptr;
int realDestroyCalls = 0;

VKAPI_ATTR void VKAPI_CALL countingDestroyInstance(VkInstance instance, const VkAllocationCallbacks *allocator) {
  ++realDestroyCalls;
  realDestroyInstance(instance, allocator);
}

// Lookups with a null instance pass through unchanged; only the instance-level vkDestroyInstance
// is swapped. The real pointer is stored before the wrapper is handed out, so
// countingDestroyInstance has a target whenever it can be called.
VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL countingGetInstanceProcAddr(VkInstance instance, const char *name) {
  PFN_vkVoidFunction real = realGetInstanceProcAddr(instance, name);
  if (instance && real && std::strcmp(name, "vkDestroyInstance") == 0) {
    realDestroyInstance = reinterpret_cast<PFN_vkDestroyInstance>(real);
    return reinterpret_cast<PFN_vkVoidFunction>(countingDestroyInstance);
  }
  return real;
}

TEST(VulkanProbe, LavapipeIsSuitableAndTheLastCopyDestroysTheInstance) {
  // QLibrary does not unload in its destructor, so the function pointer kept in the global stays
  // valid after this test returns.
  QLibrary loader(QStringLiteral("vulkan"), 1);
  ASSERT_TRUE(loader.load());
  realGetInstanceProcAddr = reinterpret_cast<PFN_vkGetInstanceProcAddr>(loader.resolve("vkGetInstanceProcAddr"));
  ASSERT_NE(realGetInstanceProcAddr, nullptr);
  realDestroyCalls = 0;

  VulkanProbeSeams seams = VulkanProbeSeams::system();
  seams.getInstanceProcAddr = countingGetInstanceProcAddr;
  VulkanProbeResult result = ProbeVulkanSupport(seams);
  ASSERT_EQ(result.status, 0) << result.message.toStdString();
  EXPECT_TRUE(result.message.isEmpty());
  ASSERT_TRUE(result.lifetime);
  EXPECT_NE(result.lifetime->instance, VK_NULL_HANDLE);

  // The copy shares the lifetime object. Clearing the first result leaves the copy as owner, so
  // the count stays 0; clearing the copy drops the last reference and destroys the instance
  // exactly once.
  VulkanProbeResult copy = result;
  result = VulkanProbeResult();
  EXPECT_EQ(realDestroyCalls, 0);
  copy = VulkanProbeResult();
  EXPECT_EQ(realDestroyCalls, 1);
}

TEST(VulkanProbe, DefaultProbeFindsLavapipe) {
  const VulkanProbeResult result = ProbeVulkanSupport();
  EXPECT_EQ(result.status, 0) << result.message.toStdString();
  EXPECT_TRUE(result.lifetime);
}

TEST(VulkanProbe, WithoutADriverTheLoaderGivesStatusOne) {
  QTemporaryDir empty;
  ASSERT_TRUE(empty.isValid());
  struct Row {
    const char *name;
    bool hideSystem;
  };
  for (const Row &row : {Row{"ICD file missing", false}, Row{"system ICDs hidden", true}}) {
    SCOPED_TRACE(row.name);
    ScopedEnv env;
    // The loader prefers VK_DRIVER_FILES to VK_ICD_FILENAMES, and VK_ADD_DRIVER_FILES adds drivers
    // to those found. Either one left set could bring a working driver back into both rows.
    env.unset("VK_DRIVER_FILES");
    env.unset("VK_ADD_DRIVER_FILES");
    if (row.hideSystem) {
      // With no explicit list the loader searches for manifests itself, so the user and XDG
      // directories it looks under are all pointed at the empty directory.
      env.unset("VK_ICD_FILENAMES");
      for (const char *name : {"XDG_CONFIG_DIRS", "XDG_DATA_DIRS", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "HOME"})
        env.set(name, QFile::encodeName(empty.path()));
    } else {
      env.set("VK_ICD_FILENAMES", QFile::encodeName(empty.filePath("missing_icd.json")));
    }
    const VulkanProbeResult result = ProbeVulkanSupport();
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.message.toStdString(), kUnsuitable);
    EXPECT_FALSE(result.lifetime);
  }
}

TEST(VulkanProbe, MissingLoaderGivesStatusTwo) {
  VulkanProbeSeams seams = VulkanProbeSeams::system();
  // The load fails before there is an instance or a device to judge, hence status 2 and not 1.
  seams.loaderName = QStringLiteral("vantro-no-such-vulkan-loader");
  const VulkanProbeResult result = ProbeVulkanSupport(seams);
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.message.toStdString(), kFailed);
  EXPECT_FALSE(result.lifetime);
}

// --- a fake loader: devices as a table ---

struct FakeFamily {
  VkQueueFlags flags;
  uint32_t count;
};

// The defaults describe a device that passes all the checks, so a row changes just the property it
// is about.
struct FakeDevice {
  uint32_t apiVersion = VK_API_VERSION_1_3;
  bool timeline = true;
  std::vector<FakeFamily> families{{VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT, 1}};
  // Lets a device claim 4097 families without building them. fakeFamilies still fills no more
  // entries than the list holds.
  uint32_t reportedFamilies = 0;  // above 0: the count reported instead of the list's
  VkFormatFeatureFlags optimalFeatures = 0x1 | 0x80 | 0x400;
};

struct FakeLoader {
  std::vector<FakeDevice> devices;
  uint32_t reportedDevices = 0;  // above 0: the count reported instead of the list's
  VkResult fetchResult = VK_SUCCESS;
  VkResult createResult = VK_SUCCESS;
  int destroyCalls = 0;
};

// Vulkan callbacks get no user pointer, so the fakes share this global. The test overwrites it for
// each row before probing.
FakeLoader fake;
// Never dereferenced, only compared. It must not be null, because fakeGetInstanceProcAddr takes a
// null instance as a request for a global function.
const VkInstance kFakeInstance = reinterpret_cast<VkInstance>(0x5A5A0);

// A handle is the list index plus one, so no device gets the null handle: handle 1 is devices[0].
// A null handle wraps round to a huge index and at() throws.
const FakeDevice &deviceOf(VkPhysicalDevice handle) {
  return fake.devices.at(reinterpret_cast<uintptr_t>(handle) - 1);
}

VKAPI_ATTR VkResult VKAPI_CALL fakeCreateInstance(const VkInstanceCreateInfo *, const VkAllocationCallbacks *,
                                                  VkInstance *instance) {
  if (fake.createResult == VK_SUCCESS) *instance = kFakeInstance;
  return fake.createResult;
}

VKAPI_ATTR void VKAPI_CALL fakeDestroyInstance(VkInstance instance, const VkAllocationCallbacks *) {
  if (instance == kFakeInstance) ++fake.destroyCalls;
}

// Follows Vulkan's two-call pattern: a null array asks for the count, a second call fetches the
// handles. With reportedDevices at 4097 and one listed device, the first call says 4097 and a
// fetch would fill 1.
VKAPI_ATTR VkResult VKAPI_CALL fakeEnumerate(VkInstance, uint32_t *count, VkPhysicalDevice *devices) {
  const uint32_t available = fake.reportedDevices ? fake.reportedDevices : uint32_t(fake.devices.size());
  if (!devices) {
    *count = available;
    return VK_SUCCESS;
  }
  // Only the fetch can fail; the count query has already succeeded by then, so the error arrives
  // at the second step.
  if (fake.fetchResult != VK_SUCCESS) return fake.fetchResult;
  const uint32_t filled = std::min<uint32_t>(*count, uint32_t(fake.devices.size()));
  for (uint32_t i = 0; i < filled; ++i) devices[i] = reinterpret_cast<VkPhysicalDevice>(uintptr_t(i) + 1);
  *count = filled;
  return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL fakeProperties(VkPhysicalDevice device, VkPhysicalDeviceProperties *properties) {
  properties->apiVersion = deviceOf(device).apiVersion;
}

VKAPI_ATTR void VKAPI_CALL fakeFeatures2(VkPhysicalDevice device, VkPhysicalDeviceFeatures2 *features) {
  // Every structure in a pNext chain starts with sType and pNext, so the chain can be walked
  // through the base type. Structures other than the timeline one are left as the caller set them.
  for (auto *next = static_cast<VkBaseOutStructure *>(features->pNext); next; next = next->pNext) {
    if (next->sType == VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_TIMELINE_SEMAPHORE_FEATURES)
      reinterpret_cast<VkPhysicalDeviceTimelineSemaphoreFeatures *>(next)->timelineSemaphore =
          deviceOf(device).timeline;
  }
}

VKAPI_ATTR void VKAPI_CALL fakeFamilies(VkPhysicalDevice device, uint32_t *count, VkQueueFamilyProperties *out) {
  const FakeDevice &d = deviceOf(device);
  if (!out) {
    *count = d.reportedFamilies ? d.reportedFamilies : uint32_t(d.families.size());
    return;
  }
  const uint32_t filled = std::min<uint32_t>(*count, uint32_t(d.families.size()));
  for (uint32_t i = 0; i < filled; ++i) out[i] = VkQueueFamilyProperties{d.families[i].flags, d.families[i].count, 0, {}};
  *count = filled;
}

VKAPI_ATTR void VKAPI_CALL fakeFormat(VkPhysicalDevice device, VkFormat format, VkFormatProperties *out) {
  *out = VkFormatProperties{};
  // Other formats report no features at all, so a device passes only if the probe asks about this
  // one.
  if (format == VK_FORMAT_R8G8B8A8_UNORM) out->optimalTilingFeatures = deviceOf(device).optimalFeatures;
}

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL fakeGetInstanceProcAddr(VkInstance instance, const char *name) {
  const std::string n(name);
  // As in the real loader, a null instance resolves global functions only. Names are matched
  // exactly, and an instance function not listed below comes back null, so a probe that needs
  // another one needs a fake here too.
  if (!instance) return n == "vkCreateInstance" ? reinterpret_cast<PFN_vkVoidFunction>(fakeCreateInstance) : nullptr;
  if (n == "vkDestroyInstance") return reinterpret_cast<PFN_vkVoidFunction>(fakeDestroyInstance);
  if (n == "vkEnumeratePhysicalDevices") return reinterpret_cast<PFN_vkVoidFunction>(fakeEnumerate);
  if (n == "vkGetPhysicalDeviceProperties") return reinterpret_cast<PFN_vkVoidFunction>(fakeProperties);
  if (n == "vkGetPhysicalDeviceFeatures2") return reinterpret_cast<PFN_vkVoidFunction>(fakeFeatures2);
  if (n == "vkGetPhysicalDeviceQueueFamilyProperties") return reinterpret_cast<PFN_vkVoidFunction>(fakeFamilies);
  if (n == "vkGetPhysicalDeviceFormatProperties") return reinterpret_cast<PFN_vkVoidFunction>(fakeFormat);
  return nullptr;
}

struct FakeRow {
  const char *name;
  FakeLoader loader;
  bool rendererAccepts;
  int status;
};

// Takes a plain function pointer, so the lambdas in the table cannot capture anything.
FakeDevice device(void (*change)(FakeDevice &)) {
  FakeDevice d;
  change(d);
  return d;
}

FakeLoader devices(std::vector<FakeDevice> list) {
  FakeLoader loader;
  loader.devices = std::move(list);
  return loader;
}

TEST(VulkanProbe, DeviceChecksOverAFakeLoader) {
  FakeLoader manyDevices = devices({FakeDevice{}});
  // The one listed device is suitable, so status 2 can come only from the claimed count.
  manyDevices.reportedDevices = 4097;
  FakeLoader incomplete = devices({FakeDevice{}});
  // VK_INCOMPLETE is a positive code, not an error, so a check for negative results alone would
  // let a partial list through.
  incomplete.fetchResult = VK_INCOMPLETE;
  FakeLoader noDriver = devices({});
  // This creation error means there is no usable driver and gives status 1; the other creation
  // failure below gives 2.
  noDriver.createResult = VK_ERROR_INCOMPATIBLE_DRIVER;
  FakeLoader lostDevice = devices({});
  lostDevice.createResult = VK_ERROR_INITIALIZATION_FAILED;

  // Version 1.1.285 encodes as 4198685, below 4202496 for 1.2.0, so a high patch number does not
  // make up for the minor version. The row with 4097 families expects 2 although its first device
  // is suitable: one good device does not end the examination of the rest.
  const FakeRow rows[] = {
      {"a suitable device", devices({FakeDevice{}}), true, 0},
      {"exactly Vulkan 1.2.0", devices({device([](FakeDevice &d) { d.apiVersion = VK_API_VERSION_1_2; })}), true, 0},
      {"Vulkan 1.1", devices({device([](FakeDevice &d) { d.apiVersion = VK_MAKE_API_VERSION(0, 1, 1, 285); })}),
       true, 1},
      {"no timeline semaphores", devices({device([](FakeDevice &d) { d.timeline = false; })}), true, 1},
      {"RGBA8 without colour attachment", devices({device([](FakeDevice &d) { d.optimalFeatures = 0x1; })}), true,
       1},
      {"graphics and compute in two families",
       devices({device([](FakeDevice &d) { d.families = {{VK_QUEUE_GRAPHICS_BIT, 1}, {VK_QUEUE_COMPUTE_BIT, 2}}; })}),
       true, 0},
      {"compute family without queues",
       devices({device([](FakeDevice &d) { d.families = {{VK_QUEUE_GRAPHICS_BIT, 1}, {VK_QUEUE_COMPUTE_BIT, 0}}; })}),
       true, 1},
      {"4097 queue families after a suitable device",
       devices({FakeDevice{}, device([](FakeDevice &d) { d.reportedFamilies = 4097; })}), true, 2},
      {"an unsuitable device, then a suitable one",
       devices({device([](FakeDevice &d) { d.timeline = false; }), FakeDevice{}}), true, 0},
      {"4097 devices", manyDevices, true, 2},
      {"no devices", devices({}), true, 1},
      {"incomplete device list", incomplete, true, 2},
      {"libplacebo refuses the device", devices({FakeDevice{}}), false, 2},
      {"no driver", noDriver, true, 1},
      {"instance creation fails otherwise", lostDevice, true, 2},
  };
  for (const FakeRow &row : rows) {
    SCOPED_TRACE(row.name);
    // Copying the row also sets destroyCalls back to 0. The calls are counted in this copy, so the
    // assertions read fake and not row.loader.
    fake = row.loader;
    VulkanProbeSeams seams = VulkanProbeSeams::system();
    seams.getInstanceProcAddr = fakeGetInstanceProcAddr;
    int rendererCalls = 0;
    // Stands in for the renderer's own device creation and checks that it is given the probe's
    // instance and the same lookup function.
    seams.createRendererDevice = [&](VkInstance instance, PFN_vkGetInstanceProcAddr proc) {
      ++rendererCalls;
      EXPECT_EQ(instance, kFakeInstance);
      EXPECT_EQ(proc, fakeGetInstanceProcAddr);
      return row.rendererAccepts;
    };
    VulkanProbeResult result = ProbeVulkanSupport(seams);
    EXPECT_EQ(result.status, row.status);
    const bool instanceMade = row.loader.createResult == VK_SUCCESS;
    if (row.status == 0) {
      EXPECT_TRUE(result.message.isEmpty());
      ASSERT_TRUE(result.lifetime);
      // The instance must outlive the probe while the result is held, and go when the result is
      // cleared.
      EXPECT_EQ(fake.destroyCalls, 0);
      result = VulkanProbeResult();
      EXPECT_EQ(fake.destroyCalls, 1);
    } else {
      EXPECT_EQ(result.message.toStdString(), row.status == 1 ? kUnsuitable : kFailed);
      EXPECT_FALSE(result.lifetime);
      // A failed probe has no lifetime to hand over, so it must have destroyed the instance before
      // returning. The two rows whose creation fails never had one and expect 0.
      EXPECT_EQ(fake.destroyCalls, instanceMade ? 1 : 0);
    }
    // The condition groups as (status 0 or refused) ? 1 : 0. The renderer is tried once, after the
    // device checks pass; rows that fail earlier must not reach it.
    EXPECT_EQ(rendererCalls, row.status == 0 || !row.rendererAccepts ? 1 : 0);
  }
}

}  // namespace
