// One set of session keys from a completed handshake, and the peer's rotation of them:
// the current keypair sends and receives, the previous one only receives until it is replaced.
// Locks: replay_mu guards replay; the rest is fixed after creation except send_counter (atomic).
// The Keypairs holder is guarded by the device lock.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "wg_crypto.h"
#include "wg_replay.h"

namespace transport::wg {

struct Keypair {
  Key send_key{};
  Key receive_key{};
  uint32_t local_index = 0;
  uint32_t remote_index = 0;
  uint64_t created_us = 0;
  bool initiator = true;
  std::atomic<uint64_t> send_counter{0};
  std::mutex replay_mu;
  ReplayWindow replay;  // guarded by replay_mu

  ~Keypair() { Wipe(send_key); Wipe(receive_key); }
};

struct Keypairs {
  std::shared_ptr<Keypair> current;
  std::shared_ptr<Keypair> previous;

  // The keypair whose local index is idx, or null.
  std::shared_ptr<Keypair> Find(uint32_t idx) const {
    if (current && current->local_index == idx) return current;
    if (previous && previous->local_index == idx) return previous;
    return nullptr;
  }
};

}  // namespace transport::wg
