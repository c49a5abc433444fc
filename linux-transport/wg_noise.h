// The initiator's half of the Noise_IKpsk2 handshake (pre-shared key all zero): building the
// handshake initiation and consuming the responder's answer into a pair of session keys.
// Plain functions over a Handshake value; the device calls them under its own lock.
#pragma once
#include <cstdint>

#include "wg_crypto.h"
#include "wg_messages.h"

namespace transport::wg {

// The protocol's construction name and identifier, and the labels of its MAC and cookie keys.
inline constexpr char kConstruction[] = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
inline constexpr char kIdentifier[] = "WireGuard v1 zx2c4 Jason@zx2c4.com";
inline constexpr char kLabelMac1[] = "mac1----";
inline constexpr char kLabelCookie[] = "cookie--";

// The chaining key and hash every handshake starts from.
void InitialChainingKeyAndHash(Key *chaining_key, Key *hash);

struct Handshake {
  enum class State { Zeroed, InitiationCreated };
  State state = State::Zeroed;
  Key chaining_key{};
  Key hash{};
  Key ephemeral_private{};
  uint32_t local_index = 0;

  ~Handshake() { Clear(); }
  void Clear();
};

// The static keys of both sides and DH(local static, remote static), computed once per peer.
struct StaticKeys {
  Key local_private{};
  Key local_public{};
  Key remote_public{};
  Key static_static{};

  ~StaticKeys() { Wipe(local_private); Wipe(static_static); }
};

struct SessionKeys {
  Key send{};
  Key receive{};
  uint32_t local_index = 0;
  uint32_t remote_index = 0;

  ~SessionKeys() { Wipe(send); Wipe(receive); }
};

// Fills msg[0, kMac1) of a handshake initiation (the MACs are the cookie component's) and
// leaves hs in state InitiationCreated. False on a crypto failure; hs is then cleared.
bool CreateInitiation(const StaticKeys &keys, uint32_t local_index, Handshake *hs,
                      uint8_t msg[initiation::kSize]);

// Consumes a handshake response whose size, type and mac1 were already checked. On success
// writes the session keys and clears hs; on failure hs stays as it was (a forged response
// does not end the handshake in progress).
bool ConsumeResponse(const StaticKeys &keys, Handshake *hs, const WireIn &msg, SessionKeys *out);

}  // namespace transport::wg
