// Loading shared libraries by path and looking at the ones the process has loaded, in place of
// the Windows module functions (LoadLibraryEx with the DLL's own folder searched first,
// GetModuleFileName, GetModuleHandle, FreeLibrary), together with the Linux forms of the names
// that the Vulkan start-up uses. Any thread; the dynamic linker serialises the calls itself.
#pragma once
#include <string>

namespace platform {

// The Vulkan loader as QLibrary opens it: "libvulkan.so.1".
inline constexpr char kVulkanLoaderName[] = "vulkan";
inline constexpr int kVulkanLoaderVersion = 1;
// The window-system surface extension that instances enable beside "VK_KHR_surface".
inline constexpr char kVulkanSurfaceExtension[] = "VK_KHR_xcb_surface";

// The software Vulkan component: the driver below the component root, the library path its
// ICD file must carry, the file name suffix of its libraries and its manifest's platform.
inline constexpr char kSoftwareVulkanDriverFile[] = "libvulkan_lvp.so";
inline constexpr char kSoftwareVulkanIcdLibraryPath[] = "../../../bin/libvulkan_lvp.so";
inline constexpr char kSharedLibrarySuffix[] = ".so";
inline constexpr char kComponentManifestOs[] = "linux";
inline constexpr char kComponentManifestArch[] = "x64";
// Separator of the loader's path-list variables (VK_ADD_DRIVER_FILES).
inline constexpr char kPathListSeparator = ':';

// Loads the library at path with every symbol bound at once (dlopen RTLD_NOW). Its own
// dependencies are found through the library's run path ($ORIGIN for a component that ships
// them beside it), then the system's. Null on failure.
void *module_load(const std::string &path);

// The file the loaded module was mapped from (the link map's name with its links resolved);
// empty when unknown.
std::string module_path(void *module);

// The file (links resolved) of a loaded module whose file name, as it was loaded, is exactly
// name; empty when the process has none of that name.
std::string module_find_loaded(const std::string &name);

// Drops one reference the caller's module_load took.
void module_free(void *module);

}  // namespace platform
