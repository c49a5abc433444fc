// The stream quality snapshot: INFO replaces its part, CONNECTIONQUALITY only what it carried.
#include <gtest/gtest.h>

#include "vexlin/streamquality.h"

TEST(StreamQuality, SnapshotKeepsTheLastValueOfEachField) {
  vexlin_stream_quality_snapshot_t snapshot{};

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

  vexlin_stream_quality_snapshot_t cq{};
  cq.connection_quality_present = true;
  cq.has_rtt = true;
  cq.rtt = 12.5;
  cq.has_loss = true;
  cq.loss = 3;
  vexlin_stream_quality_snapshot_update(&snapshot, VEXLIN_STREAM_QUALITY_KIND_CONNECTION_QUALITY, &cq);

  // A later message with other fields keeps rtt and loss, and replaces the bitrate.
  vexlin_stream_quality_snapshot_t cq2{};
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
  EXPECT_FALSE(snapshot.has_cq_target_bitrate);
  EXPECT_EQ(snapshot.fps, 60u) << "connection quality leaves the INFO part alone";

  // Kinds without their payload, and other kinds, change nothing.
  const vexlin_stream_quality_snapshot_t before = snapshot;
  vexlin_stream_quality_snapshot_t empty{};
  empty.fps = 1;
  empty.has_rtt = true;
  vexlin_stream_quality_snapshot_update(&snapshot, VEXLIN_STREAM_QUALITY_KIND_INFO, &empty);
  vexlin_stream_quality_snapshot_update(&snapshot, VEXLIN_STREAM_QUALITY_KIND_CONNECTION_QUALITY, &empty);
  info.fps = 5;
  vexlin_stream_quality_snapshot_update(&snapshot, VEXLIN_STREAM_QUALITY_KIND_NONE, &info);
  EXPECT_EQ(snapshot.fps, before.fps);
  EXPECT_DOUBLE_EQ(snapshot.rtt, before.rtt);
}
