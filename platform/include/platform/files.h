// The few file-system services the client's per-user files need, in place of the Windows ones:
// the user's cache and data folders (LocalAppData), private folder creation, and a move that
// never replaces an existing file and reaches the disk before it answers (MoveFileEx with
// write-through only). Results are 0 or an errno value. Any thread.
#pragma once
#include <string>
#include <sys/types.h>

namespace platform {

// $XDG_CACHE_HOME, else $HOME/.cache. A relative XDG value is ignored, as the XDG rules say;
// without HOME the password database's home folder is used.
int user_cache_dir(std::string *out);
// $XDG_DATA_HOME, else $HOME/.local/share, with the same rules.
int user_data_dir(std::string *out);

// Creates path and its missing parents with the given mode (0700 for private folders).
// Folders that exist already are left as they are.
int make_dirs(const std::string &path, mode_t mode);

// Moves from to to, failing with EEXIST when to exists, then syncs to's folder so that the new
// name survives a crash. File systems without renameat2's RENAME_NOREPLACE get link and unlink,
// which refuse an existing name just the same.
int move_noreplace(const std::string &from, const std::string &to);

// Writes all of data to fd, retrying short writes and interruptions.
int write_all(int fd, const void *data, size_t len);

// Opens path for reading only when it is a regular file (a link to one included), without ever
// waiting: a named pipe or a device opens at once and is refused with EINVAL. On 0 *fd is an
// open descriptor (close-on-exec, blocking reads) and *size the file's size.
int open_regular_file(const std::string &path, int *fd, off_t *size);

}  // namespace platform
