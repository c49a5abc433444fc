// A product stream created by the backend through the real tunnel in the namespace harness: the
// console simulator and its stream peer run in the gateway namespace behind wireguard-go and
// play an H.264 stream encoded at test time. The backend announces the stream, confirms the
// connection to the service at each connect, the main window's first frame ends the launch's
// loading state, and when the console shuts down the backend shows "Conexao encerrada" and the
// portal home. Needs root and namespaces: skipped outside CI when they are
// missing, failed in CI.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTemporaryDir>

#include "backend_access.h"
#include "backend_doubles.h"
#include "real_window.h"
#include "e2e/console_behind_gateway.h"
#include "product_doubles.h"
#include "stream_fixture.h"
#include "streamsession.h"

namespace {

class BackendStreamThroughTunnel : public vantro_harness::NetnsTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    ASSERT_EQ(vexlin_lib_init(), VEXLIN_ERR_SUCCESS);
  }

  void TearDown() override {
    delete window_;  // the backend and its stream go with it
    streamtest::Pump(50);
    console_.Stop();
    NetnsTest::TearDown();
  }

  void BringUp(const vt::Stream &s) {
    VANTRO_NETNS_UP_WITHOUT_ECHO();
    ASSERT_NO_FATAL_FAILURE(console_.BringUp(gateway(), s));
  }

  QTemporaryDir dir_;
  gatewayconsole::Console console_;
  backendtest::TestSettings store_;
  backendtest::ProductDoubles doubles_;
  QmlMainWindow *window_ = nullptr;
};

TEST_F(BackendStreamThroughTunnel, ProductStreamIsConfirmedAndEndsWithTheConsolesShutdown) {
  const vt::Stream &s = gatewayconsole::Console::Encoded();
  ASSERT_NO_FATAL_FAILURE(BringUp(s));
  if (IsSkipped()) return;

  QmlBackend *backend = backendtest::window_backend(window_, store_.settings);
  doubles_.install(QmlBackendTestAccess::roadSeams(*backend));
  // The main window's first frame of the stream.
  bool shown = false;
  QObject::connect(window_, &QmlMainWindow::hasVideoChanged, window_, [&] { shown = shown || window_->hasVideo(); });
  QmlBackendTestAccess::seams(*backend).available_decoders = [] { return QStringList{"none"}; };
  backend->startProductSession({QUrl(), QStringLiteral("abcdefghijklmnopqrstu")});
  ASSERT_NE(doubles_.client, nullptr);
  emit doubles_.client->sessionDeadlineChanged(3600000);
  QSignalSpy announced(backend, &QmlBackend::sessionChanged);
  QSignalSpy errors(backend, &QmlBackend::sessionError);
  QSignalSpy home(backend, &QmlBackend::productPortalRequested);
  QStringList status;
  QObject::connect(backend, &QmlBackend::productLaunchStatusTextChanged, backend,
                   [&] { status << backend->productLaunchStatusText(); });
  doubles_.client->calls.clear();

  StreamSessionConnectInfo info = streamtest::MakeInfo(dir_);
  info.host = QString::fromStdString(console_.address());
  info.video_profile = {static_cast<uint32_t>(s.width), static_cast<uint32_t>(s.height), 30, 10000, VEXLIN_CODEC_H264};
  info.product_session = true;
  info.log_level_mask = VEXLIN_LOG_ERROR | VEXLIN_LOG_WARNING | VEXLIN_LOG_INFO;
  console_stream::StreamPlan plan;
  plan.unit_size = 400;
  plan.frame_interval = std::chrono::microseconds(10000);
  plan.aus = s.aus;
  plan.loops = 3;
  console_.Play(plan);
  backend->createSession(info);
  StreamSession *stream = backend->qmlSession();
  ASSERT_NE(stream, nullptr);
  ASSERT_EQ(announced.count(), 1);
  EXPECT_EQ(announced.at(0).at(0).value<StreamSession *>(), stream);

  ASSERT_TRUE(streamtest::PumpUntil([&] { return stream->GetConnected(); }, 30000))
      << streamtest::ReadFile(info.log_file).toStdString();
  streamtest::Pump(20);
  EXPECT_EQ(doubles_.client->calls.count("confirmConnected"), 1);
  EXPECT_TRUE(status.contains("Iniciando transmissão...")) << status.join('|').toStdString();
  EXPECT_FALSE(backend->discoveryEnabled());
  // The window's first frame ends the launch's loading state and its text.
  ASSERT_TRUE(streamtest::PumpUntil([&] { return shown; }, 30000));
  ASSERT_TRUE(streamtest::PumpUntil([&] { return !backend->productLaunchLoading(); }, 5000));
  EXPECT_EQ(backend->productLaunchStatusText(), "");

  // The console plays its stream and shuts down: the message and the portal home.
  ASSERT_TRUE(streamtest::PumpUntil([&] { return backend->qmlSession() == nullptr; }, 60000));
  EXPECT_EQ(announced.last().at(0).value<StreamSession *>(), nullptr);
  ASSERT_EQ(errors.count(), 1);
  EXPECT_EQ(errors.at(0).at(0).toString(), "Conexao encerrada");
  EXPECT_EQ(errors.at(0).at(1).toString(), "A conexao com o console foi encerrada.");
  EXPECT_EQ(home.count(), 1);
  EXPECT_FALSE(doubles_.client->calls.contains("recoverActiveSession"));
}

}  // namespace
