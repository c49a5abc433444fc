// Mesa's lavapipe driver keeps a few tables of its one-time set-up in its own static data for
// the life of the process. When the loader unloads the driver after the last instance, those
// tables lose their only reference and the leak check would report them as ours. The suite keeps
// the driver mapped to its end, as a running program does, so they stay reachable; every other
// leak still fails.
#include <dlfcn.h>

namespace {

// The system's lavapipe driver, the same file the loader opens for it; never unloaded.
void *const pinnedDriver = dlopen("libvulkan_lvp.so", RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);

}  // namespace
