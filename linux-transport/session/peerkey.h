// The client's WireGuard identity: one X25519 key pair per user, kept across runs in
// "Vantro/Transport/peer-v1.dpapi" under the user's cache folder. The file holds only the
// protected blob of the 32 private bytes (platform/protect.h), never the key itself; it is
// created once and never replaced, so that processes starting together end with one key.
// Called by the request manager under its lock; any thread.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "status.h"

namespace transport::session {

inline constexpr Error kErrInvalidPeerKey{StatusCode::kInvalidPeerKey, "invalid protected peer key"};
inline constexpr size_t kMaxProtectedPeerKey = 4096;  // bytes of a valid key file, at least 1

// An X25519 key pair. The private half is wiped when the object is destroyed or moved from.
struct PeerKey {
  std::array<uint8_t, 32> private_key{};
  std::array<uint8_t, 32> public_key{};

  PeerKey() = default;
  PeerKey(const PeerKey &) = delete;
  PeerKey &operator=(const PeerKey &) = delete;
  PeerKey(PeerKey &&other) noexcept;
  PeerKey &operator=(PeerKey &&other) noexcept;
  ~PeerKey() { Wipe(); }

  void Wipe();
  // Standard base64 with padding of the public key (44 characters).
  std::string PublicText() const;

  // The pair for 32 private bytes; anything else fails with kErrInvalidPeerKey.
  static Status FromPrivate(const uint8_t *bytes, size_t len, PeerKey *out);
  // A new pair from the system's cryptographic random source.
  static Status Generate(PeerKey *out);
};

// The key file: the user's cache folder + "/Vantro/Transport/peer-v1.dpapi".
Status peerKeyPath(std::string *out);

// The stored key pair, or a new one stored now. A file that exists but cannot be read, is
// empty, too large, not unprotectable or not a 32-byte key is an error and stays as it is.
Status preparePeerKey(PeerKey *out);

// Reads and unprotects a key file. *os_error (when not null) gets the errno of a failed
// open or read, else 0; ENOENT tells that the file does not exist.
Status readPeerKey(const std::string &path, PeerKey *out, int *os_error = nullptr);

// Protects the key and publishes it at path through an exclusive temporary file
// ".peer-*.dpapi" in the same folder, written and flushed, then moved without replacing.
// *os_error (when not null) gets the errno of the failure, EEXIST when path exists already.
Status publishPeerKey(const std::string &path, const PeerKey &key, int *os_error = nullptr);

}  // namespace transport::session
