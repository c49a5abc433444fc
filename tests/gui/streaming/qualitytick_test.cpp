// The quality tick on the test clock over a real core session's packet statistics: when it
// reports, what it leaves in the record, and the per-PC learning into the app store, read back
// by a fresh QSettings on the files.
#include <gtest/gtest.h>

#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QWindow>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "productdevicequalitycap.h"
#pragma push_macro("slots")
#undef slots
#include "session_internal.h"
#pragma pop_macro("slots")
#include "stream_fixture.h"
#include "streamsession.h"

using namespace streamtest;

namespace {

qint64 g_wall_ms = 1700000000000;
qint64 WallClock() { return g_wall_ms; }

class QualityTickTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EnsureApp();
    ASSERT_TRUE(dir_.isValid());
    if (tunnel_.handle() == 0) GTEST_SKIP() << "no in-process tunnel: " << tunnel_.reply();
    home_ = std::make_unique<streamtest::ConfigHome>(dir_.path());
    SetProductQualityClock(WallClock);
    platform::clock_set_manual(true);
    info_ = MakeInfo(dir_);
    info_.gateway = true;
    info_.adaptive_video = true;
  }
  void TearDown() override {
    session_.reset();
    platform::clock_set_manual(false);
    SetProductQualityClock(nullptr);
    home_.reset();
  }
  void Make() {
    session_ = std::make_unique<StreamSession>(info_);
    session_->SetGatewayReportSink([this](const QByteArray &r) { sent_.push_back(r); });
    session_->GetQualityTimer()->stop();  // the test ticks by hand
    vexlin_event_t e{};
    e.type = VEXLIN_EVENT_CONNECTED;
    vexlin_session_send_event(session_->GetCoreSession(), &e);
  }
  // One second of stream: `r` frames received, `d` decoded at `height`, `p` presented, then a tick.
  void Second(int r, int d, int p, int height, uint64_t ms = 1000) {
    uint8_t au[6] = {0, 0, 0, 1, 0x09, 0xf0};
    for (int i = 0; i < r; ++i) session_->VideoSample(au, sizeof au, 0, false);
    for (int i = 0; i < d; ++i) session_->RecordLocalDecoded(height);
    for (int i = 0; i < p; ++i) session_->RecordPresentedFrame();
    platform::clock_advance_us(ms * 1000);
    session_->QualityTick();
  }
  std::vector<QByteArray> Tags() {
    std::vector<QByteArray> tags;
    for (const QByteArray &r : sent_) tags.push_back(r.mid(12, 4));
    return tags;
  }

  Tunnel tunnel_;
  QTemporaryDir dir_;
  std::unique_ptr<streamtest::ConfigHome> home_;
  StreamSessionConnectInfo info_;
  std::unique_ptr<StreamSession> session_;
  std::vector<QByteArray> sent_;
};

TEST_F(QualityTickTest, WhenItReportsAndWhatItLeavesInTheRecord) {
  Make();
  vexlin_packet_stats_t *ps = vexlin_session_packet_stats(session_->GetCoreSession());
  Second(30, 30, 30, 720);  // the first tick after connected only records the time
  EXPECT_TRUE(sent_.empty());
  vexlin_mutex_lock(&ps->mutex);
  ps->report_frames_submitted = 11;
  ps->decode_worker_active = 1;
  ps->queue_depth = 3;
  ps->submit_gap_max_us = 99;
  ps->cc_updated = true;
  ps->max_loss_e4 = 120;
  ps->reported_total = 1000;
  ps->reported_lost = 15;
  vexlin_mutex_unlock(&ps->mutex);
  Second(30, 30, 30, 720);
  EXPECT_EQ(Tags(), (std::vector<QByteArray>{"QP02", "QD01", "QOS1"}));  // no earlier snapshot: no QV01
  EXPECT_EQ(sent_[0].mid(16, 4), QByteArray::fromHex("00000001"));
  EXPECT_EQ(sent_[1].mid(16, 4), QByteArray::fromHex("00000001"));
  // Adaptive state 0: the congestion figures go out; 15 / 1000 x 10000 = 150.
  EXPECT_EQ(sent_[1].mid(20), QByteArray::fromHex("00" "0078" "0096"));
  vexlin_mutex_lock(&ps->mutex);
  EXPECT_TRUE(ps->adaptive);
  EXPECT_EQ(ps->rtt_ms, -1.0);
  EXPECT_EQ(ps->adaptive_update_ms, vexlin_time_now_monotonic_us() / 1000);
  EXPECT_EQ(ps->report_frames_submitted, 0u);
  EXPECT_EQ(ps->decode_worker_active, 1u);
  EXPECT_EQ(ps->queue_depth, 3u);
  EXPECT_EQ(ps->submit_gap_max_us, 0u);
  EXPECT_FALSE(ps->cc_updated);
  EXPECT_EQ(ps->reported_total, 0u);
  vexlin_mutex_unlock(&ps->mutex);

  sent_.clear();
  Second(30, 30, 30, 720, 200);  // the snapshot only 200 ms after the previous one: no QV01
  EXPECT_EQ(Tags(), (std::vector<QByteArray>{"QP02", "QD01", "QOS1"}));
  EXPECT_EQ(sent_[1].mid(21), QByteArray::fromHex("ffffffff"));  // no congestion report came
  sent_.clear();
  Second(30, 30, 30, 720);
  EXPECT_EQ(Tags(), (std::vector<QByteArray>{"QP02", "QD01", "QV01", "QOS1"}));
  EXPECT_EQ(sent_[2].mid(20, 4), QByteArray::fromHex("000003e8"));
  EXPECT_EQ(sent_[0].mid(16, 4), QByteArray::fromHex("00000003"));
  // A gap of 3.5 s sends nothing; the next second reports again.
  sent_.clear();
  Second(30, 30, 30, 720, 3500);
  EXPECT_TRUE(sent_.empty());
  Second(30, 30, 30, 720);
  EXPECT_EQ(sent_.size(), 3u);
  // Manual quality: state 1 and no congestion maximum.
  session_.reset();
  sent_.clear();
  info_.quality_mode = 2;
  Make();
  Second(0, 0, 0, 0);
  Second(0, 0, 0, 0);
  ASSERT_EQ(sent_.size(), 3u);
  EXPECT_EQ(sent_[1].mid(20, 3), QByteArray::fromHex("01ffff"));
  EXPECT_EQ(sent_[0].mid(29, 1), QByteArray::fromHex("02"));
  // The loss ratio in 1/10000 is rounded to the nearest: 2/3 gives 6667, 1/3 gives 3333.
  const struct {
    uint64_t total, lost;
    const char *hex;
  } ratios[] = {{3, 2, "1a0b"}, {3, 1, "0d05"}};
  vexlin_packet_stats_t *stats = vexlin_session_packet_stats(session_->GetCoreSession());
  for (const auto &r : ratios) {
    vexlin_mutex_lock(&stats->mutex);
    stats->reported_total = r.total;
    stats->reported_lost = r.lost;
    vexlin_mutex_unlock(&stats->mutex);
    sent_.clear();
    Second(0, 0, 0, 0);
    ASSERT_GE(sent_.size(), 2u);
    EXPECT_EQ(sent_[1].mid(23, 2).toHex(), QByteArray(r.hex)) << r.lost << "/" << r.total;
  }
}

TEST_F(QualityTickTest, TheStatisticsMeanOverTheLastElevenSamples) {
  Make();
  session_->GetQualityTimer()->stop();
  vexlin_packet_stats_t *ps = vexlin_session_packet_stats(session_->GetCoreSession());
  QSignalSpy changed(session_.get(), &StreamSession::AveragePacketLossChanged);
  auto sample = [&](double loss) {
    vexlin_mutex_lock(&ps->mutex);
    ps->loss = loss;
    vexlin_mutex_unlock(&ps->mutex);
    session_->StatisticsTick();
  };
  sample(0.5);  // pushed out by the eleven that follow
  for (int i = 0; i < 10; ++i) sample(0.01);
  sample(0.12);
  EXPECT_NEAR(session_->GetAveragePacketLoss(), (10 * 0.01 + 0.12) / 11, 1e-12);
  const int before = changed.count();
  sample(0.01);  // drops the first 0.01: the same mean, no signal
  EXPECT_NEAR(session_->GetAveragePacketLoss(), (10 * 0.01 + 0.12) / 11, 1e-12);
  EXPECT_EQ(changed.count(), before);
  EXPECT_EQ(session_->GetFramesLost(), 0);  // no video receiver before the stream
}

// The stream thread's part: it takes the connection's state lock and holds it for up to ten
// seconds, until release().
class StreamThreadHoldsTheLock {
 public:
  explicit StreamThreadHoldsTheLock(vexlin_stream_connection_t *sc) : thread_([this, sc] {
    vexlin_mutex_lock(&sc->state_mutex);
    held_ = true;
    for (int i = 0; i < 1000 && !release_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    vexlin_mutex_unlock(&sc->state_mutex);
    unlocked_ = true;
  }) {
    for (int i = 0; i < 10000 && !held_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~StreamThreadHoldsTheLock() { release(); }
  bool unlocked() const { return unlocked_; }
  void release() {
    release_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> held_{false}, release_{false}, unlocked_{false};
  std::thread thread_;
};

// The stream thread handles the stream information under the connection's state lock and waits
// there for the GUI thread to open the audio device: the tick on the GUI thread goes on without
// the lock instead of waiting for it.
TEST_F(QualityTickTest, TheStatisticsTickDoesNotWaitForTheStreamThreadsLock) {
  Make();
  vexlin_stream_connection_t *sc = &session_->GetCoreSession()->stream_connection;
  StreamThreadHoldsTheLock stream(sc);
  session_->StatisticsTick();  // waiting here would hold the test for the ten seconds above
  EXPECT_FALSE(stream.unlocked()) << "the tick waited for the stream thread's lock";
  stream.release();
  session_->StatisticsTick();
}

// A user's key-frame request on the GUI thread in the same instant: it neither waits for the
// stream thread's lock nor gets lost (the transport thread marks the receiver with it).
TEST_F(QualityTickTest, AKeyFrameRequestDoesNotWaitForTheStreamThreadsLock) {
  Make();
  vexlin_stream_connection_t *sc = &session_->GetCoreSession()->stream_connection;
  StreamThreadHoldsTheLock stream(sc);
  session_->RequestIDR();  // whatever the send gives, the mark must not wait
  vexlin_session_set_waiting_for_idr(session_->GetCoreSession());
  EXPECT_FALSE(stream.unlocked()) << "the key-frame request waited for the stream thread's lock";
  EXPECT_TRUE(std::atomic_ref<bool>(sc->idr_wait_pending).load()) << "the request was dropped";
  stream.release();
}

class QualityLearning : public QualityTickTest {
 protected:
  void SetUp() override {
    QualityTickTest::SetUp();
    if (IsSkipped()) return;
    info_.fingerprint = QStringLiteral("pc-fp");
    window_ = std::make_unique<QWindow>();
    window_->show();
    window_->requestActivate();
    PumpUntil([] { return QGuiApplication::applicationState() == Qt::ApplicationActive; }, 1000);
    if (QGuiApplication::applicationState() != Qt::ApplicationActive) GTEST_SKIP() << "no active window here";
  }
  ProductDeviceQualityCap Stored() {
    QSettings fresh;  // a new object on the files
    return loadProductDeviceQualityCap(fresh, info_.fingerprint, 0);
  }
  std::unique_ptr<QWindow> window_;
};

TEST_F(QualityLearning, BadTicksAtTenEightyLowerTheCapOnce) {
  Make();
  QSignalSpy changed(session_.get(), &StreamSession::ProductQualityChanged);
  Second(30, 30, 30, 1080);
  Second(30, 30, 30, 1080);  // the tier starts
  for (int i = 0; i < 9; ++i) Second(30, 30, 30, 1080);  // the 10 s warm-up
  for (int i = 0; i < 7; ++i) Second(30, 20, 20, 1080);  // 7 s bad: not yet
  EXPECT_EQ(changed.count(), 0);
  Second(45, 30, 30, 1080, 1500);  // 8.5 s (R stays 30)
  EXPECT_EQ(changed.count(), 1);
  ProductDeviceQualityCap cap = Stored();
  EXPECT_EQ(cap.height, 720);
  EXPECT_EQ(cap.fps, 30);
  EXPECT_EQ(cap.updated_ms, g_wall_ms);
  for (int i = 0; i < 12; ++i) Second(30, 20, 20, 1080);
  EXPECT_EQ(changed.count(), 1);
}

TEST_F(QualityLearning, RatesThatDoNotCount) {
  const struct {
    int r;
    int lost_permille;
  } cases[] = {{40, 0}, {24, 0}, {66, 0}};
  for (const auto &c : cases) {
    session_.reset();
    Make();
    QSignalSpy changed(session_.get(), &StreamSession::ProductQualityChanged);
    for (int i = 0; i < 25; ++i) Second(c.r, c.r / 2, c.r / 2, 1080);
    EXPECT_EQ(changed.count(), 0) << c.r;
  }
  for (int r : {30, 60}) {
    session_.reset();
    QSettings().remove(QStringLiteral("product"));
    Make();
    QSignalSpy changed(session_.get(), &StreamSession::ProductQualityChanged);
    for (int i = 0; i < 25; ++i) Second(r, r / 2, r / 2, 1080);
    EXPECT_EQ(changed.count(), 1) << r;
  }
}

TEST_F(QualityLearning, AMinuteOfGoodTicksRaisesTheCap) {
  {
    QSettings store;
    saveProductDeviceQualityCap(store, {540, 30, info_.fingerprint, 5, 0});
  }
  Make();
  QSignalSpy changed(session_.get(), &StreamSession::ProductQualityChanged);
  Second(30, 30, 30, 720);
  Second(30, 30, 30, 720);
  for (int i = 0; i < 9; ++i) Second(30, 30, 30, 720);  // the 10 s warm-up
  for (int i = 0; i < 59; ++i) Second(30, 30, 30, 720);
  EXPECT_EQ(changed.count(), 0);
  Second(45, 45, 45, 720, 1500);  // 60.5 s (R stays 30)
  EXPECT_EQ(changed.count(), 1);
  ProductDeviceQualityCap cap = Stored();
  EXPECT_EQ(cap.height, 720);
  EXPECT_EQ(cap.fps, 30);
  QSettings fresh;
  const QString p = productCapPrefix(info_.fingerprint);
  EXPECT_EQ(fresh.value(p + QStringLiteral("last_stable_v2")).toInt(), 1);
  EXPECT_EQ(fresh.value(p + QStringLiteral("confirmed_ms")).toLongLong(), g_wall_ms);
}

}  // namespace
