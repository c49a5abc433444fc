// The self-update's file services over lstat, O_NOFOLLOW opens and fstat; any thread.
#include "platform/updatefiles.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace platform {

UpdateEntry update_entry(const std::string &path) {
  UpdateEntry e;
  struct stat st;
  if (path.empty() || lstat(path.c_str(), &st) != 0) return e;
  if (S_ISLNK(st.st_mode)) {
    e.kind = UpdateEntryKind::symlink;
  } else if (S_ISDIR(st.st_mode)) {
    e.kind = UpdateEntryKind::directory;
  } else if (S_ISREG(st.st_mode)) {
    e.kind = UpdateEntryKind::regular;
    e.size = static_cast<int64_t>(st.st_size);
  } else {
    e.kind = UpdateEntryKind::other;
  }
  return e;
}

int open_update_file(const std::string &path, unsigned flags) {
  const bool read = flags & update_open_read;
  const bool write = flags & update_open_write;
  if (!read && !write) {
    errno = EINVAL;
    return -1;
  }
  int oflags = O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  oflags |= read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
  if (flags & update_open_new_only) {
    oflags |= O_CREAT | O_EXCL;
  } else if (write) {
    oflags |= O_CREAT;
  }
  int fd = open(path.c_str(), oflags, 0600);
  if (fd < 0) return -1;
  struct stat st;
  int err = 0;
  if (fstat(fd, &st) != 0) {
    err = errno;
  } else if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
    err = S_ISDIR(st.st_mode) ? EISDIR : EPERM;
  } else {
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) err = errno;
  }
  if (!err && (flags & update_open_truncate) && ftruncate(fd, 0) != 0) err = errno;
  if (err) {
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

int copy_mode_bits(int from_fd, int to_fd) {
  struct stat st;
  if (fstat(from_fd, &st) != 0) return errno;
  if (fchmod(to_fd, st.st_mode & 0777) != 0) return errno;
  return 0;
}

int set_owner_executable(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return errno;
  if (fchmod(fd, (st.st_mode & 07777) | S_IXUSR) != 0) return errno;
  return 0;
}

int available_bytes(const std::string &path, int64_t *out) {
  struct statvfs vfs;
  if (statvfs(path.c_str(), &vfs) != 0) return errno;
  *out = static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize);
  return 0;
}

}  // namespace platform
