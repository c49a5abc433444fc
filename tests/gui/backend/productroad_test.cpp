// The product road as the portal shell and the session client drive it: launch links, the ten
// client signals and the demo queue's, the portal state, the remaining time with its extension
// offer and expiry, and the stream parameters that reach the stream creation.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QPointer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QUrlQuery>

#include "backend_access.h"
#include "backend_doubles.h"
#include "real_window.h"
#include "settings.h"
#include "platform/clock.h"
#include "product_doubles.h"
#include "productdevicequalitycap.h"
#include "productstreamprofile.h"
#include "stream_fixture.h"
#include "streamsession.h"

namespace {

using A = QmlBackendTestAccess;

using backendtest::spin;

const QString kToken20 = QStringLiteral("abcdefghij_-KLMNOP12");

struct ProductRoad : ::testing::Test {
  backendtest::TestSettings store;
  backendtest::ProductDoubles doubles;
  QmlMainWindow *window = nullptr;
  QmlBackend *backend = nullptr;
  QSignalSpy *errors = nullptr;
  void SetUp() override {
    platform::clock_set_manual(true);
    backend = backendtest::window_backend(window, store.settings);
    doubles.install(A::roadSeams(*backend));
    errors = new QSignalSpy(backend, &QmlBackend::sessionError);
  }
  void TearDown() override {
    delete errors;
    A::attachLog(nullptr);
    delete window;
    spin();
    platform::clock_set_manual(false);
  }
  QUrl portal() const { return backend->productPortalUrl(); }
  QUrl link(const QString &host, const QString &token) const {
    QUrl url(QStringLiteral("quorvel://") + host);
    QUrlQuery q;
    q.addQueryItem("token", token);
    url.setQuery(q);
    return url;
  }
  // A launch that got as far as the service request.
  void launch() {
    ASSERT_TRUE(backend->handleProductLaunchUrl(link("iniciar", kToken20), portal()));
    ASSERT_NE(doubles.client, nullptr);
  }
};

TEST_F(ProductRoad, PortalAddressAndItsDemoForm) {
  EXPECT_EQ(portal().toString(), "https://portal.vantro.invalid/vantro");
  qputenv("VANTRO_LOCAL_PORTAL_URL", "http://127.0.0.1:9/elsewhere");
  EXPECT_EQ(portal().toString(), "https://portal.vantro.invalid/vantro");
  qunsetenv("VANTRO_LOCAL_PORTAL_URL");
  A::setDemo(*backend, true);
  EXPECT_EQ(portal().toString(), "https://portal.vantro.invalid/vantro/teste");
}

TEST_F(ProductRoad, LinkTable) {
  struct Row {
    const char *name;
    QUrl link;
    QString initiator;
    bool accepted;
  };
  const QString p = "https://portal.vantro.invalid/vantro/jogos";
  const Row rows[] = {
      {"explicit 443 against the implicit one", link("iniciar", kToken20), "https://portal.vantro.invalid:443/x", true},
      {"8443 is another port", link("iniciar", kToken20), "https://portal.vantro.invalid:8443/x", false},
      {"another scheme", link("iniciar", kToken20), "http://portal.vantro.invalid/x", false},
      {"another host", link("iniciar", kToken20), "https://evil.invalid/x", false},
      {"a host that only starts alike", link("iniciar", kToken20), "https://portal.vantro.invalid.evil.invalid/", false},
      {"empty initiator", link("iniciar", kToken20), "", false},
      {"relative initiator", link("iniciar", kToken20), "/vantro", false},
      {"capitals in scheme and host", QUrl("QUORVEL://INICIAR?token=" + kToken20), "HTTPS://PORTAL.VANTRO.INVALID/", true},
      {"blanks around the token", QUrl("quorvel://iniciar?token=%20" + kToken20 + "%20"), p, true},
      {"a dot in the token", link("iniciar", kToken20 + "."), p, false},
      {"201 characters", link("iniciar", QString(201, 'a')), p, false},
      {"19 characters", link("iniciar", QString(19, 'a')), p, false},
      {"200 characters", link("iniciar", QString(200, 'a')), p, true},
      {"another link scheme", QUrl("https://iniciar/?token=" + kToken20), p, false},
      {"another link host", link("comecar", kToken20), p, false},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    delete errors;
    delete window;  // and the backend with it
    window = nullptr;
    doubles.client = nullptr;
    backend = backendtest::window_backend(window, store.settings);
    doubles.install(A::roadSeams(*backend));
    errors = new QSignalSpy(backend, &QmlBackend::sessionError);
    QSignalSpy loading(backend, &QmlBackend::productLaunchLoadingChanged);
    QSignalSpy started(backend, &QmlBackend::productLaunchStarted);
    EXPECT_EQ(backend->handleProductLaunchUrl(r.link, QUrl(r.initiator)), r.accepted);
    EXPECT_EQ(started.count(), r.accepted ? 1 : 0);
    EXPECT_EQ(backend->productLaunchLoading(), r.accepted);
    EXPECT_EQ(errors->count(), 0);
    if (r.accepted) {
      ASSERT_NE(doubles.client, nullptr);
      ASSERT_EQ(doubles.client->requests.size(), 1);
      EXPECT_EQ(doubles.client->requests[0].token.size() >= 20, true);
      EXPECT_EQ(doubles.client->requests[0].token, doubles.client->requests[0].token.trimmed());
      EXPECT_EQ(backend->productLaunchStatusText(), "Validando acesso...");
      EXPECT_TRUE(backend->productMode());
      EXPECT_FALSE(backend->discoveryEnabled());
    } else {
      EXPECT_EQ(doubles.client, nullptr);
      EXPECT_FALSE(backend->productMode());
    }
  }
}

TEST_F(ProductRoad, RefusedIniciarStillClearsTheDemoFlag) {
  A::setDemo(*backend, true);
  // The demo portal address is the initiator the portal page would have.
  EXPECT_FALSE(backend->handleProductLaunchUrl(link("iniciar", "short"), portal()));
  EXPECT_FALSE(A::demo(*backend));
}

TEST_F(ProductRoad, SecondLinkWhileLoadingIsAcceptedButIgnored) {
  launch();
  EXPECT_TRUE(backend->handleProductLaunchUrl(link("iniciar", kToken20 + "x"), portal()));
  EXPECT_EQ(doubles.client->requests.size(), 1);
}

TEST_F(ProductRoad, CommandLineRequestsAreCheckedLikeLinks) {
  // Right length, a character no portal link carries.
  backend->startProductSession({QUrl("quorvel://iniciar"), QString(24, 'a') + "\"';"});
  ASSERT_EQ(errors->count(), 1);
  EXPECT_EQ(errors->at(0).at(0).toString(), "Link invalido");
  EXPECT_EQ(errors->at(0).at(1).toString(), "O link de acesso e invalido.");
  backend->startProductSession({QUrl(), QString(201, 'a')});
  EXPECT_EQ(errors->count(), 2);
  EXPECT_EQ(doubles.client, nullptr);
  EXPECT_FALSE(backend->productLaunchLoading());
  backend->startProductSession({QUrl(), kToken20});
  ASSERT_NE(doubles.client, nullptr);
  EXPECT_EQ(doubles.client->requests.size(), 1);
}

TEST_F(ProductRoad, DemoLinksGoToTheQueueUntrimmed) {
  EXPECT_TRUE(backend->handleProductLaunchUrl(QUrl("quorvel://DEMO?token=%20abc"), portal()));
  ASSERT_NE(doubles.demo, nullptr);
  EXPECT_EQ(doubles.demo->binds, QStringList{" abc"});
  // From the command line: the same road with the portal as initiator.
  backend->startProductSession({QUrl("quorvel://demo?token=xyz"), "xyz"});
  EXPECT_EQ(doubles.demo->binds, (QStringList{" abc", "xyz"}));
  EXPECT_EQ(doubles.client, nullptr);

  QSignalSpy failed(backend, &QmlBackend::sessionError);
  emit doubles.demo->failed("fila cheia");
  ASSERT_EQ(failed.count(), 1);
  EXPECT_EQ(failed.at(0).at(0).toString(), "Teste gratuito");
  // The grant starts a demo session.
  emit doubles.demo->called(kToken20, "run-1");
  EXPECT_TRUE(A::demo(*backend));
  ASSERT_NE(doubles.client, nullptr);
  EXPECT_EQ(doubles.client->requests.at(0).token, kToken20);
  EXPECT_TRUE(doubles.client->requests.at(0).url.isEmpty());
  // An interruption without a stream does nothing.
  emit doubles.demo->interrupted("acabou");
  EXPECT_NE(backend->productLaunchStatusText(), "acabou");
}

TEST_F(ProductRoad, DemoWhileStreamingIsBoundAndItsGrantIgnored) {
  streamtest::Tunnel tunnel;
  STREAMTEST_REQUIRE_TUNNEL(tunnel);
  QTemporaryDir dir;
  QPointer<StreamSession> stream = new StreamSession(streamtest::MakeInfo(dir), backend);
  A::setSession(*backend, stream);
  EXPECT_TRUE(backend->handleProductLaunchUrl(link("demo", "tok"), portal()));
  EXPECT_EQ(doubles.demo->binds, QStringList{"tok"});
  emit doubles.demo->called(kToken20, "run");
  EXPECT_FALSE(A::demo(*backend));
  EXPECT_EQ(doubles.client, nullptr);
  A::setSession(*backend, nullptr);
  delete stream;
}

TEST_F(ProductRoad, TheClientSignals) {
  launch();
  auto *c = doubles.client;
  QSignalSpy portal_req(backend, &QmlBackend::productPortalRequested);
  QSignalSpy visibility(backend, &QmlBackend::productPortalVisibilityRequested);
  QSignalSpy reload(backend, &QmlBackend::productPortalReloadRequested);
  QSignalSpy remaining(backend, &QmlBackend::productRemainingSecondsChanged);

  emit c->sessionProgress("Aguardando console...");
  EXPECT_EQ(backend->productLaunchStatusText(), "Aguardando console...");

  emit c->sessionDeadlineChanged(61000);
  EXPECT_EQ(backend->productRemainingSeconds(), 61);

  emit c->sessionNetworkRecoveryStarted();
  EXPECT_TRUE(A::recovering(*backend));
  EXPECT_TRUE(backend->productLaunchLoading());
  EXPECT_EQ(backend->productLaunchStatusText(),
            "Verificando estado do console, reconectando automaticamente em instantes...");

  emit c->sessionNetworkRecoveryFailed("GONE", "O console sumiu.");
  EXPECT_FALSE(A::recovering(*backend));
  EXPECT_FALSE(backend->productLaunchLoading());
  ASSERT_EQ(errors->count(), 1);
  EXPECT_EQ(errors->at(0).at(0).toString(), "Falha ao recuperar a conexão");
  EXPECT_EQ(errors->at(0).at(1).toString(), "O console sumiu.");
  EXPECT_EQ(portal_req.count(), 1);  // the return without a stream completes at once
  EXPECT_EQ(backend->productRemainingSeconds(), -1);
  EXPECT_EQ(c->calls, (QStringList{"requestSession", "reportConnectionEvent USER_DISCONNECT USER_DISCONNECT"}));

  emit c->sessionFailed("Sem console", "Nenhum console livre.");
  EXPECT_EQ(errors->count(), 2);
  EXPECT_EQ(errors->at(1).at(0).toString(), "Sem console");
  EXPECT_FALSE(visibility.last().at(0).toBool());

  // The service's end: remaining time 0, then the return sets -1.
  emit c->sessionDeadlineChanged(30000);
  remaining.clear();
  emit c->sessionEnded("Fim", "A sessao terminou.");
  ASSERT_GE(remaining.count(), 2);
  EXPECT_EQ(backend->productRemainingSeconds(), -1);
  EXPECT_EQ(errors->last().at(0).toString(), "Fim");
  EXPECT_FALSE(A::remainingTimer(*backend)->isActive());
  EXPECT_FALSE(A::deadline(*backend).isValid());

  // With a return already under way the 0 stays.
  A::setReturnPhase(*backend, 2);
  emit c->sessionDeadlineChanged(30000);
  emit c->sessionEnded("Fim", "De novo.");
  EXPECT_EQ(backend->productRemainingSeconds(), 0);
  A::setReturnPhase(*backend, 0);

  // Transfer without a stream: confirmed at once and the portal reloads.
  c->calls.clear();
  reload.clear();
  emit c->sessionTransferOutRequested();
  EXPECT_TRUE(A::transferPending(*backend));
  EXPECT_EQ(A::returnPhase(*backend), 2);
  EXPECT_TRUE(backend->productSessionEnding());
  EXPECT_EQ(backend->productPortalState(), "LOADING");
  EXPECT_EQ(backend->productLaunchStatusText(), "Transferindo sessão para o outro dispositivo...");
  EXPECT_EQ(c->calls, QStringList{"confirmTransferOut"});
  EXPECT_EQ(reload.count(), 1);
  emit c->sessionTransferOutRequested();  // already pending: nothing
  EXPECT_EQ(c->calls.size(), 1);
  portal_req.clear();
  emit c->sessionTransferredOut();
  EXPECT_FALSE(A::transferPending(*backend));
  EXPECT_FALSE(backend->productLaunchLoading());
  EXPECT_EQ(portal_req.count(), 0);  // the return phase is 2: the portal's ready report completes it
  backend->setProductPortalReady();
  EXPECT_EQ(portal_req.count(), 1);
  EXPECT_FALSE(backend->productSessionEnding());
  EXPECT_TRUE(visibility.last().at(0).toBool());
}

TEST_F(ProductRoad, TransferWithAStreamStopsItAndTheQuitConfirms) {
  streamtest::Tunnel tunnel;
  STREAMTEST_REQUIRE_TUNNEL(tunnel);
  QTemporaryDir dir;
  launch();
  QPointer<StreamSession> stream = new StreamSession(streamtest::MakeInfo(dir), backend);
  A::setSession(*backend, stream);
  auto *c = doubles.client;
  c->calls.clear();
  QSignalSpy reload(backend, &QmlBackend::productPortalReloadRequested);
  emit c->sessionTransferOutRequested();
  EXPECT_EQ(A::returnPhase(*backend), 1);
  EXPECT_TRUE(c->calls.isEmpty());
  A::quit(*backend, stream, VEXLIN_QUIT_REASON_STOPPED, QString());
  EXPECT_EQ(c->calls, QStringList{"confirmTransferOut"});
  EXPECT_EQ(reload.count(), 1);
  EXPECT_EQ(A::returnPhase(*backend), 2);
  EXPECT_EQ(backend->qmlSession(), nullptr);
  spin();
  EXPECT_TRUE(stream.isNull());
}

TEST_F(ProductRoad, RecoveredWhileAStreamExistsIsIgnored) {
  streamtest::Tunnel tunnel;
  STREAMTEST_REQUIRE_TUNNEL(tunnel);
  QTemporaryDir dir;
  launch();
  QPointer<StreamSession> stream = new StreamSession(streamtest::MakeInfo(dir), backend);
  A::setSession(*backend, stream);
  ProductSessionInfo info;
  info.remainingMilliseconds = 99000;
  emit doubles.client->sessionNetworkRecovered(info);
  EXPECT_FALSE(A::deadline(*backend).isValid());
  A::setSession(*backend, nullptr);
  delete stream;
  emit doubles.client->sessionNetworkRecovered(info);
  EXPECT_EQ(backend->productRemainingSeconds(), 99);
}

// The activity events carry the running stream's controllers, and nothing without a stream.
TEST_F(ProductRoad, ActivityEventsCarryTheRunningStreamsControllers) {
  streamtest::Tunnel tunnel;
  STREAMTEST_REQUIRE_TUNNEL(tunnel);
  QTemporaryDir dir;
  launch();
  ASSERT_TRUE(doubles.client->provider);
  EXPECT_TRUE(doubles.client->provider().isEmpty());
  backend->createSession(streamtest::MakeInfo(dir));
  StreamSession *stream = backend->qmlSession();
  ASSERT_NE(stream, nullptr);
  const QJsonObject observed = doubles.client->provider();
  EXPECT_EQ(observed, stream->ControllerObservation());
  EXPECT_EQ(observed.value("platform").toString(), "WINDOWS");
  EXPECT_TRUE(observed.value("names").isArray());
  A::quit(*backend, stream, VEXLIN_QUIT_REASON_STOPPED, QString());
  EXPECT_TRUE(doubles.client->provider().isEmpty());
  spin();
}

TEST_F(ProductRoad, ReadySessionReachesTheStreamCreationWithItsParameters) {
  launch();
  // A learned 720 cap with 3 stable sessions under this PC's fingerprint.
  QSettings &app = *store.settings.GetAppStore();
  // The decoder and codec as the connect info's constructor fills them from the profile.
  const StreamSessionConnectInfo defaults(&store.settings, VEXLIN_TARGET_GEN5_1, "10.9.8.7", "Quorvel", {}, {}, {},
                                          {}, false, false, false, false);
  const QString fingerprint = productDeviceFingerprint(defaults.hw_decoder, int(defaults.video_profile.codec), app);
  saveProductDeviceQualityCap(app, {720, 30, fingerprint, 1, 3});
  ProductSessionInfo info;
  info.host = "10.9.8.7";
  info.target = kProductTargetGen5;
  info.registKey = QByteArray(16, 'k');
  info.morning = QByteArray(16, 'm');
  info.gameId = 4242;
  info.inputPolicy = 2;
  info.streamCapabilities.consoleClass = 2;
  info.remainingMilliseconds = 3600000;
  info.controlPort = 9999;
  emit doubles.client->sessionReady(info);
  const StreamSessionConnectInfo &ci = A::lastInfo(*backend);
  EXPECT_EQ(ci.host, "10.9.8.7");
  EXPECT_EQ(ci.nickname, "Quorvel");
  EXPECT_EQ(ci.video_profile.width, 1920u);
  EXPECT_EQ(ci.video_profile.height, 1080u);
  EXPECT_EQ(ci.video_profile.bitrate, 21000u);
  EXPECT_EQ(ci.quality_mode, 1);
  EXPECT_EQ(ci.game_id, 4242);
  EXPECT_TRUE(ci.product_session);
  EXPECT_TRUE(ci.gateway);
  EXPECT_EQ(ci.fingerprint, fingerprint);
  EXPECT_EQ(loadProductDeviceQualityCap(app, fingerprint, 0).stable_sessions, 0);
  EXPECT_EQ(backend->productRemainingSeconds(), 3600);
  EXPECT_TRUE(A::remainingTimer(*backend)->isActive());
  // Without a tunnel the stream cannot be built: the product form of the failure.
  ASSERT_EQ(errors->count(), 1);
  EXPECT_EQ(errors->at(0).at(0).toString(), "Stream failed");
  EXPECT_TRUE(errors->at(0).at(1).toString().startsWith("Failed to initialize Stream Session: "));
  EXPECT_FALSE(backend->productLaunchLoading());
}

TEST_F(ProductRoad, PortalSettersEmitOnlyOnChange) {
  QSignalSpy changed(backend, &QmlBackend::productPortalStateChanged);
  backend->setProductPortalLoading();
  EXPECT_EQ(changed.count(), 0);  // it starts loading
  backend->setProductPortalReady();
  backend->setProductPortalReady();
  EXPECT_EQ(changed.count(), 1);
  backend->setProductPortalFailure("Sem rede", "NETWORK_DOWN");
  backend->setProductPortalFailure("Sem rede", "NETWORK_DOWN");
  EXPECT_EQ(changed.count(), 2);
  backend->setProductPortalFailure("Sem rede", "DNS_FAILED");
  EXPECT_EQ(changed.count(), 3);
  EXPECT_EQ(backend->productPortalErrorCode(), "DNS_FAILED");
  backend->setProductPortalLoading();
  EXPECT_EQ(changed.count(), 4);
  EXPECT_EQ(backend->productPortalError(), "");
}

TEST_F(ProductRoad, ReturnAskedWhileLoadingCompletesAtTheNextReport) {
  backend->prepareProductShell();
  QSignalSpy portal_req(backend, &QmlBackend::productPortalRequested);
  A::setReturnPhase(*backend, 2);
  backend->setProductPortalLoading();
  EXPECT_EQ(portal_req.count(), 0);
  backend->setProductPortalFailure("x", "Y");
  EXPECT_EQ(portal_req.count(), 1);
  EXPECT_EQ(A::returnPhase(*backend), 0);
  backend->setProductPortalReady();
  EXPECT_EQ(portal_req.count(), 1);  // nothing pending any more
}

TEST_F(ProductRoad, ShellOperationsOutsideProductMode) {
  QSignalSpy portal_req(backend, &QmlBackend::productPortalRequested);
  QSignalSpy retry(backend, &QmlBackend::productPortalRetryRequested);
  QSignalSpy visibility(backend, &QmlBackend::productPortalVisibilityRequested);
  backend->returnToProductPortal();
  backend->retryProductPortal();
  backend->setProductPortalVisible(true);
  EXPECT_EQ(portal_req.count() + retry.count() + visibility.count(), 0);
  backend->prepareProductShell();
  EXPECT_TRUE(backend->productMode());
  EXPECT_FALSE(backend->discoveryEnabled());
  backend->retryProductPortal();
  EXPECT_EQ(retry.count(), 1);
  backend->returnToProductPortal();
  EXPECT_EQ(portal_req.count(), 1);
}

TEST_F(ProductRoad, ExtensionOfferAndExpiry) {
  streamtest::Tunnel tunnel;
  STREAMTEST_REQUIRE_TUNNEL(tunnel);
  QTemporaryDir dir;
  launch();
  auto *c = doubles.client;
  QPointer<StreamSession> stream = new StreamSession(streamtest::MakeInfo(dir), backend);
  A::setSession(*backend, stream);
  A::seams(*backend).stream_connected = [](StreamSession *) { return true; };
  backend->setProductLaunchLoading(false);
  QSignalSpy offer(backend, &QmlBackend::productSessionPortalRequested);
  c->active_id = "sess-1";
  auto at = [&](int seconds) {
    A::deadline(*backend).startForDuration(qint64(seconds) * 1000);
    A::tick(*backend);
  };
  at(901);
  EXPECT_EQ(offer.count(), 0);
  at(900);
  ASSERT_EQ(offer.count(), 1);
  EXPECT_EQ(offer.at(0).at(0).toUrl().toString(), "https://portal.vantro.invalid/painel/prorrogacao?session=sess-1");
  at(899);
  EXPECT_EQ(offer.count(), 1);
  c->active_id = "sess-2";
  at(120);
  EXPECT_EQ(offer.count(), 1);
  at(121);
  EXPECT_EQ(offer.count(), 2);
  c->active_id = "sess-3";
  A::setDemo(*backend, true);
  at(500);
  EXPECT_EQ(offer.count(), 2);
  A::setDemo(*backend, false);
  A::setSession(*backend, nullptr);
  delete stream;

  // Expiry without a stream: the error and the portal home at once, and only once.
  QSignalSpy portal_req(backend, &QmlBackend::productPortalRequested);
  A::deadline(*backend).startForDuration(1000);
  A::remainingTimer(*backend)->start();
  platform::clock_advance_us(1000 * 1000);
  A::tick(*backend);
  ASSERT_EQ(errors->count(), 1);
  EXPECT_EQ(errors->at(0).at(0).toString(), "Tempo esgotado");
  EXPECT_EQ(errors->at(0).at(1).toString(), "Sua sessao terminou.");
  EXPECT_EQ(portal_req.count(), 1);
  EXPECT_FALSE(A::remainingTimer(*backend)->isActive());
  A::tick(*backend);
  EXPECT_EQ(errors->count(), 1);
  EXPECT_EQ(backend->productRemainingSeconds(), -1);
}

}  // namespace
