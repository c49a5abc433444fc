// Noise_IKpsk2 initiator: the initiation message and the response's key derivation.
// Called by the device's threads with the device lock held.
#include "wg_noise.h"

#include <cstring>
#include <mutex>

namespace transport::wg {
namespace {

// Builds the initiator's first message and turns the gateway's response into session keys. Both
// sides keep a running hash h of what was exchanged and a chaining key ck fed by each
// Diffie-Hellman result, so the order of the mixing steps is part of the protocol.
// CreateInitiation leaves ck, h and the ephemeral key in the Handshake, and ConsumeResponse
// continues from there.
Bytes B(const Key &k) { return {k.data(), k.size()}; }
Bytes B(const char *s) { return {reinterpret_cast<const uint8_t *>(s), std::strlen(s)}; }

bool MixHash(Key *h, Bytes data) { return Hash({B(*h), data}, h->data()); }

bool MixKey(Key *ck, Bytes input) { return Kdf(ck->data(), input, ck->data(), nullptr, nullptr); }

}  // namespace

// Covers just the fixed protocol strings, so one result serves all handshakes; the peer's key is
// mixed in by CreateInitiation.
void InitialChainingKeyAndHash(Key *chaining_key, Key *hash) {
  static Key ck{}, h{};
  static std::once_flag once;
  std::call_once(once, [] {
    Hash({B(kConstruction)}, ck.data());
    Hash({B(ck), B(kIdentifier)}, h.data());
  });
  *chaining_key = ck;
  *hash = h;
}

void Handshake::Clear() {
  state = State::Zeroed;
  Wipe(chaining_key);
  Wipe(hash);
  Wipe(ephemeral_private);
  local_index = 0;
}

// Leaves both MAC fields zero. On failure hs is Zeroed and no longer names local_index, so
// releasing that index is up to the caller.
bool CreateInitiation(const StaticKeys &keys, uint32_t local_index, Handshake *hs,
                      uint8_t msg[initiation::kSize]) {
  Key ck, h, ephemeral_public, dh, k;
  uint8_t timestamp[kTai64nLen];
  bool ok = true;
  hs->Clear();
  InitialChainingKeyAndHash(&ck, &h);
  std::memset(msg, 0, initiation::kSize);
  PutU32(msg + initiation::kType, kMsgInitiation);
  PutU32(msg + initiation::kSender, local_index);

  ok = ok && MixHash(&h, B(keys.remote_public));
  ok = ok && X25519Generate(&hs->ephemeral_private, &ephemeral_public);
  if (ok) std::memcpy(msg + initiation::kEphemeral, ephemeral_public.data(), kKeyLen);
  ok = ok && MixKey(&ck, B(ephemeral_public)) && MixHash(&h, B(ephemeral_public));
  // es: the encrypted static key.
  ok = ok && X25519(hs->ephemeral_private, keys.remote_public, &dh);
  ok = ok && Kdf(ck.data(), B(dh), ck.data(), k.data(), nullptr);
  // Counter 0 is fine because k is fresh from Kdf and seals one message. The output is 32 + 16 =
  // 48 bytes, filling offsets 40 to 87, right up to the timestamp.
  ok = ok && AeadSeal(k.data(), 0, keys.local_public.data(), kKeyLen, h.data(), kHashLen, msg + initiation::kStatic);
  ok = ok && MixHash(&h, {msg + initiation::kStatic, kKeyLen + kTagLen});
  // ss: the encrypted timestamp.
  ok = ok && !IsZeroConstTime(keys.static_static.data(), kKeyLen);
  ok = ok && Kdf(ck.data(), B(keys.static_static), ck.data(), k.data(), nullptr);
  Tai64nNow(timestamp);
  ok = ok && AeadSeal(k.data(), 0, timestamp, kTai64nLen, h.data(), kHashLen, msg + initiation::kTimestamp);
  ok = ok && MixHash(&h, {msg + initiation::kTimestamp, kTai64nLen + kTagLen});

  if (ok) {
    hs->chaining_key = ck;
    hs->hash = h;
    hs->local_index = local_index;
    hs->state = Handshake::State::InitiationCreated;
  } else {
    hs->Clear();
  }
  Wipe(ck); Wipe(h); Wipe(dh); Wipe(k);
  return ok;
}

// Works on copies of ck and h, so a response that fails a check leaves the handshake pending for
// the real one.
bool ConsumeResponse(const StaticKeys &keys, Handshake *hs, const WireIn &msg, SessionKeys *out) {
  if (hs->state != Handshake::State::InitiationCreated) return false;
  uint32_t type = 0, sender = 0, receiver = 0;
  Key remote_ephemeral, ck = hs->chaining_key, h = hs->hash, dh, tau, k;
  uint8_t empty_sealed[kTagLen];
  bool ok = msg.size() == response::kSize && msg.U32(response::kType, &type) && type == kMsgResponse &&
            msg.U32(response::kSender, &sender) && msg.U32(response::kReceiver, &receiver) &&
            receiver == hs->local_index && msg.Copy(response::kEphemeral, remote_ephemeral.data(), kKeyLen) &&
            msg.Copy(response::kEmpty, empty_sealed, kTagLen);
  ok = ok && MixHash(&h, B(remote_ephemeral)) && MixKey(&ck, B(remote_ephemeral));
  // ee and se.
  ok = ok && X25519(hs->ephemeral_private, remote_ephemeral, &dh) && MixKey(&ck, B(dh));
  ok = ok && X25519(keys.local_private, remote_ephemeral, &dh) && MixKey(&ck, B(dh));
  // psk: the pre-shared key is all zero.
  Key psk{};
  ok = ok && Kdf(ck.data(), B(psk), ck.data(), tau.data(), k.data());
  ok = ok && MixHash(&h, B(tau));
  uint8_t nothing[1];
  // The sealed text is empty: 16 bytes in, 16 - 16 = 0 out, so nothing is just a valid pointer. A
  // good tag shows that both sides reached the same keys and hash.
  ok = ok && AeadOpen(k.data(), 0, empty_sealed, kTagLen, h.data(), kHashLen, nothing);
  ok = ok && MixHash(&h, {empty_sealed, kTagLen});
  if (ok) {
    // The initiator sends with the first key and receives with the second.
    Bytes none{};
    ok = Kdf(ck.data(), none, out->send.data(), out->receive.data(), nullptr);
  }
  if (ok) {
    out->local_index = hs->local_index;
    out->remote_index = sender;
    // Wipes the ephemeral key and resets the state, so a duplicate of this response fails the
    // first check.
    hs->Clear();
  }
  Wipe(ck); Wipe(h); Wipe(dh); Wipe(tau); Wipe(k); Wipe(remote_ephemeral);
  return ok;
}

}  // namespace transport::wg
