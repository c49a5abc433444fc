// Mesa's software drivers (lavapipe for Vulkan, the swrast DRI driver for OpenGL under Xvfb)
// keep a few tables of their one-time set-up in their own static data for the life of the
// process. When the Vulkan loader or GLX unloads a driver, those tables lose their only
// reference and the leak check would report them as ours. Every process of the suite keeps the
// drivers mapped to its end, as a running program does, so they stay reachable; every other leak
// still fails.
#include <dlfcn.h>

namespace {

// The same files the loader and GLX open; never unloaded.
void *const pinnedVulkanDriver = dlopen("libvulkan_lvp.so", RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
void *const pinnedOpenGLDriver =
    dlopen("/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so", RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);

}  // namespace
