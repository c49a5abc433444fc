// Stream cipher speed per core for 1400-byte packets: the key stream, decryption (directly, from
// the ring that its thread keeps ahead, and from a ring the reader overruns), and the 4-byte GMAC, beside OpenSSL's raw AES-128 (ECB over
// the same bytes, and a GCM tag over them) on the same machine.
// Run: build with -DVANTRO_BUILD_BENCHMARKS=ON, then ./benchmarks/gkcrypt_bench.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <thread>
#include <vector>

#include "gkcrypt.h"

namespace {

constexpr size_t kPacket = 1400;
constexpr size_t kPacketBlocks = (kPacket + 15) / 16 * 16;  // key stream a packet needs

struct Cipher {
  vexlin_log_t quiet;
  vexlin_gkcrypt_t gk{};
  bool ok = false;
  explicit Cipher(size_t key_buf_chunks) {
    uint8_t handshake_key[16], secret[32];
    for (size_t i = 0; i < sizeof handshake_key; i++) handshake_key[i] = static_cast<uint8_t>(i * 11 + 3);
    for (size_t i = 0; i < sizeof secret; i++) secret[i] = static_cast<uint8_t>(i * 7 + 1);
    vexlin_log_init(&quiet, 0, nullptr, nullptr);  // ring misses are expected under full load
    ok = vexlin_gkcrypt_init(&gk, &quiet, key_buf_chunks, VEXLIN_GKCRYPT_INDEX_REMOTE, handshake_key, secret) ==
         VEXLIN_ERR_SUCCESS;
  }
  ~Cipher() {
    if (ok) vexlin_gkcrypt_fini(&gk);
  }
};

void BM_GkcryptKeyStream(benchmark::State &state) {
  Cipher c(0);
  if (!c.ok) return state.SkipWithError("cipher init failed");
  std::vector<uint8_t> buf(kPacketBlocks);
  uint64_t pos = 0;
  for (auto _ : state) {
    if (vexlin_gkcrypt_gen_key_stream(&c.gk, pos, buf.data(), buf.size()) != VEXLIN_ERR_SUCCESS)
      return state.SkipWithError("key stream failed");
    benchmark::DoNotOptimize(buf.data());
    pos += buf.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPacket));
}
BENCHMARK(BM_GkcryptKeyStream);

// Decryption at consecutive, unaligned key positions, as packets arrive. `ring_ahead`: every
// kAheadBatch packets the clock stops until the ring's thread holds the next batch's key stream,
// as it does at any stream rate (the stream's fastest rate is far below the thread's), so what
// is timed is the reader's own work with the ring ahead of it. Without it a reader that asks
// faster than the thread fills overruns the ring and computes most key stream itself.
constexpr size_t kAheadBatch = 32;
void decrypt_packets(benchmark::State &state, size_t key_buf_chunks, bool ring_ahead) {
  Cipher c(key_buf_chunks);
  if (!c.ok) return state.SkipWithError("cipher init failed");
  std::vector<uint8_t> packet(kPacket, 0x5a);
  uint64_t pos = 16;
  size_t in_batch = 0;
  for (auto _ : state) {
    if (ring_ahead && in_batch++ % kAheadBatch == 0) {
      state.PauseTiming();
      const uint64_t needed = pos + kAheadBatch * (kPacket + 16) + 16;
      bool ahead = false;
      for (int tries = 0; !ahead && tries < 100000; tries++) {
        vexlin_mutex_lock(&c.gk.key_buf_mutex);
        ahead = c.gk.key_buf_key_pos_min <= pos && c.gk.key_buf_key_pos_min + c.gk.key_buf_populated > needed;
        vexlin_mutex_unlock(&c.gk.key_buf_mutex);
        if (!ahead) std::this_thread::yield();
      }
      state.ResumeTiming();
      if (!ahead) return state.SkipWithError("the ring did not get ahead");
    }
    if (vexlin_gkcrypt_decrypt(&c.gk, pos, packet.data(), packet.size()) != VEXLIN_ERR_SUCCESS)
      return state.SkipWithError("decrypt failed");
    benchmark::DoNotOptimize(packet.data());
    pos += kPacket + 16;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPacket));
}
void BM_GkcryptDecryptDirect(benchmark::State &state) { decrypt_packets(state, 0, false); }
void BM_GkcryptDecryptFromRing(benchmark::State &state) { decrypt_packets(state, 64, true); }
void BM_GkcryptDecryptFromRingOverrun(benchmark::State &state) { decrypt_packets(state, 64, false); }
BENCHMARK(BM_GkcryptDecryptDirect);
BENCHMARK(BM_GkcryptDecryptFromRing);
BENCHMARK(BM_GkcryptDecryptFromRingOverrun)->UseRealTime();

// GMAC at advancing key positions, so the key refresh happens at the rate it does in a stream.
void BM_GkcryptGmac(benchmark::State &state) {
  Cipher c(0);
  if (!c.ok) return state.SkipWithError("cipher init failed");
  std::vector<uint8_t> packet(kPacket, 0xa5);
  uint8_t tag[VEXLIN_GKCRYPT_GMAC_SIZE];
  uint64_t pos = 0;
  for (auto _ : state) {
    if (vexlin_gkcrypt_gmac(&c.gk, pos, packet.data(), packet.size(), tag) != VEXLIN_ERR_SUCCESS)
      return state.SkipWithError("gmac failed");
    benchmark::DoNotOptimize(tag);
    pos += kPacket;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPacket));
}
BENCHMARK(BM_GkcryptGmac);

// OpenSSL's own AES-128-ECB over a packet's blocks with one long-lived context: the ceiling.
void BM_OpensslAes128Ecb(benchmark::State &state) {
  const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  std::vector<uint8_t> buf(kPacketBlocks, 0x11);
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  if (!ctx || !EVP_EncryptInit_ex2(ctx, EVP_aes_128_ecb(), key, nullptr, nullptr) ||
      !EVP_CIPHER_CTX_set_padding(ctx, 0)) {
    EVP_CIPHER_CTX_free(ctx);
    return state.SkipWithError("openssl init failed");
  }
  for (auto _ : state) {
    int n = 0;
    EVP_EncryptUpdate(ctx, buf.data(), &n, buf.data(), static_cast<int>(buf.size()));
    benchmark::DoNotOptimize(buf.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPacket));
}
BENCHMARK(BM_OpensslAes128Ecb);

// OpenSSL's AES-128-GCM tag over a packet as additional data, the key set once.
void BM_OpensslAes128GcmTag(benchmark::State &state) {
  const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  uint8_t iv[12] = {}, tag[16];
  std::vector<uint8_t> packet(kPacket, 0xa5);
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  if (!ctx || !EVP_EncryptInit_ex2(ctx, EVP_aes_128_gcm(), key, nullptr, nullptr)) {
    EVP_CIPHER_CTX_free(ctx);
    return state.SkipWithError("openssl init failed");
  }
  for (auto _ : state) {
    int n = 0;
    EVP_EncryptInit_ex2(ctx, nullptr, nullptr, iv, nullptr);
    EVP_EncryptUpdate(ctx, nullptr, &n, packet.data(), static_cast<int>(packet.size()));
    EVP_EncryptFinal_ex(ctx, tag, &n);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, sizeof tag, tag);
    benchmark::DoNotOptimize(tag);
    iv[0]++;
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPacket));
}
BENCHMARK(BM_OpensslAes128GcmTag);

}  // namespace
