// A private home for tests of per-user files: XDG_CACHE_HOME, XDG_DATA_HOME and XDG_CONFIG_HOME point into a
// fresh temporary folder for the life of the object, and everything is removed afterwards.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace vtest {

// Points the three XDG variables at folders under a new temporary root; on destruction it puts the
// old values back and deletes the root. The paths are all built from root_ and nothing here
// creates the folders, so a test or the code it runs has to do that. Tests check ok() first,
// because without a root there is no private home. The environment belongs to the whole process,
// so objects alive at the same time must end in reverse order.
class UserDirs {
 public:
  UserDirs() {
    // A writable array, because mkdtemp replaces the X's in place. It returns null on failure,
    // which leaves root_ empty.
    char tmpl[] = "/tmp/vantro-user-XXXXXX";
    root_ = mkdtemp(tmpl) ? tmpl : "";
    // The old values must be saved before the setenv calls below replace them.
    Save("XDG_CACHE_HOME", &cache_env_);
    Save("XDG_DATA_HOME", &data_env_);
    Save("XDG_CONFIG_HOME", &config_env_);
    setenv("XDG_CACHE_HOME", cache().c_str(), 1);
    setenv("XDG_DATA_HOME", data().c_str(), 1);
    setenv("XDG_CONFIG_HOME", config().c_str(), 1);
  }
  ~UserDirs() {
    Restore("XDG_CACHE_HOME", cache_env_);
    Restore("XDG_DATA_HOME", data_env_);
    Restore("XDG_CONFIG_HOME", config_env_);
    std::error_code ec;
    // The error_code overload reports failure without throwing, which matters in a destructor. An
    // empty root is skipped.
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }
  // A copy would restore the variables and delete the folder a second time.
  UserDirs(const UserDirs &) = delete;
  UserDirs &operator=(const UserDirs &) = delete;

  bool ok() const { return !root_.empty(); }
  const std::string &root() const { return root_; }
  std::string cache() const { return root_ + "/cache"; }
  std::string data() const { return root_ + "/data"; }
  std::string config() const { return root_ + "/config"; }
  std::string keyFolder() const { return cache() + "/Vantro/Transport"; }
  std::string keyFile() const { return keyFolder() + "/peer-v1.dpapi"; }
  std::string sealFile() const { return data() + "/Vantro/Protect/user-seal-v1.key"; }

  // Names in the key folder that start with ".peer-".
  std::vector<std::string> Temporaries() const {
    std::vector<std::string> found;
    std::error_code ec;
    // With ec, a missing folder gives an empty range, so the result is an empty list and not an
    // exception.
    for (const auto &e : std::filesystem::directory_iterator(keyFolder(), ec)) {
      std::string name = e.path().filename().string();
      if (name.rfind(".peer-", 0) == 0) found.push_back(name);
    }
    return found;
  }

 private:
  // An unset variable leaves the slot empty, which differs from one set to an empty string;
  // Restore then unsets it again.
  static void Save(const char *name, std::optional<std::string> *slot) {
    if (const char *v = std::getenv(name)) *slot = v;
  }
  static void Restore(const char *name, const std::optional<std::string> &v) {
    if (v) {
      setenv(name, v->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }

  std::string root_;
  std::optional<std::string> cache_env_, data_env_, config_env_;
};

// A file that cannot be opened gives an empty vector, just like an empty file.
inline std::vector<uint8_t> ReadFile(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Replaces the old content, but creates no parent folder.
inline void WriteFile(const std::string &path, const std::vector<uint8_t> &bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Returns -1 when stat fails. The mask drops the file type and keeps the permission, setuid,
// setgid and sticky bits: a regular file with st_mode 0100600 gives 0600.
inline int ModeOf(const std::string &path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// Tests that must be root: skip outside CI, fail in CI (CI=true).
#define VTEST_REQUIRE_ROOT()                                                            \
  do {                                                                                  \
    if (geteuid() != 0) {                                                               \
      const char *ci = std::getenv("CI");                                               \
      if (ci && std::string(ci) == "true") FAIL() << "this test needs root in CI";      \
      GTEST_SKIP() << "needs root (to act as another user)";                            \
    }                                                                                   \
  } while (0)

}  // namespace vtest
