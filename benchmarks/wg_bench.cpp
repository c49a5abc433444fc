// WireGuard transport data speed per core for 1400-byte packets. Rows:
// - BM_WgTransportSealOpen: what the device does per packet (header, padding,
//   ChaCha20-Poly1305 under the counter nonce; then opening it and the replay window);
// - BM_WgSeal / BM_WgOpen: our AEAD wrapper alone, sealing and opening as separate rows;
// - BM_EvpSeal / BM_EvpOpen: the reference, the best per-packet use of OpenSSL's EVP interface:
//   the context is given the cipher once, a packet sets only its key and nonce.
// Goals: at least 1 Gbit/s per core (bytes_per_second); our seal and open at least 0.95 of the
// reference rows of the same run.
// Run: build with -DVANTRO_BUILD_BENCHMARKS=ON, then ./benchmarks/wg_bench.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>
#include <vector>

#include "wg_crypto.h"
#include "wg_messages.h"
#include "wg_replay.h"

namespace {

using namespace transport::wg;

constexpr size_t kPacket = 1400;

Key bench_key() {
  Key key;
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 13 + 5);
  return key;
}

void BM_WgTransportSealOpen(benchmark::State &state) {
  const Key key = bench_key();
  size_t padded = (kPacket + kPaddingMultiple - 1) / kPaddingMultiple * kPaddingMultiple;
  std::vector<uint8_t> plain(kPacket, 0x45), msg(transport_data::kData + padded + kTagLen), out(padded);
  ReplayWindow window;
  window.Reset();
  uint64_t counter = 0;
  const uint64_t limit = UINT64_MAX - (uint64_t{1} << 13);
  for (auto _ : state) {
    PutU32(msg.data() + transport_data::kType, kMsgTransport);
    PutU32(msg.data() + transport_data::kReceiver, 0x12345678);
    PutU64(msg.data() + transport_data::kCounter, counter);
    std::memcpy(msg.data() + transport_data::kData, plain.data(), kPacket);
    std::memset(msg.data() + transport_data::kData + kPacket, 0, padded - kPacket);
    uint8_t *body = msg.data() + transport_data::kData;
    if (!AeadSeal(key.data(), counter, body, padded, nullptr, 0, body)) return state.SkipWithError("seal failed");
    WireIn in({msg.data(), msg.size()});
    uint64_t got = 0;
    if (!in.U64(transport_data::kCounter, &got) ||
        !AeadOpen(key.data(), got, body, padded + kTagLen, nullptr, 0, out.data()) || !window.Accept(got, limit))
      return state.SkipWithError("open failed");
    benchmark::DoNotOptimize(out.data());
    ++counter;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPacket);
  state.SetLabel("one packet sealed and opened");
}
BENCHMARK(BM_WgTransportSealOpen);

void BM_WgSeal(benchmark::State &state) {
  const Key key = bench_key();
  std::vector<uint8_t> plain(kPacket, 0x45), sealed(kPacket + kTagLen);
  uint64_t counter = 0;
  for (auto _ : state) {
    if (!AeadSeal(key.data(), counter++, plain.data(), kPacket, nullptr, 0, sealed.data()))
      return state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(sealed.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPacket);
}
BENCHMARK(BM_WgSeal);

void BM_WgOpen(benchmark::State &state) {
  const Key key = bench_key();
  std::vector<uint8_t> plain(kPacket, 0x45), sealed(kPacket + kTagLen), out(kPacket);
  if (!AeadSeal(key.data(), 7, plain.data(), kPacket, nullptr, 0, sealed.data()))
    return state.SkipWithError("seal failed");
  for (auto _ : state) {
    if (!AeadOpen(key.data(), 7, sealed.data(), sealed.size(), nullptr, 0, out.data()))
      return state.SkipWithError("open failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPacket);
}
BENCHMARK(BM_WgOpen);

// A context that holds the cipher and its direction from the start.
EVP_CIPHER_CTX *evp_context(int encrypt) {
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  if (ctx && EVP_CipherInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr, encrypt) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

bool evp_seal(EVP_CIPHER_CTX *ctx, const uint8_t *key, const uint8_t *nonce, const uint8_t *in, uint8_t *out) {
  int n = 0;
  return EVP_CipherInit_ex(ctx, nullptr, nullptr, key, nonce, -1) == 1 &&
         EVP_CipherUpdate(ctx, out, &n, in, kPacket) == 1 && EVP_CipherFinal_ex(ctx, out + n, &n) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out + kPacket) == 1;
}

void BM_EvpSeal(benchmark::State &state) {
  const Key key = bench_key();
  uint8_t nonce[12] = {};
  std::vector<uint8_t> plain(kPacket, 0x45), sealed(kPacket + 16);
  EVP_CIPHER_CTX *ctx = evp_context(1);
  if (!ctx) return state.SkipWithError("openssl failed");
  for (auto _ : state) {
    if (!evp_seal(ctx, key.data(), nonce, plain.data(), sealed.data())) {
      state.SkipWithError("openssl failed");
      break;
    }
    benchmark::DoNotOptimize(sealed.data());
    ++nonce[4];
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPacket);
}
BENCHMARK(BM_EvpSeal);

void BM_EvpOpen(benchmark::State &state) {
  const Key key = bench_key();
  const uint8_t nonce[12] = {};
  std::vector<uint8_t> plain(kPacket, 0x45), sealed(kPacket + 16), out(kPacket);
  EVP_CIPHER_CTX *enc = evp_context(1), *ctx = evp_context(0);
  if (!enc || !ctx || !evp_seal(enc, key.data(), nonce, plain.data(), sealed.data())) {
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(ctx);
    return state.SkipWithError("openssl failed");
  }
  for (auto _ : state) {
    int n = 0;
    uint8_t tag[16];
    std::memcpy(tag, sealed.data() + kPacket, sizeof tag);
    bool ok = EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), nonce, -1) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag) == 1 &&
              EVP_CipherUpdate(ctx, out.data(), &n, sealed.data(), kPacket) == 1 &&
              EVP_CipherFinal_ex(ctx, out.data() + n, &n) == 1;
    if (!ok) {
      state.SkipWithError("openssl failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPacket);
}
BENCHMARK(BM_EvpOpen);

}  // namespace
