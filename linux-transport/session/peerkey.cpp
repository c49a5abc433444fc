// The protected peer key store: create once, read back, publish without replacing. Runs on
// the request manager's caller, under its lock.
#include "session/peerkey.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/files.h"
#include "platform/protect.h"
#include "session/decode.h"

namespace transport::session {
namespace {

// Together with the cache folder these two form the path of the stored key. If either changes, the
// existing file is no longer found and preparePeerKey creates a new identity.
constexpr char kFolder[] = "/Vantro/Transport";
constexpr char kFile[] = "/peer-v1.dpapi";

Status OsError(const char *what, const std::string &path, int err) {
  return Status::Err(std::string(what) + " " + path + ": " + std::strerror(err));
}

struct PkeyFree {
  void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};

// Plain bytes that are wiped whatever way the function ends.
struct Plain {
  std::vector<uint8_t> bytes;
  ~Plain() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// "/a/b" gives "/a" and "b" gives ".". "/b" needs its own case, as the plain substr would give an
// empty string instead of "/".
std::string FolderOf(const std::string &path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// An exclusive new temporary file in dir; *path gets its name.
int CreateTemporary(const std::string &dir, std::string *path) {
  // Returns the open descriptor, or a negative errno. The name carries 8 random bytes as 16 hex
  // digits, high half first: 0x3f becomes "3f".
  static const char kHex[] = "0123456789abcdef";
  for (int attempt = 0; attempt < 16; ++attempt) {
    uint8_t rnd[8];
    if (RAND_bytes(rnd, sizeof rnd) != 1) return -EIO;
    std::string name = dir + "/.peer-";
    for (uint8_t b : rnd) {
      name.push_back(kHex[b >> 4]);
      name.push_back(kHex[b & 15]);
    }
    name += ".dpapi";
    // O_EXCL makes the call fail if the name exists, even as a symbolic link, so the file written
    // is always a new one; 0600 keeps it to the owner from the start.
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      *path = name;
      return fd;
    }
    // Only a name already taken is worth another try; any other error would come back each time.
    if (errno != EEXIST) return -errno;
  }
  return -EEXIST;
}

}  // namespace

// Moving a std::array copies its bytes, so the source has to be wiped explicitly or the private
// key would remain in two places.
PeerKey::PeerKey(PeerKey &&other) noexcept : private_key(other.private_key), public_key(other.public_key) {
  other.Wipe();
}

PeerKey &PeerKey::operator=(PeerKey &&other) noexcept {
  // Without this test a self-move would wipe the key it had just assigned.
  if (this != &other) {
    private_key = other.private_key;
    public_key = other.public_key;
    other.Wipe();
  }
  return *this;
}

void PeerKey::Wipe() {
  OPENSSL_cleanse(private_key.data(), private_key.size());
  public_key.fill(0);
}

std::string PeerKey::PublicText() const { return EncodeBase64(public_key.data(), public_key.size()); }

// The public half is always derived from the private one, so a pair cannot mismatch. The result is
// built in a local pair and *out is written only on success.
Status PeerKey::FromPrivate(const uint8_t *bytes, size_t len, PeerKey *out) {
  if (!bytes || len != 32) return Status::Err(kErrInvalidPeerKey);
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, bytes, len));
  size_t pub_len = 32;
  PeerKey pair;
  // pub_len goes in as the room available and comes back as the bytes written, hence the second
  // check.
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), pair.public_key.data(), &pub_len) != 1 || pub_len != 32) {
    return Status::Err(kErrInvalidPeerKey);
  }
  std::memcpy(pair.private_key.data(), bytes, 32);
  *out = std::move(pair);
  return Status::Ok();
}

Status PeerKey::Generate(PeerKey *out) {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
  uint8_t priv[32];
  size_t len = sizeof priv;
  if (!key || EVP_PKEY_get_raw_private_key(key.get(), priv, &len) != 1 || len != 32) {
    OPENSSL_cleanse(priv, sizeof priv);
    return Status::Err("X25519 key generation failed");
  }
  // Takes the same path as a stored key, so new and reloaded pairs are derived alike. The stack
  // copy is wiped on both exits.
  Status st = FromPrivate(priv, len, out);
  OPENSSL_cleanse(priv, sizeof priv);
  return st;
}

Status peerKeyPath(std::string *out) {
  std::string base;
  if (int rc = platform::user_cache_dir(&base)) return Status::Err(std::string("user cache folder: ") + std::strerror(rc));
  *out = base + kFolder + kFile;
  return Status::Ok();
}

Status readPeerKey(const std::string &path, PeerKey *out, int *os_error) {
  if (os_error) *os_error = 0;
  // Only a regular file is a key: a symbolic link is not followed, and a FIFO or a device is
  // opened without waiting (O_NONBLOCK) and refused, so nothing can block the caller here.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (os_error) *os_error = errno;
    return OsError("open", path, errno);
  }
  struct stat st {};
  // Either the errno of fstat or EINVAL for anything but a regular file. It is kept in a constant
  // because close() below may change errno.
  const int kind_err = fstat(fd, &st) != 0 ? errno : (S_ISREG(st.st_mode) ? 0 : EINVAL);
  if (kind_err) {
    const int err = kind_err;
    close(fd);
    if (os_error) *os_error = err;
    return OsError("open", path, err);
  }
  Plain blob;  // protected, but wiped all the same
  // One byte more than allowed, so an oversized file shows: 5000 bytes stop at got = 4097 and are
  // refused, while exactly 4096 pass.
  blob.bytes.resize(kMaxProtectedPeerKey + 1);
  size_t got = 0;
  int err = 0;
  while (got < blob.bytes.size()) {
    ssize_t n = read(fd, blob.bytes.data() + got, blob.bytes.size() - got);
    // An interrupted read is repeated, and short reads add up in got until end of file or a full
    // buffer.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  if (err) {
    if (os_error) *os_error = err;
    return OsError("read", path, err);
  }
  if (got == 0 || got > kMaxProtectedPeerKey) return Status::Err(kErrInvalidPeerKey);
  Plain plain;
  // The code goes into the text only and *os_error stays 0. The caller takes ENOENT there to mean
  // "no file yet", so a failure here must not look like one.
  if (int rc = platform::unprotect(blob.bytes.data(), got, &plain.bytes)) {
    return Status::Err(std::string("unprotect peer key: ") + std::strerror(rc));
  }
  return PeerKey::FromPrivate(plain.bytes.data(), plain.bytes.size(), out);
}

Status publishPeerKey(const std::string &path, const PeerKey &key, int *os_error) {
  int dummy = 0;
  // Gives the steps below one place to store the error, whether or not the caller asked for it.
  int &error = os_error ? *os_error : dummy;
  error = 0;
  Plain copy;
  copy.bytes.assign(key.private_key.begin(), key.private_key.end());
  std::vector<uint8_t> blob;
  // Done before any file is created, so a failure here leaves nothing to remove.
  if (int rc = platform::protect(copy.bytes.data(), copy.bytes.size(), &blob)) {
    error = rc;
    return Status::Err(std::string("protect peer key: ") + std::strerror(rc));
  }
  std::string tmp;
  int fd = CreateTemporary(FolderOf(path), &tmp);
  if (fd < 0) {
    error = -fd;
    return OsError("create temporary key file in", FolderOf(path), -fd);
  }
  std::string failures;
  int first = 0;
  // Keeps the first errno for the caller and gathers all the texts. A write failing with ENOSPC
  // followed by a close failing with EIO reports ENOSPC and names both.
  auto note = [&](const char *what, int err) {
    if (!first) first = err;
    if (!failures.empty()) failures += "; ";
    failures += std::string(what) + " " + tmp + ": " + std::strerror(err);
  };
  int rc = platform::write_all(fd, blob.data(), blob.size());
  if (rc) note("write", rc);
  // The data is flushed before the move, so the final name is not given to a file whose contents
  // have yet to reach the disk. After a failed write there is nothing worth flushing.
  if (!rc && fsync(fd) != 0) note("flush", errno);
  if (close(fd) != 0) note("close", errno);
  Status result;
  // The move is tried only when write, flush and close all succeeded.
  if (first) {
    error = first;
    result = Status::Err(failures);
  } else if (int mv = platform::move_noreplace(tmp, path)) {
    error = mv;
    result = OsError("move key file to", path, mv);
  }
  unlink(tmp.c_str());  // after a successful move nothing is left under this name
  return result;
}

Status preparePeerKey(PeerKey *out) {
  std::string path;
  if (Status st = peerKeyPath(&path); !st) return st;
  int err = 0;
  // err separates "no file yet" from every other failure; only ENOENT goes on to create a key.
  Status st = readPeerKey(path, out, &err);
  if (st || err != ENOENT) return st;  // an existing file that cannot be used is never replaced
  if (int rc = platform::make_dirs(FolderOf(path), 0700)) return OsError("create folder", FolderOf(path), rc);
  PeerKey fresh;
  if (Status gen = PeerKey::Generate(&fresh); !gen) return gen;
  // The new key is handed out only once it is stored, so the caller never uses an identity that
  // the next run could not read back.
  Status pub = publishPeerKey(path, fresh, &err);
  if (pub) {
    *out = std::move(fresh);
    return pub;
  }
  // If two processes both find no file and the other moves its key in first, this one gets EEXIST,
  // drops its own pair and returns the stored one.
  if (err == EEXIST) return readPeerKey(path, out);  // another process published first
  return pub;
}

}  // namespace transport::session
