// The stream quality snapshot: INFO replaces its part, CONNECTIONQUALITY only what it carried.
#include <gtest/gtest.h>

#include "vexlin/streamquality.h"

// One snapshot runs through the whole test, so each update starts from the values the earlier ones
// left. The messages are filled in by hand here; no bytes are parsed.
TEST(StreamQuality, SnapshotKeepsTheLastValueOfEachField) {
  vexlin_stream_quality_snapshot_t snapshot{};

  // The values all differ, so a copy that crossed two fields would show in the fps and
  // monitor_interval checks.
  vexlin_stream_quality_snapshot_t info{};
  info.info_present = true;
  info.effective_bw = 1;
  info.bitrate = 2;
  info.min_bitrate = 3;
  info.target_bitrate = 4;
  info.fps = 60;
  info.min_fps = 30;
  info.monitor_interval = 7;
  vexlin_stream_quality_snapshot_update(&snapshot, VEXLIN_STREAM_QUALITY_KIND_INFO, &info);
  EXPECT_TRUE(snapshot.info_present);
  EXPECT_EQ(snapshot.fps, 60u);
  EXPECT_EQ(snapshot.monitor_interval, 7u);
  EXPECT_FALSE(snapshot.connection_quality_present);

  // The INFO part of this message is all zero. An update that copied the whole struct would wipe
  // the 60 fps stored above.
  vexlin_stream_quality_snapshot_t cq{};
  cq.connection_quality_present = true;
  cq.has_rtt = true;
  cq.rtt = 12.5;
  cq.has_loss = true;
  cq.loss = 3;
  vexlin_stream_quality_snapshot_update(&snapshot, VEXLIN_STREAM_QUALITY_KIND_CONNECTION_QUALITY, &cq);

  // A later message with other fields keeps rtt and loss, and replaces the bitrate.
  vexlin_stream_quality_snapshot_t cq2{};
  // This message has no rtt or loss, so both arrive as 0 with their has_ flags false. The flags
  // decide what is copied: after both updates rtt is still 12.5 and loss still 3, next to the new
  // upstream values.
  cq2.connection_quality_present = true;
  cq2.has_upstream_bitrate = true;
  cq2.upstream_bitrate = 900;
  cq2.has_upstream_loss = true;
  cq2.upstream_loss = 0.25f;
  vexlin_stream_quality_snapshot_update(&snapshot, VEXLIN_STREAM_QUALITY_KIND_CONNECTION_QUALITY, &cq2);
  EXPECT_TRUE(snapshot.connection_quality_present);
  EXPECT_TRUE(snapshot.has_rtt);
  EXPECT_DOUBLE_EQ(snapshot.rtt, 12.5);
  EXPECT_TRUE(snapshot.has_loss);
  EXPECT_EQ(snapshot.loss, 3u);
  EXPECT_TRUE(snapshot.has_upstream_bitrate);
  EXPECT_EQ(snapshot.upstream_bitrate, 900u);
  EXPECT_FLOAT_EQ(snapshot.upstream_loss, 0.25f);
  // Neither message set this flag. It has to stay false, because a value of 0 alone cannot tell
  // "never reported" from "reported as zero".
  EXPECT_FALSE(snapshot.has_cq_target_bitrate);
  EXPECT_EQ(snapshot.fps, 60u) << "connection quality leaves the INFO part alone";

  // Kinds without their payload, and other kinds, change nothing.
  const vexlin_stream_quality_snapshot_t before = snapshot;
  // Neither presence flag is set here, yet fps is 1 and has_rtt is true with an rtt of 0. An
  // update that went by the kind alone would turn 60 into 1 and 12.5 into 0.
  vexlin_stream_quality_snapshot_t empty{};
  empty.fps = 1;
  empty.has_rtt = true;
  vexlin_stream_quality_snapshot_update(&snapshot, VEXLIN_STREAM_QUALITY_KIND_INFO, &empty);
  vexlin_stream_quality_snapshot_update(&snapshot, VEXLIN_STREAM_QUALITY_KIND_CONNECTION_QUALITY, &empty);
  // This struct still has info_present set, so the kind NONE is the one thing that keeps the 5 out
  // of the snapshot.
  info.fps = 5;
  vexlin_stream_quality_snapshot_update(&snapshot, VEXLIN_STREAM_QUALITY_KIND_NONE, &info);
  EXPECT_EQ(snapshot.fps, before.fps);
  EXPECT_DOUBLE_EQ(snapshot.rtt, before.rtt);
}

// ---- Parsing the console's messages ----

#include <vector>

#include "protobuf.h"

namespace {

// Nanopb writes an optional field only if its has_ flag is set, so callers must set the flag as
// well as the value. The stream fails once a message outgrows the 256 bytes.
std::vector<uint8_t> encode_message(const tkproto_TakionMessage &msg) {
  std::vector<uint8_t> buf(256);
  pb_ostream_t stream = pb_ostream_from_buffer(buf.data(), buf.size());
  EXPECT_TRUE(pb_encode(&stream, tkproto_TakionMessage_fields, &msg));
  // Trimmed to what was written, since the parser takes the size as the end of the message and the
  // unused zero bytes would count as part of it.
  buf.resize(stream.bytes_written);
  return buf;
}

}  // namespace

TEST(StreamQuality, ParsesInfoAndConnectionQuality) {
  tkproto_TakionMessage info = tkproto_TakionMessage_init_zero;
  info.type = VEXLIN_TAKION_MSG_INFO;
  info.has_info_payload = true;
  info.info_payload.effective_bw = 11;
  info.info_payload.bitrate = 12;
  info.info_payload.min_bitrate = 13;
  info.info_payload.target_bitrate = 14;
  // Nothing in the parsed struct is checked against this field. Its 99 matches no expected value,
  // so it would show if it landed in a neighbouring one.
  info.info_payload.field_5 = 99;
  info.info_payload.fps = 60;
  info.info_payload.monitor_interval = 8;
  info.info_payload.min_fps = 30;
  std::vector<uint8_t> bytes = encode_message(info);
  // Both outputs start uninitialised. The false connection_quality_present further down therefore
  // depends on the parser writing the whole struct, not just the fields it found.
  VexlinStreamQualityKind kind;
  vexlin_stream_quality_snapshot_t parsed;
  ASSERT_EQ(vexlin_stream_quality_parse_message(bytes.data(), bytes.size(), &kind, &parsed), VEXLIN_ERR_SUCCESS);
  EXPECT_EQ(kind, VEXLIN_STREAM_QUALITY_KIND_INFO);
  EXPECT_TRUE(parsed.info_present);
  EXPECT_EQ(parsed.effective_bw, 11u);
  EXPECT_EQ(parsed.bitrate, 12u);
  EXPECT_EQ(parsed.min_bitrate, 13u);
  EXPECT_EQ(parsed.target_bitrate, 14u);
  EXPECT_EQ(parsed.fps, 60u);
  EXPECT_EQ(parsed.monitor_interval, 8u);
  EXPECT_EQ(parsed.min_fps, 30u);
  EXPECT_FALSE(parsed.connection_quality_present);

  tkproto_TakionMessage cq = tkproto_TakionMessage_init_zero;
  cq.type = VEXLIN_TAKION_MSG_CONNECTIONQUALITY;
  cq.has_connection_quality_payload = true;
  cq.connection_quality_payload.has_target_bitrate = true;
  cq.connection_quality_payload.target_bitrate = 15000;
  cq.connection_quality_payload.has_field_4 = true;
  cq.connection_quality_payload.field_4 = true;
  cq.connection_quality_payload.has_rtt = true;
  cq.connection_quality_payload.rtt = 21.5;
  cq.connection_quality_payload.has_loss = true;
  // Needs more than 32 bits: cut down to 32, the value would become 0.
  cq.connection_quality_payload.loss = 1ull << 40;
  bytes = encode_message(cq);
  ASSERT_EQ(vexlin_stream_quality_parse_message(bytes.data(), bytes.size(), &kind, &parsed), VEXLIN_ERR_SUCCESS);
  EXPECT_EQ(kind, VEXLIN_STREAM_QUALITY_KIND_CONNECTION_QUALITY);
  EXPECT_FALSE(parsed.info_present) << "the values are cleared before each message";
  EXPECT_TRUE(parsed.connection_quality_present);
  EXPECT_TRUE(parsed.has_cq_target_bitrate);
  EXPECT_EQ(parsed.cq_target_bitrate, 15000u);
  EXPECT_FALSE(parsed.has_upstream_bitrate);
  EXPECT_FALSE(parsed.has_upstream_loss);
  EXPECT_TRUE(parsed.has_rtt);
  EXPECT_DOUBLE_EQ(parsed.rtt, 21.5);
  EXPECT_TRUE(parsed.has_loss);
  EXPECT_EQ(parsed.loss, 1ull << 40);

  // Folded into a snapshot, only the carried values change.
  vexlin_stream_quality_snapshot_t snapshot{};
  // The parser's kind and values go straight into the update, which is how the two calls fit
  // together. The kind must come from the same parse as the values.
  vexlin_stream_quality_snapshot_update(&snapshot, kind, &parsed);
  EXPECT_TRUE(snapshot.has_rtt);
  EXPECT_FALSE(snapshot.has_upstream_bitrate);
}

// The outputs start with a wrong kind and a stray fps of 5, so the checks show what the parser
// itself writes.
TEST(StreamQuality, ParseGivesNoKindOrFailsForOtherMessages) {
  VexlinStreamQualityKind kind = VEXLIN_STREAM_QUALITY_KIND_INFO;
  vexlin_stream_quality_snapshot_t parsed{};
  parsed.fps = 5;

  // Types without their payload, and other types.
  tkproto_TakionMessage msg = tkproto_TakionMessage_init_zero;
  msg.type = VEXLIN_TAKION_MSG_INFO;
  std::vector<uint8_t> bytes = encode_message(msg);
  ASSERT_EQ(vexlin_stream_quality_parse_message(bytes.data(), bytes.size(), &kind, &parsed), VEXLIN_ERR_SUCCESS);
  // The type alone decides the kind. The missing payload shows only in info_present, which is why
  // the update has to look at that flag too.
  EXPECT_EQ(kind, VEXLIN_STREAM_QUALITY_KIND_INFO);
  EXPECT_FALSE(parsed.info_present);
  EXPECT_EQ(parsed.fps, 0u);
  msg.type = VEXLIN_TAKION_MSG_HEARTBEAT;
  bytes = encode_message(msg);
  ASSERT_EQ(vexlin_stream_quality_parse_message(bytes.data(), bytes.size(), &kind, &parsed), VEXLIN_ERR_SUCCESS);
  EXPECT_EQ(kind, VEXLIN_STREAM_QUALITY_KIND_NONE);

  // An INFO payload that lacks a required value (only field 1 present), bytes that are no
  // message, and missing arguments.
  const std::vector<uint8_t> short_info = {0x08, 0x02, 0x22, 0x02, 0x08, 0x01};
  EXPECT_EQ(vexlin_stream_quality_parse_message(short_info.data(), short_info.size(), &kind, &parsed),
            VEXLIN_ERR_INVALID_DATA);
  // The update ignores NONE, so passing on the result of a failed parse changes no snapshot.
  EXPECT_EQ(kind, VEXLIN_STREAM_QUALITY_KIND_NONE);
  const std::vector<uint8_t> garbage = {0xff, 0xff, 0xff};
  EXPECT_EQ(vexlin_stream_quality_parse_message(garbage.data(), garbage.size(), &kind, &parsed),
            VEXLIN_ERR_INVALID_DATA);
  EXPECT_EQ(vexlin_stream_quality_parse_message(nullptr, 0, &kind, &parsed), VEXLIN_ERR_INVALID_DATA);
  // These bytes still hold the heartbeat message that parsed without error above, so the null
  // output pointer is the only reason left for the error.
  EXPECT_EQ(vexlin_stream_quality_parse_message(bytes.data(), bytes.size(), nullptr, &parsed),
            VEXLIN_ERR_INVALID_DATA);
  EXPECT_EQ(vexlin_stream_quality_parse_message(bytes.data(), bytes.size(), &kind, nullptr),
            VEXLIN_ERR_INVALID_DATA);
}
