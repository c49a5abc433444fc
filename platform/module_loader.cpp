// Shared-library loading over the dynamic linker (see module_loader.h).
#include "platform/module_loader.h"

#include <dlfcn.h>
#include <link.h>

#include <climits>
#include <cstdlib>
#include <cstring>

namespace platform {

namespace {

// The file behind a link-map name, which may be a symbolic link such as "libfoo.so.1".
std::string real_file(const char *name) {
  // A null or empty name, or one that no longer resolves, gives an empty string.
  char resolved[PATH_MAX];
  if (!name || !*name || !realpath(name, resolved)) return {};
  return resolved;
}

}  // namespace

void *module_load(const std::string &path) {
  if (path.empty()) return nullptr;
  // RTLD_NOW binds every symbol at load, so a missing one fails here and not at its first call.
  return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}

std::string module_path(void *module) {
  if (!module) return {};
  struct link_map *map = nullptr;
  if (dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_name) return {};
  return real_file(map->l_name);
}

namespace {

struct FindByName {
  const std::string *name;
  std::string found;
};

int visit_module(struct dl_phdr_info *info, size_t, void *data) {
  auto *find = static_cast<FindByName *>(data);
  // The main program is listed with an empty name; returning 0 continues the walk.
  if (!info->dlpi_name || !*info->dlpi_name) return 0;
  const char *slash = std::strrchr(info->dlpi_name, '/');
  const char *file = slash ? slash + 1 : info->dlpi_name;
  // The name is compared as the linker knows it, before links are resolved, so the path found may
  // end in a different file name.
  if (*find->name != file) return 0;
  find->found = real_file(info->dlpi_name);
  // A nonzero return ends the walk, so the first match wins.
  return 1;
}

}  // namespace

std::string module_find_loaded(const std::string &name) {
  if (name.empty()) return {};
  FindByName find{&name, {}};
  dl_iterate_phdr(visit_module, &find);
  return find.found;
}

void module_free(void *module) {
  if (module) dlclose(module);
}

}  // namespace platform
