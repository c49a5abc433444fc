// Stream cipher: key stream by position, the ring and its skip-ahead, XOR at odd positions,
// GMAC index changes, and the key state's 64-bit widening.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol_constants.h"
#include "gkcrypt.h"

namespace {

struct CapturedLog {
  vexlin_log_t log;
  std::mutex mutex;
  std::vector<std::string> lines;
  CapturedLog() { vexlin_log_init(&log, VEXLIN_LOG_ALL, capture, this); }
  static void capture(uint32_t level, const char *text, void *user) {
    auto *self = static_cast<CapturedLog *>(user);
    if (level != VEXLIN_LOG_WARNING) return;
    std::lock_guard<std::mutex> g(self->mutex);
    self->lines.emplace_back(text);
  }
  size_t count_containing(const char *needle) {
    std::lock_guard<std::mutex> g(mutex);
    size_t n = 0;
    for (const auto &l : lines) n += l.find(needle) != std::string::npos;
    return n;
  }
};

const uint8_t kHandshakeKey[16] = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                                   0x98, 0xa9, 0xba, 0xcb, 0xdc, 0xed, 0xfe, 0x0f};
uint8_t secret_byte(size_t i) { return static_cast<uint8_t>(i * 7 + 3); }

struct Cipher {
  vexlin_gkcrypt_t gk{};
  CapturedLog log;
  explicit Cipher(size_t chunks, uint8_t index = VEXLIN_GKCRYPT_INDEX_LOCAL) {
    uint8_t secret[32];
    for (size_t i = 0; i < sizeof secret; i++) secret[i] = secret_byte(i);
    EXPECT_EQ(vexlin_gkcrypt_init(&gk, &log.log, chunks, index, kHandshakeKey, secret),
              VEXLIN_ERR_SUCCESS);
  }
  ~Cipher() { vexlin_gkcrypt_fini(&gk); }

  // Waits (bounded) until the ring thread has filled the ring from key position min.
  bool wait_ring(uint64_t min, size_t populated) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      vexlin_mutex_lock(&gk.key_buf_mutex);
      bool done = gk.key_buf_key_pos_min == min && gk.key_buf_populated >= populated;
      vexlin_mutex_unlock(&gk.key_buf_mutex);
      if (done) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
};

std::vector<uint8_t> direct(vexlin_gkcrypt_t *gk, uint64_t pos, size_t n) {
  std::vector<uint8_t> out(n);
  EXPECT_EQ(vexlin_gkcrypt_gen_key_stream(gk, pos, out.data(), n), VEXLIN_ERR_SUCCESS);
  return out;
}

const char *kNotInBuffer = "but it's not in the buffer";

}  // namespace

TEST(GKCrypt, IndicesDeriveDifferentStreamsAndTheSameInputsTheSameStream) {
  Cipher a(0, VEXLIN_GKCRYPT_INDEX_LOCAL), b(0, VEXLIN_GKCRYPT_INDEX_LOCAL),
      c(0, VEXLIN_GKCRYPT_INDEX_REMOTE);
  EXPECT_EQ(direct(&a.gk, 0, 64), direct(&b.gk, 0, 64));
  EXPECT_NE(direct(&a.gk, 0, 64), direct(&c.gk, 0, 64));
  EXPECT_EQ(memcmp(a.gk.key_gmac_current, a.gk.key_gmac_base, 16), 0);
  EXPECT_EQ(a.gk.key_gmac_index_current, 0u);
  // Blocks are addressed by position: the stream at 32 is the tail of the stream at 0.
  std::vector<uint8_t> whole = direct(&a.gk, 0, 64), tail = direct(&a.gk, 32, 32);
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), whole.begin() + 32));
  uint8_t misaligned[16];
  EXPECT_EQ(vexlin_gkcrypt_gen_key_stream(&a.gk, 8, misaligned, 16), VEXLIN_ERR_UNKNOWN);
  EXPECT_EQ(vexlin_gkcrypt_gen_key_stream(&a.gk, 16, misaligned, 15), VEXLIN_ERR_UNKNOWN);
}

TEST(GKCrypt, DecryptAtAnyPositionXorsTheMatchingKeyStreamBytes) {
  Cipher c(0);
  std::vector<uint8_t> ks = direct(&c.gk, 16, 16);
  uint8_t one = 0x5a;
  ASSERT_EQ(vexlin_gkcrypt_decrypt(&c.gk, 31, &one, 1), VEXLIN_ERR_SUCCESS);
  EXPECT_EQ(one, 0x5a ^ ks[15]);

  struct Case {
    uint64_t pos;
    size_t size;
  } cases[] = {{0, 1},  {5, 11}, {5, 12}, {3, 63}, {7, 64},  // sizes about the XOR's 16- and 64-byte steps
               {1, 81}, {9, 95}, {1000003, 1400}, {17, 5000}};  // 5000: heap key stream
  for (const Case &k : cases) {
    SCOPED_TRACE(k.pos);
    std::vector<uint8_t> plain(k.size), data(k.size);
    for (size_t i = 0; i < k.size; i++) plain[i] = data[i] = static_cast<uint8_t>(i * 13);
    ASSERT_EQ(vexlin_gkcrypt_encrypt(&c.gk, k.pos, data.data(), data.size()), VEXLIN_ERR_SUCCESS);
    uint64_t start = k.pos & ~15ull;
    std::vector<uint8_t> stream = direct(&c.gk, start, ((k.pos - start + k.size + 15) / 16) * 16);
    for (size_t i = 0; i < k.size; i++) ASSERT_EQ(data[i], plain[i] ^ stream[k.pos - start + i]);
    ASSERT_EQ(vexlin_gkcrypt_decrypt(&c.gk, k.pos, data.data(), data.size()), VEXLIN_ERR_SUCCESS);
    EXPECT_EQ(data, plain);
  }
}

TEST(GKCrypt, RingServesRangesBeforeItsEndAndComputesTheRestDirectly) {
  Cipher c(4);  // 16 KiB ring
  char name[32] = {};
  pthread_getname_np(c.gk.key_buf_thread.handle, name, sizeof name);
  EXPECT_STREQ(name, "Vexlin GKCrypt");
  ASSERT_TRUE(c.wait_ring(0, 4 * 4096));

  std::vector<uint8_t> buf(4096);
  ASSERT_EQ(vexlin_gkcrypt_get_key_stream(&c.gk, 4096, buf.data(), 4096), VEXLIN_ERR_SUCCESS);
  EXPECT_EQ(buf, direct(&c.gk, 4096, 4096));
  EXPECT_EQ(c.log.count_containing(kNotInBuffer), 0u);

  // Ends exactly at the ring's end: computed directly, with a warning, same bytes.
  vexlin_mutex_lock(&c.gk.key_buf_mutex);
  uint64_t ring_end = c.gk.key_buf_key_pos_min + c.gk.key_buf_populated;
  vexlin_mutex_unlock(&c.gk.key_buf_mutex);
  ASSERT_EQ(vexlin_gkcrypt_get_key_stream(&c.gk, ring_end - 4096, buf.data(), 4096),
            VEXLIN_ERR_SUCCESS);
  EXPECT_EQ(buf, direct(&c.gk, ring_end - 4096, 4096));
  EXPECT_EQ(c.log.count_containing(kNotInBuffer), 1u);
}

TEST(GKCrypt, FarJumpRestartsTheRingAtTheRoundedPosition) {
  Cipher c(4);
  ASSERT_TRUE(c.wait_ring(0, 4 * 4096));
  const uint64_t far = 0x10000000ull + 0x1230;
  std::vector<uint8_t> buf(1408);
  ASSERT_EQ(vexlin_gkcrypt_get_key_stream(&c.gk, far, buf.data(), buf.size()), VEXLIN_ERR_SUCCESS);
  EXPECT_EQ(buf, direct(&c.gk, far, buf.size()));
  EXPECT_EQ(c.log.count_containing(kNotInBuffer), 1u);
  ASSERT_TRUE(c.wait_ring(far & ~4095ull, 4 * 4096));
  EXPECT_EQ(c.log.count_containing("skipping ahead from min 0 to 0x10001000"), 1u);

  ASSERT_EQ(vexlin_gkcrypt_get_key_stream(&c.gk, far + 1408, buf.data(), buf.size()),
            VEXLIN_ERR_SUCCESS);
  EXPECT_EQ(buf, direct(&c.gk, far + 1408, buf.size()));
  EXPECT_EQ(c.log.count_containing(kNotInBuffer), 1u);  // served from the ring
}

TEST(GKCrypt, SequentialReadsOverManyRingTurnsMatchTheDirectStream) {
  Cipher c(2);
  std::vector<uint8_t> buf(1408);
  for (uint64_t pos = 0; pos < 16 * 8192; pos += buf.size()) {
    ASSERT_EQ(vexlin_gkcrypt_get_key_stream(&c.gk, pos, buf.data(), buf.size()), VEXLIN_ERR_SUCCESS);
    ASSERT_EQ(buf, direct(&c.gk, pos, buf.size())) << pos;
    std::this_thread::yield();
  }
}

// A ring as long as the stream connection's is woken only every few chunks, yet keeps ahead of
// a steady reader: over four turns nearly every read is served from the ring.
TEST(GKCrypt, ALongRingKeepsAheadOfASteadyReader) {
  Cipher c(64);
  ASSERT_TRUE(c.wait_ring(0, 64 * 4096));
  std::vector<uint8_t> buf(1408);
  size_t reads = 0;
  for (uint64_t pos = 0; pos < 4 * 64 * 4096; pos += buf.size(), reads++) {
    ASSERT_EQ(vexlin_gkcrypt_get_key_stream(&c.gk, pos, buf.data(), buf.size()), VEXLIN_ERR_SUCCESS);
    ASSERT_EQ(buf, direct(&c.gk, pos, buf.size())) << pos;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  // A thread that was never woken would leave the last three turns to be computed directly.
  EXPECT_LT(c.log.count_containing(kNotInBuffer), reads / 10);
}

// Decryption takes its key stream straight from the ring: at unaligned positions, over the
// ring's end in memory and through many turns, the data equals what the direct stream gives.
TEST(GKCrypt, DecryptFromTheRingEqualsDecryptWithoutOne) {
  Cipher ring(2), none(0);
  ASSERT_TRUE(ring.wait_ring(0, 2 * 4096));
  std::vector<uint8_t> a(1403), b(1403);
  size_t served = 0;
  for (uint64_t pos = 5; pos < 24 * 8192; pos += a.size() + 7) {
    for (size_t i = 0; i < a.size(); i++) a[i] = b[i] = static_cast<uint8_t>(i * 31 + pos);
    const size_t misses = ring.log.count_containing(kNotInBuffer);
    ASSERT_EQ(vexlin_gkcrypt_decrypt(&ring.gk, pos, a.data(), a.size()), VEXLIN_ERR_SUCCESS);
    ASSERT_EQ(vexlin_gkcrypt_decrypt(&none.gk, pos, b.data(), b.size()), VEXLIN_ERR_SUCCESS);
    ASSERT_EQ(a, b) << pos;
    served += ring.log.count_containing(kNotInBuffer) == misses;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  EXPECT_GT(served, 0u);
}

TEST(GKCrypt, GmacIndexFollowsTheIntervalAndOlderIndicesLeaveTheCurrentKey) {
  const uint64_t R = vexlin_constants::kGkcryptGmacKeyInterval;
  EXPECT_EQ(vexlin_gkcrypt_gmac_index(0), 0u);
  EXPECT_EQ(vexlin_gkcrypt_gmac_index(R), 0u);
  EXPECT_EQ(vexlin_gkcrypt_gmac_index(R + 1), 1u);
  EXPECT_EQ(vexlin_gkcrypt_gmac_index(2 * R + 1), 2u);

  Cipher c(0), fresh(0);
  const uint8_t data[] = "packet bytes under the mac";
  uint8_t at_r[4], at_r1[4], at_5[4], at_5_fresh[4];
  ASSERT_EQ(vexlin_gkcrypt_gmac(&c.gk, R, data, sizeof data, at_r), VEXLIN_ERR_SUCCESS);
  EXPECT_EQ(c.gk.key_gmac_index_current, 0u);
  ASSERT_EQ(vexlin_gkcrypt_gmac(&c.gk, R + 1, data, sizeof data, at_r1), VEXLIN_ERR_SUCCESS);
  EXPECT_EQ(c.gk.key_gmac_index_current, 1u);
  uint8_t key1[16];
  ASSERT_EQ(vexlin_gkcrypt_gen_tmp_gmac_key(&c.gk, 1, key1), VEXLIN_ERR_SUCCESS);
  EXPECT_EQ(memcmp(key1, c.gk.key_gmac_current, 16), 0);
  EXPECT_NE(memcmp(key1, c.gk.key_gmac_base, 16), 0);

  // An older position derives its key for this one computation.
  ASSERT_EQ(vexlin_gkcrypt_gmac(&c.gk, 5, data, sizeof data, at_5), VEXLIN_ERR_SUCCESS);
  ASSERT_EQ(vexlin_gkcrypt_gmac(&fresh.gk, 5, data, sizeof data, at_5_fresh), VEXLIN_ERR_SUCCESS);
  EXPECT_EQ(memcmp(at_5, at_5_fresh, 4), 0);
  EXPECT_EQ(c.gk.key_gmac_index_current, 1u);

  // The MAC depends on the data and on the position's counter block.
  uint8_t other[4];
  ASSERT_EQ(vexlin_gkcrypt_gmac(&fresh.gk, 21, data, sizeof data, other), VEXLIN_ERR_SUCCESS);
  EXPECT_NE(memcmp(other, at_5_fresh, 4), 0);
  ASSERT_EQ(vexlin_gkcrypt_gmac(&fresh.gk, 5, data, sizeof data - 1, other), VEXLIN_ERR_SUCCESS);
  EXPECT_NE(memcmp(other, at_5_fresh, 4), 0);
}

// A thread keeps its cipher contexts keyed between calls: streams of other keys, or a GMAC key
// that changed, must never be served with the key the context last held.
TEST(GKCrypt, CallsOfOtherKeysOnOneThreadGiveWhatAFreshThreadGives) {
  const uint64_t R = vexlin_constants::kGkcryptGmacKeyInterval;
  Cipher a(0, VEXLIN_GKCRYPT_INDEX_LOCAL), b(0, VEXLIN_GKCRYPT_INDEX_REMOTE);
  const uint8_t data[] = "packet bytes under the mac";
  struct Call {
    vexlin_gkcrypt_t *gk;
    uint64_t pos;
  } calls[] = {{&a.gk, 16},     {&a.gk, 32}, {&b.gk, 16},    {&a.gk, 48},
               {&a.gk, R + 16}, {&a.gk, 64}, {&b.gk, R + 16}};
  std::vector<std::vector<uint8_t>> here, fresh;
  auto run = [&](std::vector<std::vector<uint8_t>> *out, const Call &c) {
    std::vector<uint8_t> r(4 + 64);
    EXPECT_EQ(vexlin_gkcrypt_gmac(c.gk, c.pos, data, sizeof data, r.data()), VEXLIN_ERR_SUCCESS);
    EXPECT_EQ(vexlin_gkcrypt_gen_key_stream(c.gk, c.pos, r.data() + 4, 64), VEXLIN_ERR_SUCCESS);
    out->push_back(r);
  };
  for (const Call &c : calls) run(&here, c);
  // The GMAC key of a cipher moves on with its index; each call again on a new thread, which
  // starts with unkeyed contexts (the current index put back as it was at that call).
  a.gk.key_gmac_index_current = b.gk.key_gmac_index_current = 0;
  memcpy(a.gk.key_gmac_current, a.gk.key_gmac_base, 16);
  memcpy(b.gk.key_gmac_current, b.gk.key_gmac_base, 16);
  for (const Call &c : calls) std::thread([&] { run(&fresh, c); }).join();
  EXPECT_EQ(here, fresh);
  EXPECT_NE(here[0], here[2]);
}

// Counter blocks carry from the low 64-bit word into the high one within one call, at any
// offset of the carry in the range.
TEST(GKCrypt, KeyStreamCarriesIntoTheHighWordWithinACall) {
  Cipher c(0);
  const uint8_t lows[][8] = {{0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
                             {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
                             {0xf0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}};
  for (const auto &low : lows) {
    memcpy(c.gk.iv, low, 8);
    std::vector<uint8_t> whole = direct(&c.gk, 0, 40 * 16);
    for (uint64_t b = 0; b < 40; b++) {
      std::vector<uint8_t> one = direct(&c.gk, b * 16, 16);
      ASSERT_TRUE(std::equal(one.begin(), one.end(), whole.begin() + static_cast<long>(b * 16)))
          << static_cast<int>(low[0]) << " " << b;
    }
  }
}

TEST(KeyState, WidensPositionsAcrossTheWrapInBothDirections) {
  struct Step {
    uint32_t low;
    bool commit;
    uint64_t want;
  };
  vexlin_key_state_t state;
  vexlin_key_state_init(&state);
  EXPECT_EQ(vexlin_key_state_request_pos(&state, 0xfffffff0u, false), 0xfffffff0ull);  // H stays 0
  vexlin_key_state_commit(&state, 0xfffffff0ull);
  const Step steps[] = {
      {16, true, 0x100000010ull},          // wrapped forward
      {0xfffffff8u, false, 0xfffffff8ull},  // previous epoch again
      {8, false, 0x100000008ull},           // older, same epoch
      {0x20, true, 0x100000020ull},         // newer, same epoch
      {0x20, false, 0x100000020ull},        // equal
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(s.low);
    EXPECT_EQ(vexlin_key_state_request_pos(&state, s.low, s.commit), s.want);
  }
  EXPECT_EQ(state.prev, 0x100000020ull);
}
