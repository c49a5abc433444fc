// Protection of small secrets for the current user, in place of the Windows data-protection
// service (current-user scope, no entropy, no prompt). The tunnel's peer key and the host
// records keep only protected blobs on disk.
//
// Linux form: the bytes are sealed with AES-256-GCM under a per-user sealing key of 32 random
// bytes, made once from the system's random source and kept in its own file
// (sealing_key_path(): mode 0600 in a 0700 folder under the user's data folder, never the cache
// folder). A blob is: version byte 1, a 12-byte random nonce, the sealed bytes, the 16-byte tag;
// the version and the user id are bound into the tag, so a blob sealed for another user or
// with another key fails to unprotect. The protection rests on file permissions, not on the
// user's login secret: whoever can read the user's files can unprotect the blobs.
//
// Results are 0 or an errno value: EBADMSG for a blob that is malformed or does not
// authenticate, ENOKEY when unprotect finds no sealing key, EKEYREJECTED for a damaged
// sealing-key file, EMSGSIZE for input over kProtectMaxBytes, EINVAL for null arguments.
// Any thread; the sealing key is read from its file at each call and wiped after use.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

inline constexpr uint8_t kProtectVersion = 1;
inline constexpr size_t kProtectNonceBytes = 12;
inline constexpr size_t kProtectTagBytes = 16;
inline constexpr size_t kProtectOverhead = 1 + kProtectNonceBytes + kProtectTagBytes;
inline constexpr size_t kProtectMaxBytes = 16 * 1024 * 1024;

// Seals data for the current user; creates the sealing key on first use. *blob is replaced.
int protect(const uint8_t *data, size_t len, std::vector<uint8_t> *blob);
// Opens a blob of protect(). *plain is replaced; the caller wipes it (OPENSSL_cleanse) when done.
int unprotect(const uint8_t *blob, size_t len, std::vector<uint8_t> *plain);

// The sealing key's file: user_data_dir() + "/Vantro/Protect/user-seal-v1.key".
int sealing_key_path(std::string *out);

}  // namespace platform
