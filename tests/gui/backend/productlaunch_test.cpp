// The launch road with the real session client: a portal link reaches the fake session
// service, whose answer carries a tunnel authorization signed with the build's test key; the
// client brings the in-process tunnel up to the test's console, and its session reaches the
// stream creation.
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QSignalSpy>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QUrlQuery>

#include "backend_access.h"
#include "backend_doubles.h"
#include "real_window.h"
#include "fakewebapi.h"
#include "gui/session_answer.h"
#include "platform/clock.h"
#include "stream_fixture.h"
#include "streamsession.h"

namespace {

using A = QmlBackendTestAccess;

// Serves both as the path that the fake service answers and as the end of the address given to the
// client, so the two cannot drift apart.
const char kRedeemPath[] = "/api/client/sessions/redeem";
// Holds "_" and "-" besides letters and digits, so the test also shows that they pass from the
// link to the request body unchanged.
const QString kToken = QStringLiteral("abcdefghij_-KLMNOP12");

fakewebapi::Response json(int status, const QJsonObject &body) {
  fakewebapi::Response r;
  r.status = status;
  r.content_type = "application/json";
  r.body = QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString();
  return r;
}

TEST(ProductLaunch, LinkToStreamThroughTheRealClientAndTunnel) {
  backendtest::TestSettings store;
  QmlMainWindow *window = nullptr;
  streamtest::Tunnel tunnel(false);
  // Without the test key the build could not accept the authorization that the fake service signs,
  // so there is nothing to check.
  if (vtest::TestKeyPath().empty()) GTEST_SKIP() << "this build verifies with a key of its own";
  ASSERT_NE(tunnel.key(), nullptr);

  fakewebapi::FakeWebApi service;
  // Guards the two strings that the handler writes and the test reads, as the service may answer
  // on a thread of its own.
  std::mutex m;
  std::string redeemed_token, redeemed_key;
  service.set_handler([&](const fakewebapi::Request &r) {
    if (r.method != "POST" || r.path != kRedeemPath) return json(404, {});
    const QJsonObject body = QJsonDocument::fromJson(QByteArray::fromStdString(r.body)).object();
    const std::string client = body.value("wireguardPublicKey").toString().toStdString();
    {
      std::lock_guard<std::mutex> lock(m);
      redeemed_token = body.value("token").toString().toStdString();
      redeemed_key = client;
    }
    // The authorization is made for the public key in the request, so it can only be built and
    // signed once the client has asked.
    const std::string payload = vtest::DocFor(client).Text();
    return json(200, vtest::SessionAnswer(tunnel.key(), payload, vtest::kSessionA, vtest::kConsoleAddr));
  });
  ASSERT_TRUE(service.start());
  const QSslConfiguration tls_before = QSslConfiguration::defaultConfiguration();
  QSslConfiguration tls = tls_before;
  // The service's certificate comes from a CA of its own, which the client's TLS has to accept.
  // The default configuration is process-wide, so the old one is kept and put back at the end.
  tls.addCaCertificates(QSslCertificate::fromPath(QString::fromStdString(service.ca_file())));
  QSslConfiguration::setDefaultConfiguration(tls);
  qputenv("QUORVEL_SESSION_API_URL", (service.base_url() + kRedeemPath).c_str());
  platform::clock_set_manual(true);

  auto *backend = backendtest::window_backend(window, store.settings);
  QSignalSpy announced(backend, &QmlBackend::sessionChanged);
  QSignalSpy errors(backend, &QmlBackend::sessionError);
  QUrl link(QStringLiteral("quorvel://iniciar"));
  QUrlQuery query;
  query.addQueryItem("token", kToken);
  link.setQuery(query);
  ASSERT_TRUE(backend->handleProductLaunchUrl(link, backend->productPortalUrl()));
  // No event has been handled since the call, so the loading state must be set by the call itself
  // and not by the service's answer.
  EXPECT_TRUE(backend->productLaunchLoading());
  EXPECT_EQ(backend->productLaunchStatusText(), "Validando acesso...");

  // An error ends the wait too, so a refused launch fails at once with its message instead of
  // after 30 seconds.
  EXPECT_TRUE(streamtest::PumpUntil([&] { return announced.count() > 0 || errors.count() > 0; }, 30000));
  ASSERT_EQ(errors.count(), 0) << errors.at(0).at(0).toString().toStdString() << ": "
                               << errors.at(0).at(1).toString().toStdString();
  EXPECT_EQ(announced.count(), 1);
  {
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ(redeemed_token, kToken.toStdString());
    // A WireGuard key is 32 bytes, which is 44 characters in base64 with the padding.
    EXPECT_EQ(redeemed_key.size(), 44u);  // the key the tunnel prepared
  }
  EXPECT_NE(VantroLinuxActiveHandle(), 0u);
  const StreamSessionConnectInfo &info = A::lastInfo(*backend);
  EXPECT_EQ(info.host, QString::fromLatin1(vtest::kConsoleAddr));
  // Eight characters filled up with zero bytes to 16.
  EXPECT_EQ(info.regist_key, QByteArray("0a1b2c3d") + QByteArray(8, '\0'));
  EXPECT_EQ(info.morning, QByteArray("0123456789abcdef"));

  // The pointer turns null if the session is deleted meanwhile, so the quit is sent only to one
  // that still exists.
  QPointer<StreamSession> stream = backend->qmlSession();
  if (stream) A::quit(*backend, stream, VEXLIN_QUIT_REASON_STOPPED, QString());
  backendtest::spin();
  A::attachLog(nullptr);
  delete window;
  backendtest::spin();
  platform::clock_set_manual(false);
  qunsetenv("QUORVEL_SESSION_API_URL");
  QSslConfiguration::setDefaultConfiguration(tls_before);
}

}  // namespace
