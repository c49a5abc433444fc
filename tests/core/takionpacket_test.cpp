// Stream transport packet layouts: the audio/video header tables of versions 7, 9 and 12 with
// their minimum sizes, the version 7 header writer, the MAC rule per packet type against an
// independent signer, the congestion layout, and a bounded random run over the parsers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "console_takion.h"
#include "gkcrypt.h"
#include "takion.h"

namespace {

using console_takion::Bytes;
using console_takion::Console;

const uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const uint8_t kSecret[32] = {0x31, 0x41, 0x59, 0x26, 0x53, 0x58, 0x97, 0x93, 0x23, 0x84, 0x62,
                             0x64, 0x33, 0x83, 0x27, 0x95, 0x02, 0x88, 0x41, 0x97, 0x16, 0x93,
                             0x99, 0x37, 0x51, 0x05, 0x82, 0x09, 0x74, 0x94, 0x45, 0x92};

using Parser = VexlinErrorCode (*)(vexlin_takion_av_packet_t *, vexlin_key_state_t *, uint8_t *, size_t);
// Versions other than 7 and 9 fall through to the version 12 parser, so a mistyped version is not
// noticed here.
Parser parser_of(uint8_t version) {
  return version == 7 ? vexlin_takion_v7_av_packet_parse
                      : version == 9 ? vexlin_takion_v9_av_packet_parse : vexlin_takion_v12_av_packet_parse;
}

// Parses from an exactly sized heap copy, so a read past the end is a sanitizer report.
VexlinErrorCode parse(uint8_t version, const Bytes &d, vexlin_takion_av_packet_t *out, uint8_t **copy,
                      vexlin_key_state_t *state = nullptr) {
  // Used when the caller passes no state: a fresh one per call, so an earlier parse cannot
  // influence how this key position is widened.
  vexlin_key_state_t local;
  vexlin_key_state_init(&local);
  *copy = static_cast<uint8_t *>(malloc(d.empty() ? 1 : d.size()));
  // An empty vector may hand out a null pointer, which memcpy must not get even for zero bytes;
  // the one-byte allocation above likewise keeps the copy non-null.
  if (!d.empty()) memcpy(*copy, d.data(), d.size());
  // The parsed packet points into the copy, so the caller owns it and frees it after the last look
  // at the payload, and also when parsing fails.
  return parser_of(version)(out, state ? state : &local, *copy, d.size());
}

// The values have to fit the field widths of all three versions, because the tests expect them
// back unchanged. The video unit index 0x5a5 needs 11 bits, while the audio one, 0x12, fits a
// byte. Multi-byte values have unequal bytes, so a swapped byte order shows up.
vexlin_takion_av_packet_t sample(bool video, bool extended) {
  vexlin_takion_av_packet_t p{};
  p.is_video = video;
  p.header_extended = extended;
  p.packet_index = 0xa1b2;
  p.frame_index = 0x0c0d;
  p.unit_index = video ? 0x5a5 : 0x12;
  p.units_in_frame_total = video ? 0x3ff : 0x34;
  p.units_in_frame_fec = video ? 0x2aa : 0x0321;
  p.codec = 0x07;
  p.video_header_word = 0xbeef;
  p.adaptive_stream_index = 5;
  p.video_header_byte = 0x9c;
  return p;
}

}  // namespace

// Where the payload starts and how short a datagram may be, for every version, kind and
// extension; one byte less is refused with 12, and the fields come out as written.
TEST(TakionAvPacket, HeaderTablesOfVersions7_9_12) {
  struct Case {
    uint8_t version;
    bool video, extended;
    size_t payload_start, min_size;
  };
  // Each row holds version, video, extended, payload start and minimum size. The extension always
  // moves the payload by 3 bytes, such as 18 to 21. The minimum can exceed the header: version 9
  // video starts its payload at 21 but needs 25 bytes.
  const Case cases[] = {
      {7, false, false, 18, 18}, {7, false, true, 21, 21}, {7, true, false, 21, 21},  {7, true, true, 24, 24},
      {9, false, false, 19, 20}, {9, false, true, 22, 22}, {9, true, false, 21, 25},  {9, true, true, 24, 25},
      {12, false, false, 20, 21}, {12, false, true, 23, 23}, {12, true, false, 21, 25}, {12, true, true, 24, 25},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "version " << int(c.version) << (c.video ? " video" : " audio")
                                    << (c.extended ? " extended" : ""));
    const vexlin_takion_av_packet_t in = sample(c.video, c.extended);
    // Fills the datagram up to exactly the minimum: 25 - 21 = 4 bytes for plain version 9 video,
    // none for version 7.
    const Bytes payload(c.min_size - c.payload_start, 0x77);
    Bytes d = Console::av_packet(c.version, in, payload, 0x01020304, 2);
    // Also proves the console's writer produced a header of the length in the table, since the
    // payload size was derived from it.
    ASSERT_EQ(d.size(), c.min_size);

    vexlin_takion_av_packet_t out{};
    uint8_t *copy = nullptr;
    ASSERT_EQ(parse(c.version, d, &out, &copy), VEXLIN_ERR_SUCCESS);
    EXPECT_EQ(out.data, copy + c.payload_start);
    EXPECT_EQ(out.data_size, c.min_size - c.payload_start);
    EXPECT_EQ(out.packet_index, in.packet_index);
    EXPECT_EQ(out.frame_index, in.frame_index);
    EXPECT_EQ(out.is_video, c.video);
    EXPECT_EQ(out.header_extended, c.extended);
    EXPECT_EQ(out.unit_index, in.unit_index);
    EXPECT_EQ(out.units_in_frame_total, in.units_in_frame_total);
    EXPECT_EQ(out.units_in_frame_fec, in.units_in_frame_fec);
    EXPECT_EQ(out.codec, in.codec);
    EXPECT_EQ(out.key_pos, 0x01020304u);
    if (c.video) {
      EXPECT_EQ(out.video_header_word, in.video_header_word);
      EXPECT_EQ(out.adaptive_stream_index, in.adaptive_stream_index);
      // Version 7 does not deliver this byte, so the field is expected to be zero although the
      // sample sets 0x9c.
      EXPECT_EQ(out.video_header_byte, c.version == 7 ? 0 : in.video_header_byte);
    }
    EXPECT_EQ(out.is_haptics, !c.video && c.version == 12);  // marker 2
    free(copy);

    // For version 9 video this leaves 24 bytes, which still hold the whole 21-byte header, so the
    // refusal must come from the minimum size and not from the header's end.
    d.pop_back();
    EXPECT_EQ(parse(c.version, d, &out, &copy), VEXLIN_ERR_BUF_TOO_SMALL);
    free(copy);
  }
}

TEST(TakionAvPacket, RefusesEmptyAndOtherTypes) {
  vexlin_takion_av_packet_t out{};
  uint8_t *copy = nullptr;
  for (uint8_t version : {7, 9, 12}) {
    EXPECT_EQ(parse(version, {}, &out, &copy), VEXLIN_ERR_BUF_TOO_SMALL);
    free(copy);
    for (uint8_t type : {0, 1, 4, 5, 6, 15}) {
      // 40 bytes is above the largest minimum of 25, so only the type in the first byte can cause
      // the refusal.
      Bytes d(40, 0);
      d[0] = type;
      EXPECT_EQ(parse(version, d, &out, &copy), VEXLIN_ERR_INVALID_DATA) << int(version) << " " << int(type);
      free(copy);
    }
  }
}

// Versions 9 and 12 widen the key position through the key state and commit it; 7 does not.
TEST(TakionAvPacket, KeyPositionsWidenOnlyFrom9On) {
  const Bytes payload(8, 1);
  // One datagram serves all three parsers: 19 header bytes and 8 of payload make 27, more than the
  // audio minimum of each version.
  const Bytes d = Console::av_packet(9, sample(false, false), payload, 0x00000010, 0);
  for (uint8_t version : {7, 9, 12}) {
    vexlin_key_state_t state;
    vexlin_key_state_init(&state);
    // The low 32 bits of the committed position are 0xfffffff0, and the datagram carries 0x10.
    // Read as a wrap, that is 0x200000010, only 0x20 further on; keeping the old upper half would
    // give 0x100000010, almost 4 GiB back.
    vexlin_key_state_commit(&state, 0x1fffffff0ull);
    vexlin_takion_av_packet_t out{};
    uint8_t *copy = nullptr;
    ASSERT_EQ(parse(version, d, &out, &copy, &state), VEXLIN_ERR_SUCCESS);
    free(copy);
    if (version == 7) {
      EXPECT_EQ(out.key_pos, 0x10u);
      EXPECT_EQ(state.prev, 0x1fffffff0ull);
    } else {
      EXPECT_EQ(out.key_pos, 0x200000010ull);
      EXPECT_EQ(state.prev, 0x200000010ull);
    }
  }
}

TEST(TakionAvPacket, Version7HeaderWriterMatchesTheLayout) {
  for (bool video : {false, true}) {
    for (bool extended : {false, true}) {
      vexlin_takion_av_packet_t in = sample(video, extended);
      // Wider than 32 bits on purpose: the writer and the console's reference must shorten it in
      // the same way.
      in.key_pos = 0x1122334455ull;
      uint8_t buf[32];
      size_t header_size = 0;
      ASSERT_EQ(vexlin_takion_v7_av_packet_format_header(buf, sizeof buf, &header_size, &in), VEXLIN_ERR_SUCCESS);
      // With an empty payload the reference is the bare header, so the comparison covers its full
      // length.
      const Bytes expected = Console::av_packet(7, in, {}, in.key_pos);
      ASSERT_EQ(header_size, expected.size());
      EXPECT_EQ(Bytes(buf, buf + header_size), expected);

      // Starts at zero to show that the writer reports the size it needs even when it refuses the
      // buffer.
      size_t small_size = 0;
      EXPECT_EQ(vexlin_takion_v7_av_packet_format_header(buf, header_size - 1, &small_size, &in),
                VEXLIN_ERR_BUF_TOO_SMALL);
      EXPECT_EQ(small_size, header_size);
    }
  }
}

// Indexed by packet type, with -1 for types that lack the fields. Where they exist, the key
// position directly follows the 4-byte MAC, as in 5 and 9 for type 0.
TEST(TakionPacket, FieldOffsetsPerType) {
  const int key_pos[] = {9, -1, 14, 14, -1, 11, -1, -1};
  const int mac[] = {5, -1, 10, 10, -1, 7, -1, -1};
  for (uint8_t type = 0; type < 8; type++) {
    EXPECT_EQ(vexlin_takion_packet_type_key_pos_offset(type), key_pos[type]) << int(type);
    EXPECT_EQ(vexlin_takion_packet_type_mac_offset(type), mac[type]) << int(type);
  }
}

// The MAC of messages and congestion packets hides the key position; audio and video keep it.
TEST(TakionPacket, MacRuleMatchesAnIndependentSigner) {
  vexlin_gkcrypt_t crypt{};
  ASSERT_EQ(vexlin_gkcrypt_init(&crypt, nullptr, 0, VEXLIN_GKCRYPT_INDEX_LOCAL, kKey, kSecret), VEXLIN_ERR_SUCCESS);
  std::mt19937 rng(7);
  for (uint8_t type : {0, 2, 3, 5}) {
    // Type 5 gets its exact size: the key position at 11 plus its 4 bytes ends at 15.
    Bytes d(type == 5 ? 15 : 40);
    for (auto &b : d) b = static_cast<uint8_t>(rng());
    // Set after the random fill, which would otherwise overwrite the type.
    d[0] = type;
    Bytes expected = d;
    const uint64_t key_pos = 0x2345;
    ASSERT_TRUE(Console::sign(&crypt, expected, key_pos));
    Bytes ours = d;
    uint8_t mac[4], old_mac[4];
    ASSERT_EQ(vexlin_takion_packet_mac(&crypt, ours.data(), ours.size(), key_pos, mac, old_mac), VEXLIN_ERR_SUCCESS);
    EXPECT_EQ(ours, expected) << int(type);  // the key position field is back in place
    const int mac_off = vexlin_takion_packet_type_mac_offset(type);
    // The old MAC is whatever the field held before the call, here the random bytes of the
    // untouched datagram.
    EXPECT_EQ(0, memcmp(old_mac, &d[mac_off], 4));
    EXPECT_EQ(0, memcmp(mac, &expected[mac_off], 4));

    Bytes unsigned_copy = d;  // without a cipher the field is zero
    ASSERT_EQ(vexlin_takion_packet_mac(nullptr, unsigned_copy.data(), unsigned_copy.size(), key_pos, nullptr,
                                       nullptr),
              VEXLIN_ERR_SUCCESS);
    EXPECT_EQ(Bytes(&unsigned_copy[mac_off], &unsigned_copy[mac_off] + 4), Bytes(4, 0));
  }
  // Errors: empty, no fields for the type, too short for the fields.
  uint8_t b[16] = {};
  EXPECT_EQ(vexlin_takion_packet_mac(&crypt, b, 0, 0, nullptr, nullptr), VEXLIN_ERR_BUF_TOO_SMALL);
  b[0] = 6;
  EXPECT_EQ(vexlin_takion_packet_mac(&crypt, b, sizeof b, 0, nullptr, nullptr), VEXLIN_ERR_INVALID_DATA);
  b[0] = 0;
  // Type 0 has its key position at 9..12 and so needs 13 bytes; 12 is one short.
  EXPECT_EQ(vexlin_takion_packet_mac(&crypt, b, 12, 0, nullptr, nullptr), VEXLIN_ERR_BUF_TOO_SMALL);
  b[0] = 3;
  // Type 3 has its key position at 14..17 and so needs 18 bytes; 17 is one short.
  EXPECT_EQ(vexlin_takion_packet_mac(&crypt, b, 17, 0, nullptr, nullptr), VEXLIN_ERR_BUF_TOO_SMALL);
  vexlin_gkcrypt_fini(&crypt);
}

TEST(TakionPacket, CongestionLayoutIs15Bytes) {
  vexlin_takion_congestion_packet_t c{0x0102, 0x0304, 0x0506};
  uint8_t buf[VEXLIN_TAKION_CONGESTION_PACKET_SIZE];
  // The non-zero fill shows that the formatter itself writes the four zero MAC bytes at 7..10.
  memset(buf, 0xee, sizeof buf);
  // The position has five significant bytes; the field keeps the low four, so 0x1a is dropped.
  vexlin_takion_format_congestion(buf, &c, 0x1a2b3c4d5eull);
  const Bytes expected = {5, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0, 0, 0, 0, 0x2b, 0x3c, 0x4d, 0x5e};
  EXPECT_EQ(Bytes(buf, buf + sizeof buf), expected);
}

// A long bounded random run over every parser and the MAC rule: random datagrams, and valid
// ones cut short or with flipped bytes. Any read past the end is a sanitizer report.
TEST(TakionPacket, RandomDatagramsNeverReadPastTheirEnd) {
  vexlin_gkcrypt_t crypt{};
  ASSERT_EQ(vexlin_gkcrypt_init(&crypt, nullptr, 0, VEXLIN_GKCRYPT_INDEX_REMOTE, kKey, kSecret), VEXLIN_ERR_SUCCESS);
  std::mt19937 rng(20261231);
  // Shared by the whole run, so key positions are widened from whatever earlier accepted datagrams
  // have committed.
  vexlin_key_state_t state;
  vexlin_key_state_init(&state);
  for (int i = 0; i < 60000; i++) {
    Bytes d;
    if (i % 2) {
      // Only odd i get here, so i / 2 counts 0, 1, 2 and on, which cycles through versions 7, 9
      // and 12.
      const uint8_t version = (i / 2) % 3 == 0 ? 7 : (i / 2) % 3 == 1 ? 9 : 12;
      vexlin_takion_av_packet_t p = sample(rng() & 1, rng() & 1);
      d = Console::av_packet(version, p, Bytes(rng() % 8, 0x55), rng());
      // The new length is between 0 and the full size, so a datagram can end up empty or stay
      // whole.
      d.resize(rng() % (d.size() + 1));
      if (!d.empty()) d[rng() % d.size()] ^= static_cast<uint8_t>(rng());
    } else {
      d.resize(rng() % 48);
      for (auto &b : d) b = static_cast<uint8_t>(rng());
      // About half of the random datagrams get type 2 or 3, with bit 0x10 left to chance, so that
      // they pass the type check and reach the header fields.
      if (!d.empty() && (rng() & 1)) d[0] = static_cast<uint8_t>((rng() & 0x10) | (2 + (rng() & 1)));
    }
    for (uint8_t version : {7, 9, 12}) {
      vexlin_takion_av_packet_t out{};
      uint8_t *copy = nullptr;
      // A refusal is a fine outcome here; only an accepted datagram has its result checked. Its
      // payload must lie inside the copy and run exactly to the end of the datagram.
      if (parse(version, d, &out, &copy, &state) == VEXLIN_ERR_SUCCESS) {
        ASSERT_GE(out.data, copy);
        ASSERT_EQ(out.data + out.data_size, copy + d.size());
      }
      free(copy);
    }
    // The MAC call writes into its buffer, so it gets its own exactly sized copy. Its result is
    // ignored, because short datagrams and types without a MAC are expected to be refused.
    uint8_t *copy = static_cast<uint8_t *>(malloc(d.empty() ? 1 : d.size()));
    if (!d.empty()) memcpy(copy, d.data(), d.size());
    vexlin_takion_packet_mac(&crypt, copy, d.size(), rng(), nullptr, nullptr);
    free(copy);
  }
  vexlin_gkcrypt_fini(&crypt);
}
