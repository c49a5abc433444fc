// WireGuard transport data speed per core for 1400-byte packets: what the device does per
// packet (header, padding, ChaCha20-Poly1305 under the counter nonce; then opening it and the
// replay window), beside OpenSSL's raw ChaCha20-Poly1305 seal and open of the same bytes.
// The goal is at least 1 Gbit/s per core; bytes_per_second shows it.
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

void BM_WgTransportSealOpen(benchmark::State &state) {
  Key key;
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 13 + 5);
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

void BM_OpenSslChaChaPolyRaw(benchmark::State &state) {
  uint8_t key[32], nonce[12] = {0}, tag[16];
  for (size_t i = 0; i < sizeof key; ++i) key[i] = static_cast<uint8_t>(i * 13 + 5);
  std::vector<uint8_t> plain(kPacket, 0x45), ct(kPacket), back(kPacket);
  EVP_CIPHER_CTX *enc = EVP_CIPHER_CTX_new(), *dec = EVP_CIPHER_CTX_new();
  for (auto _ : state) {
    int n = 0;
    bool ok = EVP_EncryptInit_ex(enc, EVP_chacha20_poly1305(), nullptr, key, nonce) == 1 &&
              EVP_EncryptUpdate(enc, ct.data(), &n, plain.data(), kPacket) == 1 &&
              EVP_EncryptFinal_ex(enc, ct.data() + n, &n) == 1 &&
              EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_AEAD_GET_TAG, 16, tag) == 1 &&
              EVP_DecryptInit_ex(dec, EVP_chacha20_poly1305(), nullptr, key, nonce) == 1 &&
              EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_AEAD_SET_TAG, 16, tag) == 1 &&
              EVP_DecryptUpdate(dec, back.data(), &n, ct.data(), kPacket) == 1 &&
              EVP_DecryptFinal_ex(dec, back.data() + n, &n) == 1;
    if (!ok) {
      state.SkipWithError("openssl failed");
      break;
    }
    benchmark::DoNotOptimize(back.data());
    ++nonce[4];
  }
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(dec);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPacket);
  state.SetLabel("one packet sealed and opened");
}
BENCHMARK(BM_OpenSslChaChaPolyRaw);

}  // namespace
