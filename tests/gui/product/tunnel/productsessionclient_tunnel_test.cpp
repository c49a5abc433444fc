// The session client over the real tunnel library in the namespace harness: the client and the
// fake session service run in the client namespace; the fake hands out an authorization signed
// with the build's test key for the harness's wireguard-go gateway.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTemporaryDir>

#include <string>

#include "e2e/tunnel_fixture.h"
#include "fakewebapi.h"
#include "gui/session_answer.h"
#include "harness/netns_harness.h"
#include "productsessionclient.h"
#include "tunnel/auth_signer.h"

namespace {

const char kRedeemPath[] = "/api/client/sessions/redeem";

class SessionTunnel : public vantro_harness::NetnsTest {
 public:
  // The road from launch to the tunnel's answer; the outcome as "ready" or "failed:title|text".
  QString launch(EVP_PKEY *key) {
    QTemporaryDir home;
    for (const char *name : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "HOME"})
      qputenv(name, home.path().toUtf8());
    vantro_harness::ScopedNetns in(gateway().env("CLIENT_NS"));
    int argc = 1;
    char name[] = "gui_product_tunnel_tests";
    char *argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName("Marlesk Games");
    QCoreApplication::setApplicationName("Vantro");

    fakewebapi::FakeWebApi fake;
    EXPECT_TRUE(fake.start());
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setCaCertificates(tls.caCertificates() + QSslCertificate::fromPath(QString::fromStdString(fake.ca_file())));
    QSslConfiguration::setDefaultConfiguration(tls);
    qputenv("QUORVEL_SESSION_API_URL", (fake.base_url() + kRedeemPath).c_str());

    fake.set_handler([&](const fakewebapi::Request &request) {
      fakewebapi::Response response;
      const QJsonObject body = QJsonDocument::fromJson(QByteArray::fromStdString(request.body)).object();
      const std::string client = body.value("wireguardPublicKey").toString().toStdString();
      std::string hex;
      if (request.path != kRedeemPath || !tunnelfix::KeyHex(client, &hex) || !gateway().AddPeer(hex)) {
        response.status = 400;
        return response;
      }
      vtest::Doc d = vtest::Doc::Valid();
      d.Set("sessionId", "\"" + std::string(tunnelfix::kSessionId) + "\"");
      d.Set("clientPublicKey", "\"" + client + "\"");
      d.Set("endpoint", "\"" + gateway().env("GATEWAY_ENDPOINT") + "\"");
      d.Set("serverPublicKey", "\"" + gateway().env("GATEWAY_PUBLIC_KEY") + "\"");
      d.Set("address", "\"" + gateway().env("CLIENT_ADDR") + "/32\"");
      d.Set("allowedIps", "[\"" + gateway().env("CONSOLE_ADDR") + "/32\"]");
      d.Set("expiresAt", "\"" + tunnelfix::Rfc3339(time(nullptr) + 600) + "\"");
      const std::string payload = d.Text();
      const QJsonObject session = vtest::SessionAnswer(key, payload, tunnelfix::kSessionId,
                                                       QString::fromStdString(gateway().env("CONSOLE_ADDR")));
      response.body = QJsonDocument(session).toJson(QJsonDocument::Compact).toStdString();
      return response;
    });

    QString outcome;
    {
      ProductSessionClient client;
      QObject::connect(&client, &ProductSessionClient::sessionReady, [&](const ProductSessionInfo &info) {
        outcome = "ready";
        EXPECT_GT(info.remainingMilliseconds, 3500000);
      });
      QObject::connect(&client, &ProductSessionClient::sessionFailed,
                       [&](const QString &title, const QString &text) { outcome = "failed:" + title + "|" + text; });
      client.requestSession({QUrl(), "launch-token-0123456789abcdef"});
      QElapsedTimer timer;
      timer.start();
      while (outcome.isEmpty() && timer.elapsed() < 30000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    fake.stop();
    qunsetenv("QUORVEL_SESSION_API_URL");
    return outcome;
  }
};

TEST_F(SessionTunnel, ReadyOnceTheConsoleAnswers) {
  vtest::Pkey key;
  VTEST_REQUIRE_SIGNING_KEY(key);
  VANTRO_NETNS_UP();
  EXPECT_EQ(launch(key.get()), "ready");
}

TEST_F(SessionTunnel, ClosedConsolePortFails) {
  vtest::Pkey key;
  VTEST_REQUIRE_SIGNING_KEY(key);
  VANTRO_NETNS_UP_WITHOUT_ECHO();
  EXPECT_EQ(launch(key.get()), "failed:Falha ao ativar a rede|console indisponivel pela rede privada");
}

}  // namespace
