// Per-user folders, private folder creation, the non-replacing move and the opening of regular
// files only; any thread.
#include "platform/files.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace platform {
namespace {

int home_dir(std::string *out) {
  const char *home = std::getenv("HOME");
  if (home && home[0] == '/') {
    *out = home;
    return 0;
  }
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw, *found = nullptr;
  int rc = getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found);
  if (rc != 0) return rc;
  if (!found || !pw.pw_dir || pw.pw_dir[0] != '/') return ENOENT;
  *out = pw.pw_dir;
  return 0;
}

int xdg_dir(const char *var, const char *fallback, std::string *out) {
  const char *v = std::getenv(var);
  if (v && v[0] == '/') {
    *out = v;
    return 0;
  }
  std::string home;
  if (int rc = home_dir(&home)) return rc;
  *out = home + "/" + fallback;
  return 0;
}

std::string parent_of(const std::string &path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

int sync_dir(const std::string &dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int rc = fsync(fd) == 0 ? 0 : errno;
  close(fd);
  return rc;
}

}  // namespace

int user_cache_dir(std::string *out) { return xdg_dir("XDG_CACHE_HOME", ".cache", out); }
int user_data_dir(std::string *out) { return xdg_dir("XDG_DATA_HOME", ".local/share", out); }

int make_dirs(const std::string &path, mode_t mode) {
  if (path.empty()) return ENOENT;
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    std::string part = path.substr(0, pos);
    if (mkdir(part.c_str(), mode) == 0) continue;
    int err = errno;
    // An existing folder is fine, whatever mkdir says about it (EEXIST, or EACCES/EROFS above it).
    struct stat st;
    if (stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return err;
  }
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return errno;
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

int move_noreplace(const std::string &from, const std::string &to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    int err = errno;
    if (err != EINVAL && err != ENOSYS) return err;
    if (link(from.c_str(), to.c_str()) != 0) return errno;
    unlink(from.c_str());
  }
  return sync_dir(parent_of(to));
}

int write_all(int fd, const void *data, size_t len) {
  const char *p = static_cast<const char *>(data);
  while (len > 0) {
    ssize_t n = write(fd, p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return 0;
}

int open_regular_file(const std::string &path, int *fd, off_t *size) {
  // Without O_NONBLOCK the open of a pipe waits for a writer.
  const int opened = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (opened < 0) return errno;
  struct stat st {};
  int rc = fstat(opened, &st) == 0 ? 0 : errno;
  if (rc == 0 && !S_ISREG(st.st_mode)) rc = EINVAL;
  if (rc == 0) {
    const int flags = fcntl(opened, F_GETFL);
    if (flags < 0 || fcntl(opened, F_SETFL, flags & ~O_NONBLOCK) < 0) rc = errno;
  }
  if (rc != 0) {
    close(opened);
    return rc;
  }
  *fd = opened;
  *size = st.st_size;
  return 0;
}

}  // namespace platform
