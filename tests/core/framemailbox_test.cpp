// The latest-frame mailbox between the frame handler and its presentation task: replacement
// counts and the carried recovered mark, and a producer and a consumer on real threads (the
// ThreadSanitizer pass runs this suite).
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "vexlin/framemailbox.h"

namespace {

vexlin_ffmpeg_frame_t picture(double pts, bool recovered = false) {
  AVFrame *f = av_frame_alloc();
  f->format = AV_PIX_FMT_GRAY8;
  f->width = 16;
  f->height = 16;
  EXPECT_EQ(av_frame_get_buffer(f, 0), 0);
  return {f, pts, 1.0 / 60, recovered};
}

TEST(FrameMailbox, ReplacementsAreCountedAndCarryTheRecoveredMark) {
  const struct {
    const char *what;
    std::vector<std::pair<int32_t, bool>> puts;  // lost, recovered
    int32_t dropped;
    bool recovered;
  } rows[] = {
      {"one frame", {{0, false}}, 0, false},
      {"one frame after losses", {{4, false}}, 4, false},
      {"two frames", {{2, false}, {3, false}}, 1 + 2 + 3, false},
      {"a recovered frame replaced", {{0, true}, {0, false}}, 1, true},
      {"replaced by a recovered one", {{0, false}, {0, true}}, 1, true},
      {"three frames", {{0, false}, {0, false}, {1, false}}, 2 + 1, false},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    vexlin_frame_mailbox_t box;
    ASSERT_EQ(vexlin_frame_mailbox_init(&box), VEXLIN_ERR_SUCCESS);
    double pts = 1;
    for (size_t i = 0; i < r.puts.size(); i++)
      EXPECT_EQ(vexlin_frame_mailbox_put(&box, picture(pts++, r.puts[i].second), r.puts[i].first), i == 0);
    int32_t dropped = -1;
    vexlin_ffmpeg_frame_t f = vexlin_frame_mailbox_take(&box, &dropped);
    ASSERT_NE(f.frame, nullptr);
    EXPECT_EQ(f.pts, pts - 1);  // the newest
    EXPECT_EQ(dropped, r.dropped);
    EXPECT_EQ(f.recovered, r.recovered);
    av_frame_free(&f.frame);
    // Emptied: nothing more, no drops; the next put queues a consumer again.
    f = vexlin_frame_mailbox_take(&box, &dropped);
    EXPECT_EQ(f.frame, nullptr);
    EXPECT_EQ(dropped, 0);
    EXPECT_TRUE(vexlin_frame_mailbox_put(&box, picture(pts), 0));
    vexlin_frame_mailbox_fini(&box);  // frees the frame left
  }
}

// The frame handler's thread puts, a consumer thread stands for the one queued presentation task:
// never two consumers waiting, every frame either taken or counted, the taken ones in order.
TEST(FrameMailbox, ProducerAndConsumerOnTheirOwnThreads) {
  constexpr int kFrames = 3000;
  vexlin_frame_mailbox_t box;
  ASSERT_EQ(vexlin_frame_mailbox_init(&box), VEXLIN_ERR_SUCCESS);
  std::mutex m;
  std::condition_variable cv;
  int queued = 0;  // consumer runs asked for and not started
  int most_queued = 0;
  bool done = false;
  int taken = 0;
  int64_t dropped_total = 0;
  double last_pts = -1;
  bool in_order = true;

  std::thread consumer([&] {
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return queued > 0 || done; });
        if (queued == 0) return;
        queued--;  // the task runs: it is no longer waiting
      }
      int32_t dropped = 0;
      vexlin_ffmpeg_frame_t f = vexlin_frame_mailbox_take(&box, &dropped);
      dropped_total += dropped;
      if (f.frame) {
        taken++;
        in_order = in_order && f.pts > last_pts;
        last_pts = f.pts;
        av_frame_free(&f.frame);
      }
    }
  });
  int64_t lost_total = 0;
  std::thread producer([&] {
    for (int i = 0; i < kFrames; i++) {
      const int32_t lost = i % 3;
      lost_total += lost;
      if (vexlin_frame_mailbox_put(&box, picture(i), lost)) {
        std::lock_guard<std::mutex> lock(m);
        queued++;
        most_queued = std::max(most_queued, queued);
        cv.notify_one();
      }
    }
  });
  producer.join();
  {
    std::lock_guard<std::mutex> lock(m);
    done = true;
    cv.notify_one();
  }
  consumer.join();
  // What the last consumer left behind, as a later one would take it.
  int32_t dropped = 0;
  vexlin_ffmpeg_frame_t rest = vexlin_frame_mailbox_take(&box, &dropped);
  dropped_total += dropped;
  if (rest.frame) {
    taken++;
    av_frame_free(&rest.frame);
  }
  EXPECT_EQ(most_queued, 1);
  EXPECT_TRUE(in_order);
  EXPECT_GT(taken, 0);
  EXPECT_EQ(taken + dropped_total, kFrames + lost_total);
  vexlin_frame_mailbox_fini(&box);
}

}  // namespace
