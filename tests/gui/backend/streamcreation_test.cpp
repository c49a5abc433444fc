// Stream creation and end with real stream sessions over the in-process tunnel: the software
// retry with its quarantine, the decoder attempt around streams that never ran, the refusal of
// a second stream, the quit handler's product outcomes, the close request, and the wake road.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QPointer>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <cstring>
#include <thread>

#include "backend_access.h"
#include "backend_doubles.h"
#include "real_window.h"
#include "platform/clock.h"
#include "product_doubles.h"
#include "productdecoderruntime.h"
#include "qmlsettings.h"
#include "settings.h"
#include "stream_fixture.h"
#include "streamsession.h"
#include "windowswakesleep.h"

namespace {

using A = QmlBackendTestAccess;

using backendtest::spin;

const char kAttemptActive[] = "vantro/graphics/decoder_attempt/active";
const char kQuarantine[] = "vantro/graphics/decoder_quarantine/names";

struct StreamCreation : ::testing::Test {
  backendtest::TestSettings store;
  backendtest::ProductDoubles doubles;
  QmlMainWindow *window = nullptr;
  QmlBackend *backend = nullptr;
  QTemporaryDir dir;
  streamtest::Tunnel tunnel;
  void SetUp() override {
    platform::clock_set_manual(true);
    backendtest::previous_handler().clear();
    // The app store outlives the profiles: no attempt or quarantine of an earlier test.
    app().remove("vantro/graphics");
    app().sync();
    backend = backendtest::window_backend(window, store.settings);
    doubles.install(A::roadSeams(*backend));
    // The real window on the software driver, read as one on a card of another maker.
    QmlBackend::WindowHooks &hooks = A::windowHooks(*backend);
    hooks.nvidiaCard = [] { return true; };
    hooks.gpuIdentity = [] { return QStringLiteral("10005-0-1"); };
  }
  void TearDown() override {
    A::attachLog(nullptr);
    delete window;
    spin();
    platform::clock_set_manual(false);
  }
  QSettings &app() { return *store.settings.GetAppStore(); }
  void product(const QStringList &decoders) {
    backend->setProductMode(true);
    A::seams(*backend).available_decoders = [decoders] { return decoders; };
  }
  // Ends the current stream through its quit handler.
  void quit(int reason) {
    QPointer<StreamSession> stream = backend->qmlSession();
    A::quit(*backend, stream, reason, QString());
    spin();
  }
};

TEST_F(StreamCreation, HardwareDecoderThatCannotStartIsRetriedInSoftwareAndQuarantined) {
  STREAMTEST_REQUIRE_TUNNEL(tunnel);
  product({"none", "cuda"});
  QSignalSpy announced(backend, &QmlBackend::sessionChanged);
  StreamSessionConnectInfo info = streamtest::MakeInfo(dir);
  info.hw_decoder = "cuda";
  backend->createSession(info);
  ASSERT_NE(backend->qmlSession(), nullptr);
  EXPECT_EQ(announced.count(), 1);
  EXPECT_EQ(A::lastInfo(*backend).hw_decoder, "");
  EXPECT_EQ(backendtest::previous_handler().count(
                "[VantroGraphics] renderer=vulkan decoder=cuda reason=explicit quarantined=none"),
            1u);
  EXPECT_EQ(backendtest::previous_handler().count("Hardware video decoder initialization failed; using software decoder"),
            1u);
  app().sync();
  EXPECT_EQ(app().value(kQuarantine).toStringList(), QStringList{"cuda"});
  EXPECT_FALSE(app().contains(kAttemptActive));
  EXPECT_TRUE(A::attemptContext(*backend).isEmpty());

  // A second stream while one exists is refused.
  backend->createSession(info);
  // The running stream's log receives it.
  EXPECT_EQ(streamtest::ReadFile(info.log_file).count("Another session is already active"), 1);
  EXPECT_EQ(announced.count(), 1);

  // The next choice finds cuda quarantined.
  quit(VEXLIN_QUIT_REASON_STOPPED);
  backend->createSession(info);
  EXPECT_EQ(backendtest::previous_handler().count(
                "[VantroGraphics] renderer=vulkan decoder=software reason=software_fallback quarantined=cuda"),
            1u);
  quit(VEXLIN_QUIT_REASON_STOPPED);
}

TEST_F(StreamCreation, StreamThatNeverRanLeavesNoAttemptBehind) {
  STREAMTEST_REQUIRE_TUNNEL(tunnel);
  product({"none", "cuda"});
  A::setWaking(*backend, "Den");
  QSignalSpy wake(backend, &QmlBackend::wakeupStartInitiated);
  StreamSessionConnectInfo info = streamtest::MakeInfo(dir);
  info.hw_decoder = "auto";
  backend->createSession(info);
  ASSERT_EQ(wake.count(), 1);
  ASSERT_FALSE(A::attemptContext(*backend).isEmpty());
  // As if the wake start had chosen a hardware decoder: its attempt is open.
  ProductDecoderRuntime::beginAttempt(app(), A::attemptContext(*backend), "cuda");
  backend->stopAutoConnect();
  EXPECT_EQ(backend->qmlSession(), nullptr);
  app().sync();
  EXPECT_FALSE(app().contains(kAttemptActive));
  spin();
  backend->createSession(info);
  EXPECT_EQ(backendtest::previous_handler().count(
                "[VantroGraphics] renderer=vulkan decoder=software reason=auto_software_safe_default quarantined=none"),
            2u);
  EXPECT_TRUE(app().value(kQuarantine).toStringList().isEmpty());
  quit(VEXLIN_QUIT_REASON_STOPPED);
}

TEST_F(StreamCreation, QuitOutcomesOfAProductStream) {
  STREAMTEST_REQUIRE_TUNNEL(tunnel);
  product({"none"});
  backend->startProductSession({QUrl(), QStringLiteral("abcdefghijklmnopqrstu")});
  auto *client = doubles.client;
  ASSERT_NE(client, nullptr);
  QSignalSpy errors(backend, &QmlBackend::sessionError);
  QSignalSpy home(backend, &QmlBackend::productPortalRequested);
  QSignalSpy announced(backend, &QmlBackend::sessionChanged);
  emit client->sessionDeadlineChanged(3600000);

  // Reason 4 with a running deadline: recovery, and the Remote Stream text.
  backend->createSession(streamtest::MakeInfo(dir));
  ASSERT_NE(backend->qmlSession(), nullptr);
  // A quit of a stream that is no longer current changes nothing.
  A::quit(*backend, reinterpret_cast<StreamSession *>(window), 4, QString());
  EXPECT_NE(backend->qmlSession(), nullptr);
  client->calls.clear();
  backend->setDiscoveryEnabled(false);
  backendtest::previous_handler().clear();
  quit(VEXLIN_QUIT_REASON_SESSION_REQUEST_RP_IN_USE);
  EXPECT_EQ(client->calls, QStringList{"recoverActiveSession"});
  EXPECT_TRUE(backend->productLaunchLoading());
  EXPECT_EQ(backend->productLaunchStatusText(), "Aguardando o console liberar o Remote Stream...");
  EXPECT_EQ(errors.count(), 0);
  // No network recovery ran when the stream ended: discovery is back and the sleep state read.
  EXPECT_TRUE(backend->discoveryEnabled());
  EXPECT_EQ(backendtest::previous_handler().count("Checking sleep state: "), 1u);

  // The same quit while a network recovery runs leaves both alone.
  A::setRecovering(*backend, true);
  backend->createSession(streamtest::MakeInfo(dir));
  ASSERT_NE(backend->qmlSession(), nullptr);
  backend->setDiscoveryEnabled(false);
  client->calls.clear();
  quit(VEXLIN_QUIT_REASON_SESSION_REQUEST_RP_IN_USE);
  EXPECT_EQ(client->calls, QStringList{"recoverActiveSession"});
  EXPECT_FALSE(backend->discoveryEnabled());
  EXPECT_EQ(backendtest::previous_handler().count("Checking sleep state: "), 1u);

  // Reason 1 without recovery: the message and the portal home.
  A::setRecovering(*backend, false);
  backend->createSession(streamtest::MakeInfo(dir));
  quit(VEXLIN_QUIT_REASON_STOPPED);
  ASSERT_EQ(errors.count(), 1);
  EXPECT_EQ(errors.at(0).at(0).toString(), "Conexao encerrada");
  EXPECT_EQ(errors.at(0).at(1).toString(), "A conexao com o console foi encerrada.");
  EXPECT_EQ(home.count(), 1);
  EXPECT_FALSE(backend->productLaunchLoading());
  EXPECT_TRUE(backend->discoveryEnabled());
  EXPECT_EQ(announced.last().at(0).value<StreamSession *>(), nullptr);

  // A return asked for: phase 2, the portal reloads, the next ready report shows it.
  QSignalSpy reload(backend, &QmlBackend::productPortalReloadRequested);
  backend->createSession(streamtest::MakeInfo(dir));
  backend->returnToProductPortal();
  EXPECT_EQ(A::returnPhase(*backend), 1);
  EXPECT_TRUE(backend->productSessionEnding());
  quit(VEXLIN_QUIT_REASON_STOPPED);
  EXPECT_EQ(A::returnPhase(*backend), 2);
  EXPECT_EQ(reload.count(), 1);
  EXPECT_EQ(errors.count(), 1);
  backend->setProductPortalReady();
  EXPECT_EQ(A::returnPhase(*backend), 0);
  EXPECT_EQ(home.count(), 2);
}

TEST_F(StreamCreation, ConnectedIsConfirmedAtEveryChange) {
  STREAMTEST_REQUIRE_TUNNEL(tunnel);
  product({"none"});
  backend->startProductSession({QUrl(), QStringLiteral("abcdefghijklmnopqrstu")});
  backend->createSession(streamtest::MakeInfo(dir));
  StreamSession *stream = backend->qmlSession();
  ASSERT_NE(stream, nullptr);
  bool connected = false;
  A::seams(*backend).stream_connected = [&](StreamSession *) { return connected; };
  doubles.client->calls.clear();
  emit stream->ConnectedChanged();
  EXPECT_TRUE(doubles.client->calls.isEmpty());
  connected = true;
  emit stream->ConnectedChanged();
  EXPECT_EQ(backend->productLaunchStatusText(), "Iniciando transmissão...");
  connected = false;
  emit stream->ConnectedChanged();
  connected = true;
  emit stream->ConnectedChanged();
  EXPECT_EQ(doubles.client->calls, (QStringList{"confirmConnected", "confirmConnected"}));
  A::seams(*backend).stream_connected = {};
  quit(VEXLIN_QUIT_REASON_STOPPED);
}

TEST_F(StreamCreation, CloseRequestAndTheSessionHasQuitMessage) {
  STREAMTEST_REQUIRE_TUNNEL(tunnel);
  EXPECT_TRUE(backend->closeRequested());
  store.settings.SetDisconnectAction(DisconnectAction::Ask);
  backend->createSession(streamtest::MakeInfo(dir));
  ASSERT_NE(backend->qmlSession(), nullptr);
  A::seams(*backend).stream_connected = [](StreamSession *) { return true; };
  QSignalSpy ask(backend, &QmlBackend::sessionStopDialogRequested);
  EXPECT_FALSE(backend->closeRequested());
  EXPECT_EQ(ask.count(), 1);
  EXPECT_NE(backend->qmlSession(), nullptr);
  A::seams(*backend).stream_connected = {};

  QSignalSpy errors(backend, &QmlBackend::sessionError);
  A::quit(*backend, backend->qmlSession(), VEXLIN_QUIT_REASON_SESSION_REQUEST_RP_VERSION_MISMATCH, "too old");
  ASSERT_EQ(errors.count(), 1);
  EXPECT_EQ(errors.at(0).at(0).toString(), "Session has quit");
  EXPECT_EQ(errors.at(0).at(1).toString(), "Streaming session ended:\nRP-Version mismatch\nReason: \"too old\"");
  spin();
}

TEST_F(StreamCreation, ProductStreamResumesAsItselfAfterSleep) {
  STREAMTEST_REQUIRE_TUNNEL(tunnel);
  product({"none"});
  StreamSessionConnectInfo info = streamtest::MakeInfo(dir);
  info.product_session = true;
  info.game_id = 31337;
  info.restricted_input = true;
  info.gateway = true;
  info.quality_mode = 3;
  info.fingerprint = "fp";
  backend->createSession(info);
  ASSERT_NE(backend->qmlSession(), nullptr);
  WindowsWakeSleep *watcher = A::wakeWatcher(*backend);
  ASSERT_NE(watcher, nullptr);

  // The suspend notice and its echo, as the watcher delivers them.
  WindowsWakeSleep::MySleepCallBack(watcher, 4, nullptr);
  spin();
  EXPECT_TRUE(A::resumePending(*backend));
  EXPECT_EQ(watcher->getWakeState(), WAKE_STATE_AWAKE);  // the echo only reset it
  quit(VEXLIN_QUIT_REASON_STOPPED);
  EXPECT_EQ(backend->qmlSession(), nullptr);
  platform::clock_advance_us(1999 * 1000);
  spin();
  EXPECT_EQ(backend->qmlSession(), nullptr);
  platform::clock_advance_us(1000);
  ASSERT_TRUE(streamtest::PumpUntil([&] { return backend->qmlSession() != nullptr; }));
  const StreamSessionConnectInfo &resumed = A::lastInfo(*backend);
  EXPECT_EQ(resumed.game_id, 31337);
  EXPECT_TRUE(resumed.product_session);
  EXPECT_TRUE(resumed.restricted_input);
  EXPECT_TRUE(resumed.gateway);
  EXPECT_EQ(resumed.quality_mode, 3);
  EXPECT_EQ(resumed.fingerprint, "fp");
  EXPECT_EQ(resumed.hw_device_ctx, nullptr);
  quit(VEXLIN_QUIT_REASON_STOPPED);
}

// The stream's events from a core thread reach the backend once each: a registration record is
// stored, an unknown console name gives one error, and a new volume reaches the running output.
TEST_F(StreamCreation, StreamEventsAndTheVolumeReachTheRunningStream) {
  STREAMTEST_REQUIRE_TUNNEL(tunnel);
  QSignalSpy errors(backend, &QmlBackend::error);
  backend->createSession(streamtest::MakeInfo(dir));
  StreamSession *stream = backend->qmlSession();
  ASSERT_NE(stream, nullptr);

  vexlin_registered_host_t record;
  memset(&record, 0, sizeof(record));
  record.target = VEXLIN_TARGET_GEN5_1;
  record.server_mac[5] = 0x51;
  std::thread core([&] {
    vexlin_event_t regist{};
    regist.type = VEXLIN_EVENT_REGIST;
    regist.registered_host = &record;
    stream->Event(&regist);
    memset(&record, 0, sizeof(record));  // the core wipes the record after the callback
    vexlin_event_t nickname{};
    nickname.type = VEXLIN_EVENT_NICKNAME_RECEIVED;
    strcpy(nickname.server_nickname, "Nobody");
    stream->Event(&nickname);
  });
  core.join();
  spin();
  const QList<RegisteredHost> hosts = store.settings.GetRegisteredHostList();
  ASSERT_EQ(hosts.size(), 1);
  EXPECT_EQ(hosts.at(0).GetServerMAC().ToString(), "000000000051");
  ASSERT_EQ(errors.count(), 1);
  EXPECT_EQ(errors.at(0).at(0).toString(), "Gen4 Console Unregistered");

  backend->qmlSettings()->setProperty("audioVolume", 40);
  EXPECT_EQ(stream->GetAudioOutput()->volume(), 40);
  quit(VEXLIN_QUIT_REASON_STOPPED);
  backend->qmlSettings()->setProperty("audioVolume", 90);  // no stream: nothing to reach
  EXPECT_EQ(store.settings.GetAudioVolume(), 90);
}

}  // namespace
