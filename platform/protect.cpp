// Per-user sealing of small secrets with AES-256-GCM under a key file of the user's own;
// any thread.
#include "platform/protect.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files.h"

namespace platform {
namespace {

// Seals a small secret into a self-contained blob and opens it again, using a key file below the
// user's data folder. The blob holds the version byte, the nonce, the ciphertext and the tag, in
// that order. protect creates the key when there is none, while unprotect only reads it; both then
// run the same GCM pass. Results are errno values with 0 for success, and the caller's output is
// assigned only on success.
constexpr size_t kKeyBytes = 32;
constexpr char kFolder[] = "/Vantro/Protect";
constexpr char kFile[] = "/user-seal-v1.key";
constexpr char kLabel[] = "vantro user seal";

// The 32 key bytes, wiped when they go out of scope.
struct SealingKey {
  std::array<uint8_t, kKeyBytes> bytes{};
  ~SealingKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

int read_key(const std::string &path, SealingKey *key) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno;
  // The spare byte exposes oversized files: a 40-byte file fills all 33 bytes and is rejected, as
  // is a short one.
  uint8_t buf[kKeyBytes + 1];
  size_t got = 0;
  int rc = 0;
  while (got < sizeof buf) {
    ssize_t n = read(fd, buf + got, sizeof buf - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      rc = errno;
      break;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  if (rc == 0 && got != kKeyBytes) rc = EKEYREJECTED;
  if (rc == 0) std::memcpy(key->bytes.data(), buf, kKeyBytes);
  OPENSSL_cleanse(buf, sizeof buf);
  return rc;
}

// Makes a new key and publishes it without replacing one that another process made first;
// then reads whichever key won.
int create_key(const std::string &dir, const std::string &path, SealingKey *key) {
  if (int rc = make_dirs(dir, 0700)) return rc;
  SealingKey fresh;
  uint8_t tag[8];
  // The key and the tag are separate random values; the tag only makes the temporary file's name
  // unique.
  if (RAND_priv_bytes(fresh.bytes.data(), kKeyBytes) != 1 || RAND_bytes(tag, sizeof tag) != 1) return EIO;
  std::string tmp = dir + "/.seal-";
  static const char kHex[] = "0123456789abcdef";
  for (uint8_t b : tag) {
    // High digit first: 0x3f becomes "3f".
    tmp.push_back(kHex[b >> 4]);
    tmp.push_back(kHex[b & 15]);
  }
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return errno;
  int rc = write_all(fd, fresh.bytes.data(), kKeyBytes);
  // The contents reach the disk before the file gets its final name, so a crash should not leave a
  // published but incomplete key.
  if (rc == 0 && fsync(fd) != 0) rc = errno;
  if (close(fd) != 0 && rc == 0) rc = errno;
  if (rc == 0) rc = move_noreplace(tmp, path);
  // After a successful move this name no longer exists and the call does nothing; otherwise it
  // removes the leftover copy.
  unlink(tmp.c_str());
  if (rc != 0 && rc != EEXIST) return rc;
  return read_key(path, key);
}

int load_key(bool create, SealingKey *key) {
  std::string path;
  if (int rc = sealing_key_path(&path)) return rc;
  int rc = read_key(path, key);
  // Only a missing file leads to creation. A damaged or unreadable key is reported instead, since
  // replacing it would make existing blobs impossible to open.
  if (rc != ENOENT) return rc;
  if (!create) return ENOKEY;
  // sizeof kFile includes the terminating zero, so one less is cut off to leave the folder.
  return create_key(path.substr(0, path.size() - (sizeof kFile - 1)), path, key);
}

// What the tag covers besides the sealed bytes: the version, a label and the user id.
std::array<uint8_t, 1 + sizeof kLabel - 1 + 4> associated_data() {
  std::array<uint8_t, 1 + sizeof kLabel - 1 + 4> ad{};
  ad[0] = kProtectVersion;
  std::memcpy(ad.data() + 1, kLabel, sizeof kLabel - 1);
  uint32_t uid = static_cast<uint32_t>(getuid());
  // Low byte first: user id 1000 (0x3e8) is stored as e8 03 00 00.
  for (int i = 0; i < 4; ++i) ad[ad.size() - 4 + i] = static_cast<uint8_t>(uid >> (8 * i));
  return ad;
}

// One AES-256-GCM pass. seal: in -> out, tag written; open: in -> out, tag checked.
int gcm(bool seal, const SealingKey &key, const uint8_t *nonce, const uint8_t *in, size_t len, uint8_t *out,
        uint8_t *tag) {
  auto ad = associated_data();
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return ENOMEM;
  // The result for any failed step below, a wrong tag included; rc becomes 0 only after the last
  // one.
  int rc = EBADMSG;
  int n = 0;
  int (*init)(EVP_CIPHER_CTX *, const EVP_CIPHER *, ENGINE *, const unsigned char *, const unsigned char *) =
      seal ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
  int (*update)(EVP_CIPHER_CTX *, unsigned char *, int *, const unsigned char *, int) =
      seal ? EVP_EncryptUpdate : EVP_DecryptUpdate;
  // The cipher is set first without key or nonce, because the nonce length must be fixed before
  // the nonce is given. The update with a null output feeds the associated data.
  if (init(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kProtectNonceBytes), nullptr) != 1 ||
      init(ctx, nullptr, nullptr, key.bytes.data(), nonce) != 1 ||
      update(ctx, nullptr, &n, ad.data(), static_cast<int>(ad.size())) != 1) {
    goto out;
  }
  if (len > 0 && update(ctx, out, &n, in, static_cast<int>(len)) != 1) goto out;
  if (seal) {
    if (EVP_EncryptFinal_ex(ctx, out + len, &n) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kProtectTagBytes), tag) != 1) {
      goto out;
    }
  } else {
    // The expected tag must be set before the final call, which compares it. Until that succeeds,
    // out holds unverified plaintext.
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kProtectTagBytes), tag) != 1 ||
        EVP_DecryptFinal_ex(ctx, out + len, &n) != 1) {
      goto out;
    }
  }
  rc = 0;
out:
  EVP_CIPHER_CTX_free(ctx);
  return rc;
}

}  // namespace

int sealing_key_path(std::string *out) {
  std::string base;
  if (int rc = user_data_dir(&base)) return rc;
  *out = base + kFolder + kFile;
  return 0;
}

int protect(const uint8_t *data, size_t len, std::vector<uint8_t> *blob) {
  if (!blob || (len > 0 && !data)) return EINVAL;
  if (len > kProtectMaxBytes) return EMSGSIZE;
  SealingKey key;
  if (int rc = load_key(true, &key)) return rc;
  std::vector<uint8_t> out(kProtectOverhead + len);
  out[0] = kProtectVersion;
  uint8_t *nonce = out.data() + 1;
  uint8_t *body = nonce + kProtectNonceBytes;
  // Each blob needs a fresh nonce: repeating one under the same key breaks GCM's protection.
  if (RAND_bytes(nonce, static_cast<int>(kProtectNonceBytes)) != 1) return EIO;
  if (int rc = gcm(true, key, nonce, data, len, body, body + len)) return rc;
  *blob = std::move(out);
  return 0;
}

int unprotect(const uint8_t *blob, size_t len, std::vector<uint8_t> *plain) {
  if (!plain) return EINVAL;
  // The length test also keeps the subtractions below from wrapping around.
  if (!blob || len < kProtectOverhead || blob[0] != kProtectVersion) return EBADMSG;
  if (len - kProtectOverhead > kProtectMaxBytes) return EMSGSIZE;
  SealingKey key;
  if (int rc = load_key(false, &key)) return rc;
  size_t body_len = len - kProtectOverhead;
  const uint8_t *nonce = blob + 1;
  const uint8_t *body = nonce + kProtectNonceBytes;
  uint8_t tag[kProtectTagBytes];
  // Copied because gcm takes a writable tag pointer and the blob is const.
  std::memcpy(tag, body + body_len, sizeof tag);
  // One spare byte so that the buffer is never empty; the final call writes nothing in GCM.
  std::vector<uint8_t> out(body_len + 1);
  int rc = gcm(false, key, nonce, body, body_len, out.data(), tag);
  if (rc != 0) {
    // Decrypted bytes that failed the check are wiped and never reach the caller.
    OPENSSL_cleanse(out.data(), out.size());
    return rc;
  }
  out.resize(body_len);
  *plain = std::move(out);
  return 0;
}

}  // namespace platform
