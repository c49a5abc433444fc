// The establishing road: key, redeem, polls and activation against the fake session service
// over real TLS, with the scripted tunnel and the manual time source.
#include <QJsonDocument>

#include "session_road.h"

using namespace product_test;

namespace {

QStringList *loggedMessages = nullptr;

void captureMessage(QtMsgType, const QMessageLogContext &, const QString &message) {
  if (loggedMessages)
    loggedMessages->append(message);
}

const QString kPreparing = "progress:Preparando sua sessão...";
const QString kGameReady = "progress:Jogo pronto. Aguardando o horário da sessão...";
const QString kActivating = "progress:Ativando conexão segura...";

std::string redeemRoute() { return std::string("POST ") + kRedeemPath; }
std::string pollRoute() { return std::string("GET ") + kStatusPath; }
std::string activityRoute() { return std::string("POST ") + kStatusPath + "/activity"; }

TEST_F(SessionRoad, LaunchBecomesReady) {
  QStringList logged;
  loggedMessages = &logged;
  const QtMessageHandler previous = qInstallMessageHandler(captureMessage);

  service->script(redeemRoute(), {json(202, preparation("SCHEDULED", {{"retryAfterMs", 100}}))});
  service->script(pollRoute(), {json(202, preparation("PREPARED")), json(200, sessionBody())});
  service->script(activityRoute(), {json(204, "")});
  makeClient();
  pushKey();
  pushTunnel();
  request();
  ASSERT_TRUE(waitForRequest(*fake, "POST", kRedeemPath));
  scripted_transport::hold_next();  // the connect
  ASSERT_TRUE(advanceUntil([&] { return events.contains(kActivating); }, 5000));
  ASSERT_TRUE(scripted_transport::wait_until_held(5000));
  time.advance(1500);  // the tunnel takes its time; it counts against the session
  scripted_transport::release();
  ASSERT_TRUE(spinUntil([&] { return !ready.isEmpty(); }));
  ASSERT_TRUE(waitForRequest(*fake, "POST", std::string(kStatusPath) + "/activity"));

  EXPECT_EQ(events, (QStringList{kPreparing, kGameReady, kActivating, QString("ready:") + kSessionId}));
  EXPECT_EQ(ready[0].remainingMilliseconds, 3600000 - 1500);

  const auto redeems = requestsTo(kRedeemPath);
  ASSERT_EQ(redeems.size(), 1u);
  const auto &redeem = redeems[0];
  EXPECT_EQ(redeem.header("Authorization"), std::string("Bearer ") + kLaunchToken);
  EXPECT_EQ(redeem.header("X-Quorvel-Token"), kLaunchToken);
  EXPECT_EQ(redeem.header("X-Vantro-Visual-Protocol"), "1");
  EXPECT_EQ(redeem.header("Accept"), "application/json");
  EXPECT_EQ(redeem.header("Content-Type"), "application/json");
  const QJsonObject body = QJsonDocument::fromJson(QByteArray::fromStdString(redeem.body)).object();
  EXPECT_EQ(body.value("token").toString(), kLaunchToken);
  EXPECT_EQ(body.value("clientTunnelProtocol").toInt(), 2);
  EXPECT_TRUE(body.value("clientTunnelProtocol").isDouble());
  EXPECT_EQ(body.value("clientChannel").toString(), "desktop");
  EXPECT_EQ(body.value("clientReadReceipts").toBool(false), true);
  EXPECT_EQ(body.value("clientVersion").toString(), "0.6.17");
  EXPECT_EQ(body.value("installationId").toString(), ProductSessionClient::installationId());
  EXPECT_EQ(body.value("installationId").toString().size(), 36);
  EXPECT_EQ(body.value("wireguardPublicKey").toString(), kGoodKey);
  EXPECT_NE(redeem.body.find("\"clientTunnelProtocol\":2"), std::string::npos);

  const auto polls = requestsTo(kStatusPath);
  ASSERT_EQ(polls.size(), 2u);
  for (const auto &poll : polls) {
    EXPECT_EQ(poll.method, "GET");
    EXPECT_EQ(poll.header("Authorization"), std::string("Bearer ") + kStatusToken);
    EXPECT_EQ(poll.header("X-Vantro-Visual-Protocol"), "1");
    EXPECT_EQ(poll.query, "");
  }
  const auto activities = requestsTo(std::string(kStatusPath) + "/activity");
  ASSERT_EQ(activities.size(), 1u);
  const QJsonObject event = QJsonDocument::fromJson(QByteArray::fromStdString(activities[0].body)).object();
  EXPECT_EQ(event.value("kind").toString(), "CONNECTING");
  EXPECT_EQ(event.value("sequence").toInt(), 1);
  EXPECT_TRUE(event.value("videoAgeMs").isNull());
  EXPECT_FALSE(event.contains("reasonCode"));
  EXPECT_EQ(activities[0].header("Authorization"), std::string("Bearer ") + kStatusToken);
  // Members in the documented order.
  const std::string &text = activities[0].body;
  EXPECT_EQ(text.rfind("{\"eventId\":\"", 0), 0u) << text;
  EXPECT_LT(text.find("\"runId\""), text.find("\"sequence\":1,\"kind\":\"CONNECTING\",\"videoAgeMs\":null}"));

  const auto tunnel = scripted_transport::record().requests;
  ASSERT_EQ(tunnel.size(), 2u);
  EXPECT_EQ(tunnel[0], R"({"command":"prepare-key"})");
  EXPECT_NE(tunnel[1].find(R"("command":"connect")"), std::string::npos);
  EXPECT_NE(tunnel[1].find(R"("authorizationPayload":"cGF5bG9hZA")"), std::string::npos);

  qInstallMessageHandler(previous);
  loggedMessages = nullptr;
  for (const QString &message : logged) {
    EXPECT_FALSE(message.contains(kLaunchToken)) << message.toStdString();
    EXPECT_FALSE(message.contains(kStatusToken)) << message.toStdString();
  }
}

TEST_F(SessionRoad, ImmediateRedeemHasNoEventAndNoWatch) {
  service->script(redeemRoute(), {json(200, sessionBody())});
  makeClient();
  pushKey();
  pushTunnel();
  request();
  ASSERT_TRUE(spinUntil([&] { return !ready.isEmpty(); }));
  advance(5000);
  EXPECT_EQ(count("GET", kStatusPath), 0u);
  EXPECT_EQ(count("POST", std::string(kStatusPath) + "/activity"), 0u);
}

// The refusals before anything is sent leave a running request alone.
TEST_F(SessionRoad, RefusalsKeepTheRunningRequest) {
  service->script(redeemRoute(), {json(202, preparation("PREPARING"))});
  service->script(pollRoute(), {json(200, sessionBody())});
  makeClient();
  pushKey();
  pushTunnel();
  request();
  ASSERT_TRUE(waitForRequest(*fake, "POST", kRedeemPath));
  request("   ");
  EXPECT_EQ(last("failed:"), "failed:Link invalido|O token de acesso não foi encontrado no link.");
  qputenv("QUORVEL_SESSION_API_URL", "http://10.0.0.1/api/client/sessions/redeem");
  request();
  EXPECT_EQ(last("failed:"), "failed:API invalida|A URL da API de sessão não é válida.");
  qputenv("QUORVEL_SESSION_API_URL", "ftp://127.0.0.1/x");
  request();
  qputenv("QUORVEL_SESSION_API_URL", "https:///nohost");
  request();
  EXPECT_EQ(count("failed:API invalida"), 3);
  ASSERT_TRUE(advanceUntil([&] { return !ready.isEmpty(); }, 5000));
  EXPECT_EQ(count("failed:"), 4);
}

TEST_F(SessionRoad, SecondRequestSilencesTheFirst) {
  fakewebapi::Response slow = json(202, preparation("PREPARING"));
  slow.delay_ms = 300;
  service->script(redeemRoute(), {slow, json(202, preparation("PREPARING"))});
  service->script(pollRoute(), {json(200, sessionBody())});
  makeClient();
  pushKey();
  pushKey();
  pushTunnel();
  request();
  ASSERT_TRUE(waitForRequest(*fake, "POST", kRedeemPath));
  request("second-token-0123456789abcdef");
  ASSERT_TRUE(advanceUntil([&] { return !ready.isEmpty(); }, 5000));
  advance(2000, 400);  // before the first watch
  EXPECT_EQ(ready.size(), 1);
  EXPECT_EQ(count("progress:Preparando"), 1);  // the first redeem's reply was dropped
  EXPECT_EQ(count("failed:"), 0);
  EXPECT_EQ(count("GET", kStatusPath), 1u);
}

// When the first poll comes after the redeem: exactly at the clamped delay.
TEST_F(SessionRoad, RetryDelaysAreClamped) {
  const struct {
    QJsonValue retry;
    qint64 delay;
  } rows[] = {{100, 250}, {60000, 5000}, {0, 1000}, {-5, 1000}, {QJsonValue::Undefined, 1000}, {"800", 800}};
  for (const auto &row : rows) {
    SCOPED_TRACE(row.delay);
    client.reset();
    QJsonObject extra;
    if (!row.retry.isUndefined())
      extra.insert("retryAfterMs", row.retry);
    service->script(redeemRoute(), {json(202, preparation("preparing", extra))});
    service->script(pollRoute(), {json(202, preparation("PREPARING"))});
    events.clear();
    makeClient();
    pushKey();
    const size_t before = count("GET", kStatusPath);
    request();
    ASSERT_TRUE(spinUntil([&] { return count("progress:") > 0; }));
    EXPECT_EQ(events.value(0), kPreparing);
    advance(row.delay - 1, 150);
    EXPECT_EQ(count("GET", kStatusPath), before);
    time.advance(1);
    EXPECT_TRUE(waitForRequest(*fake, "GET", kStatusPath, before + 1));
  }
}

}  // namespace
