// Starting checked update files from their open descriptor; calling thread.
#include "productupdatelaunch.h"

#include <QFile>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/start_open_file.h"
#include "platform/updatefiles.h"
#include "productupdatecatalog.h"
#include "productupdatefiles.h"

namespace {

// Starts a program from the very descriptor whose content was hashed. openChecked opens the file,
// compares size and digest and hands back the descriptor; both public functions then pass it to
// platform::start_open_file and close their own copy. One of them waits for the program and judges
// its exit code, the other leaves it running detached.
std::string nativePath(const QString &path) { return QFile::encodeName(path).toStdString(); }

// The descriptor of the file at path when its content has the digest sha256 (lower-case
// hexadecimal) and, unless size is negative, that size; -1 otherwise (nothing left open).
int openChecked(const QString &path, const QString &sha256, qint64 size) {
  if (!ProductUpdatePathIsSafe(path)) return -1;
  const int fd = platform::open_update_file(nativePath(path), platform::update_open_read);
  if (fd < 0) return -1;
  bool matches = false;
  {
    // This QFile only borrows fd for reading; DontCloseHandle keeps the descriptor open when the
    // object goes out of scope, since the caller starts the program from it.
    QFile file;
    if (file.open(fd, QIODevice::ReadOnly, QFileDevice::DontCloseHandle) && (size < 0 || file.size() == size)) {
      const QByteArray digest = ProductUpdateHashDevice(&file);
      // An empty digest means a failed read, which must never count as a match.
      matches = !digest.isEmpty() && QString::fromLatin1(digest.toHex()) == sha256;
    }
  }
  if (!matches) {
    ::close(fd);
    return -1;
  }
  // The caller now owns the descriptor and has to close it on every path.
  return fd;
}

// The path goes first, as the program's own name by convention; the file that runs is chosen by
// the descriptor, not by this text.
std::vector<std::string> commandLine(const QString &path, const QStringList &arguments) {
  std::vector<std::string> args{nativePath(path)};
  for (const QString &argument : arguments) args.push_back(argument.toLocal8Bit().toStdString());
  return args;
}

}  // namespace

bool RunVerifiedProductUpdateFile(const QString &path, const ProductUpdateArtifact &artifact,
                                  const QStringList &arguments) {
  const int fd = openChecked(path, artifact.sha256, artifact.size);
  if (fd < 0) return false;
  int64_t pid = 0;
  // The order matters: the mode is changed only after the content matched, and if that fails &&
  // skips the start.
  const bool started = platform::set_owner_executable(fd) == 0 &&
                       platform::start_open_file(fd, commandLine(path, arguments), platform::start_null_stdio, &pid) == 0;
  ::close(fd);
  int code = -1;
  // Waits only when a child was started, since pid is still 0 otherwise. By now the parent's
  // descriptor is closed, so it is not held for the length of the run.
  return started && platform::wait_started_child(pid, &code) && code == 0;
}

bool StartVerifiedProductUpdateProgram(const QString &path, const QString &sha256, const QStringList &arguments) {
  if (sha256.isEmpty()) return false;
  // The size is not known here, so -1 skips that comparison and the digest alone decides. The mode
  // is left as it is, unlike in the run above.
  const int fd = openChecked(path, sha256, -1);
  if (fd < 0) return false;
  int64_t pid = 0;
  const bool started = platform::start_open_file(fd, commandLine(path, arguments), platform::start_detached, &pid) == 0;
  ::close(fd);
  return started;
}
