// The verified software Vulkan driver: accepts a CPU Vulkan driver component only after
// checking it on disk, file by file, against its dependency manifest and against every
// same-named library already loaded or lying beside the program; then loads its driver once
// for the rest of the run and lists its ICD file in "VK_ADD_DRIVER_FILES", so every Vulkan
// instance created afterwards sees it. GUI thread during start-up; nothing logged or shown,
// the caller reports a false result.
#pragma once

#include <QString>

// True when the user chose the drivers through the loader's variables ("VK_DRIVER_FILES" or
// "VK_ICD_FILENAMES" set, even empty); the program then leaves the drivers alone.
bool HasExplicitVulkanDriverOverride();

// root is the component's directory. True when the component passed every check, its driver is
// loaded and its ICD file is listed in "VK_ADD_DRIVER_FILES". A failed check changes nothing;
// once a driver is loaded, a component at another root fails.
bool ConfigureVerifiedSoftwareVulkan(const QString &root);

// The same as ConfigureVerifiedSoftwareVulkan, under the component activation's name.
bool ConfigureSoftwareVulkanComponent(const QString &root);
