// The file services of the self-update, in place of the Windows ones: opening exactly the named
// file (never a link, a second name or a device), the entry a path names without following a
// final link, the owner's execute bit set through an open file, and a volume's free space.
// Results are 0 or an errno value unless said otherwise. Any thread.
//
// Windows opens these files sharing "read" only, so nobody can write, rename or delete them
// while they are open. Linux has no such lock: another process of the same user can still
// write a file while the update system has it open. The size checks before and after the open
// and the digest over the open descriptor still tell a changed file; they just cannot stop it.
#pragma once
#include <cstdint>
#include <string>

namespace platform {

enum class UpdateEntryKind { missing, directory, regular, symlink, other };

struct UpdateEntry {
  UpdateEntryKind kind = UpdateEntryKind::missing;
  int64_t size = 0;
};

// What path itself is (lstat: a final symbolic link is reported as one). An entry that cannot
// be examined counts as missing.
UpdateEntry update_entry(const std::string &path);

enum UpdateOpenFlags : unsigned {
  update_open_read = 1u,
  update_open_write = 2u,
  update_open_new_only = 4u,  // create it; fail when the name exists (O_CREAT|O_EXCL)
  update_open_truncate = 8u,  // empty it, after the checks below passed
};

// Opens path with O_NOFOLLOW, O_CLOEXEC and O_NONBLOCK (so a planted FIFO never blocks the
// open); writing creates a missing file, new files get mode 0600. The open file must be a
// regular file with exactly one link; O_NONBLOCK is cleared again before the descriptor is
// handed out. Returns the descriptor, or -1 with errno set; nothing stays open on failure.
int open_update_file(const std::string &path, unsigned flags);

// Gives to_fd the permission bits of from_fd (a copied program stays executable).
int copy_mode_bits(int from_fd, int to_fd);

// Adds the owner's execute bit to the open file (its content unchanged).
int set_owner_executable(int fd);

// Bytes available to this user on the volume holding path.
int available_bytes(const std::string &path, int64_t *out);

}  // namespace platform
