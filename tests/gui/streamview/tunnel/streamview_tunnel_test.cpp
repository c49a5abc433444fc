// The stream view with a real stream: the program's main window with its shell under Xvfb and
// the backend it creates, a stream through the real tunnel in the namespace harness against the
// console simulator and its stream peer (an H.264 stream encoded at test time). The view comes
// with the announcement, stays black until the first frame and then lets the video through.
// Needs root and namespaces: skipped outside CI when they are missing, failed in CI.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QQuickItem>
#include <QTemporaryDir>

#include <memory>

#include "e2e/console_behind_gateway.h"
#include "qmlbackend.h"
#include "qmlmainwindow.h"
#include "settings.h"
#include "stream_fixture.h"
#include "streamsession.h"

namespace {

QQuickItem *findNamed(QQuickItem *item, const QString &name) {
  if (!item) return nullptr;
  if (item->objectName() == name) return item;
  for (QQuickItem *child : item->childItems())
    if (QQuickItem *found = findNamed(child, name)) return found;
  return nullptr;
}

class StreamViewThroughTunnel : public vantro_harness::NetnsTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    ASSERT_EQ(vexlin_lib_init(), VEXLIN_ERR_SUCCESS);
  }
  void TearDown() override {
    window_.reset();  // the backend and its stream go with it
    streamtest::Pump(50);
    console_.Stop();
    NetnsTest::TearDown();
  }

  QTemporaryDir dir_;
  gatewayconsole::Console console_;
  std::unique_ptr<QmlMainWindow> window_;
};

TEST_F(StreamViewThroughTunnel, AppearsAtTheAnnouncementBlackUntilTheFirstFrameThenTransparent) {
  const vt::Stream &s = gatewayconsole::Console::Encoded();
  VANTRO_NETNS_UP_WITHOUT_ECHO();
  ASSERT_NO_FATAL_FAILURE(console_.BringUp(gateway(), s));
  if (IsSkipped()) return;

  streamtest::ConfigHome home(dir_.path());
  qputenv("XDG_CACHE_HOME", dir_.filePath("cache").toLocal8Bit());
  Settings settings;
  // The console list's first-start question was answered before: the stream is all there is.
  settings.GetProfileStore()->setValue("settings/remote_stream_ask", false);
  window_ = std::make_unique<QmlMainWindow>(&settings, false);
  window_->show();
  QmlBackend *backend = window_->getBackend();
  ASSERT_NE(backend, nullptr);
  ASSERT_NE(window_->qmlRoot(), nullptr);

  StreamSessionConnectInfo info = streamtest::MakeInfo(dir_);
  info.host = QString::fromStdString(console_.address());
  info.video_profile = {static_cast<uint32_t>(s.width), static_cast<uint32_t>(s.height), 30, 10000, VEXLIN_CODEC_H264};
  info.log_level_mask = VEXLIN_LOG_ERROR | VEXLIN_LOG_WARNING | VEXLIN_LOG_INFO;
  backend->createSession(info);
  StreamSession *stream = backend->qmlSession();
  ASSERT_NE(stream, nullptr);

  // Announced: the view is on the stack, black, before the console has sent a frame.
  QQuickItem *view = nullptr;
  ASSERT_TRUE(streamtest::PumpUntil([&] { return (view = findNamed(window_->qmlRoot(), "streamView")) != nullptr; }));
  QQuickItem *layer = findNamed(view, "streamLoadingLayer");
  ASSERT_NE(layer, nullptr);
  EXPECT_FALSE(window_->hasVideo());
  EXPECT_TRUE(layer->isVisible());
  EXPECT_EQ(layer->opacity(), 1.0);
  EXPECT_EQ(layer->property("color").value<QColor>(), QColor(Qt::black));

  console_stream::StreamPlan plan;
  plan.unit_size = 400;
  plan.frame_interval = std::chrono::microseconds(10000);
  plan.aus = s.aus;
  plan.loops = 20;
  console_.Play(plan);
  // Black for as long as no frame has reached the window, connected or not.
  bool black_without_video = true;
  auto watch = [&](bool done) {
    if (!window_->hasVideo() && layer->opacity() != 1.0) black_without_video = false;
    return done;
  };
  ASSERT_TRUE(streamtest::PumpUntil([&] { return watch(stream->GetConnected()); }, 30000))
      << streamtest::ReadFile(info.log_file).toStdString();
  ASSERT_TRUE(streamtest::PumpUntil([&] { return watch(window_->hasVideo()); }, 30000));
  EXPECT_TRUE(black_without_video);
  // The first frame: the layer fades out and lets the video through. The fade advances with the
  // frames the window draws, which a loaded machine on a software renderer draws seconds apart.
  ASSERT_TRUE(streamtest::PumpUntil([&] { return !layer->isVisible(); }, 30000)) << "opacity " << layer->opacity();
  EXPECT_EQ(layer->opacity(), 0.0);
  EXPECT_EQ(findNamed(window_->qmlRoot(), "streamView"), view);

  backend->stopSession(false);
  ASSERT_TRUE(streamtest::PumpUntil([&] { return backend->qmlSession() == nullptr; }, 30000));
  streamtest::Pump(100);
  EXPECT_EQ(window_->grabInputCount(), 0);
}

}  // namespace

int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  QGuiApplication app(argc, argv);
  QCoreApplication::setOrganizationName(QStringLiteral("Marlesk Games"));
  QCoreApplication::setApplicationName(QStringLiteral("Vantro"));
  return RUN_ALL_TESTS();
}
