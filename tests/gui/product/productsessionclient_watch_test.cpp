// The active-session watch and the reports that frame a stream, scripted against the fake
// session service over real TLS with the scripted tunnel and the manual time.
#include "session_road.h"

using namespace product_test;

namespace {

const std::string kWatchRoute = std::string("GET ") + kStatusPath + "?watch=1";
const QString kEnded = "ended:Sessao encerrada|Esta sessao foi encerrada.";
const QString kTimeUp = "ended:Tempo esgotado|Sua sessao terminou.";
const QString kWaiting = "progress:Verificando estado do console, reconectando automaticamente em instantes...";

class SessionWatch : public SessionRoad {
 public:
  // The next watch comes exactly `ms` after the previous reply was handled.
  void expectNextWatchAfter(qint64 ms) {
    const size_t before = watches();
    spinFor(150);
    advance(ms - 1, 150);
    EXPECT_EQ(watches(), before) << "too early, expected after " << ms;
    time.advance(1);
    EXPECT_TRUE(spinUntil([&] { return watches() == before + 1; })) << "no watch after " << ms;
  }
  // Up and watched once with these replies.
  void watchWith(std::vector<fakewebapi::Response> replies) {
    bringUp();
    for (int i = 0; i < 3; ++i)
      pushTunnel();  // a connect, refresh or disconnect that may follow
    service->script(kWatchRoute, std::move(replies));
    advance(3000, 0);
    ASSERT_TRUE(spinUntil([&] { return watches() >= 1; }));
  }
  std::string readyReply(const QJsonObject &extra) {
    QJsonObject reply{{"status", "READY"}};
    for (auto it = extra.begin(); it != extra.end(); ++it)
      reply.insert(it.key(), it.value());
    return QJsonDocument(reply).toJson(QJsonDocument::Compact).toStdString();
  }
  QString activeExpiry() { return ready.value(0).expiresAt.toString(Qt::ISODateWithMs); }
  std::vector<std::string> tunnelRequests() { return scripted_transport::record().requests; }
};

TEST_F(SessionWatch, UnchangedRepliesAndRetryDelays) {
  bringUp();
  service->script(kWatchRoute, {json(200, readyReply({{"retryAfterMs", 50}})),
                                json(200, readyReply({{"retryAfterMs", 60000}})),
                                json(200, readyReply({{"retryAfterMs", 0}})),
                                json(200, readyReply({{"retryAfterMs", -5}})), json(200, readyReply({}))});
  advance(2999, 150);
  EXPECT_EQ(watches(), 0u);
  time.advance(1);
  ASSERT_TRUE(spinUntil([&] { return watches() == 1; }));
  expectNextWatchAfter(1000);
  expectNextWatchAfter(10000);
  expectNextWatchAfter(3000);
  expectNextWatchAfter(3000);
  const auto watch = requestsTo(kStatusPath).back();
  EXPECT_EQ(watch.query, "watch=1");
  EXPECT_EQ(watch.header("Authorization"), std::string("Bearer ") + kStatusToken);
  EXPECT_EQ(watch.header("X-Vantro-Visual-Protocol"), "1");
  EXPECT_EQ(count("ended:"), 0);
}

TEST_F(SessionWatch, StatusQueryIsKept) {
  const std::string withQuery = statusUrl() + "?a=1";
  service->script(std::string("POST ") + kRedeemPath,
                  {json(202, preparation("PREPARING", {{"statusUrl", QString::fromStdString(withQuery)}}))});
  service->script(std::string("GET ") + kStatusPath, {json(200, sessionBody())});
  service->script(std::string("GET ") + kStatusPath + "?a=1&watch=1", {json(200, readyReply({}))});
  makeClient();
  pushKey();
  pushTunnel();
  request();
  ASSERT_TRUE(advanceUntil([&] { return !ready.isEmpty(); }, 5000));
  advance(3000, 0);
  ASSERT_TRUE(spinUntil([&] { return watches() == 1; }));
  EXPECT_EQ(requestsTo(kStatusPath).back().query, "a=1&watch=1");
}

TEST_F(SessionWatch, ServerClockEndsTheSession) {
  bringUp();
  const QDateTime end = ready[0].expiresAt;
  service->script(kWatchRoute, {json(200, readyReply({{"serverTime", end.addSecs(1).toString(Qt::ISODateWithMs)},
                                                      {"expiresAt", end.toString(Qt::ISODateWithMs)}}))});
  advance(3000, 0);
  ASSERT_TRUE(spinUntil([&] { return count("ended:") == 1; }));
  EXPECT_EQ(last("ended:"), kTimeUp);
  const auto tunnel = tunnelRequests();
  EXPECT_EQ(tunnel.back(), std::string(R"({"command":"disconnect","sessionId":")") + kSessionId + "\"}");
}

TEST_F(SessionWatch, LaterExpiryRefreshesTheTunnel) {
  bringUp();
  const QDateTime now = time.utcNow();
  const QJsonObject authorization{{"payload", "bmV3LXBheWxvYWQ"}, {"signature", "bmV3LXNpZw"}};
  service->script(kWatchRoute,
                  {json(200, readyReply({{"serverTime", now.toString(Qt::ISODateWithMs)},
                                         {"expiresAt", now.addSecs(7200).toString(Qt::ISODateWithMs)},
                                         {"tunnelAuthorization", authorization},
                                         {"networkRevision", "rev-2"}})),
                   json(200, readyReply({}))});
  pushTunnel();  // the refresh
  advance(3000, 0);
  ASSERT_TRUE(spinUntil([&] { return count("deadline:") == 1; }));
  EXPECT_EQ(last("deadline:"), "deadline:7200000");
  EXPECT_NE(tunnelRequests().back().find(R"("command":"refresh")"), std::string::npos);
  EXPECT_NE(tunnelRequests().back().find("bmV3LXBheWxvYWQ"), std::string::npos);
  expectNextWatchAfter(3000);
}

// A watch answer far past the size bound is not read: no refresh, no new deadline, the watch
// goes on as after any answer it cannot read.
TEST_F(SessionWatch, AnswerPastTheSizeBoundIsNotRead) {
  bringUp();
  const QDateTime now = time.utcNow();
  const QJsonObject later{{"status", "READY"},
                          {"serverTime", now.toString(Qt::ISODateWithMs)},
                          {"expiresAt", now.addSecs(7200).toString(Qt::ISODateWithMs)},
                          {"tunnelAuthorization", QJsonObject{{"payload", "bmV3LXBheWxvYWQ"}, {"signature", "bmV3LXNpZw"}}},
                          {"networkRevision", "rev-2"}};
  service->script(kWatchRoute, {json(200, pastTheBound(later)), json(200, readyReply({}))});
  pushTunnel();  // a refresh, should one be asked for
  const size_t tunnelBefore = tunnelRequests().size();
  advance(3000, 0);
  ASSERT_TRUE(spinUntil([&] { return watches() == 1; }));
  expectNextWatchAfter(3000);
  EXPECT_EQ(count("deadline:"), 0);
  EXPECT_EQ(tunnelRequests().size(), tunnelBefore);
  EXPECT_EQ(count("ended:"), 0);
}

TEST_F(SessionWatch, ChangedRepliesThatCannotApply) {
  bringUp();
  const QDateTime now = time.utcNow();
  const QString later = now.addSecs(7200).toString(Qt::ISODateWithMs);
  // Without an authorization: no refresh, the deadline left alone.
  service->script(kWatchRoute, {json(200, readyReply({{"serverTime", now.toString(Qt::ISODateWithMs)},
                                                      {"expiresAt", later}})),
                                json(200, readyReply({{"serverTime", now.toString(Qt::ISODateWithMs)},
                                                      {"expiresAt", later},
                                                      {"tunnelAuthorization",
                                                       QJsonObject{{"payload", "p"}, {"signature", "s"}}}})),
                                json(200, readyReply({}))});
  pushTunnel("refresh refused");
  const size_t tunnelBefore = tunnelRequests().size();
  advance(3000, 0);
  ASSERT_TRUE(spinUntil([&] { return watches() == 1; }));
  expectNextWatchAfter(3000);
  EXPECT_EQ(tunnelRequests().size(), tunnelBefore);
  // A refresh that fails: again after 1500 ms.
  ASSERT_TRUE(spinUntil([&] { return tunnelRequests().size() == tunnelBefore + 1; }));
  expectNextWatchAfter(1500);
  EXPECT_EQ(count("deadline:"), 0);
}

// A new network revision without a server time refreshes the tunnel and keeps the deadline,
// which still ends the session at its booked time.
TEST_F(SessionWatch, RevisionWithoutServerTimeKeepsTheDeadline) {
  service->script(std::string("POST ") + kRedeemPath, {json(202, preparation("PREPARING"))});
  service->script(std::string("GET ") + kStatusPath, {json(200, sessionBody(20000))});
  service->script(std::string("POST ") + kStatusPath + "/activity", {json(204, "")});
  service->script(kWatchRoute,
                  {json(200, readyReply({{"networkRevision", "rev-2"},
                                         {"tunnelAuthorization", QJsonObject{{"payload", "p2"}, {"signature", "s2"}}}}))});
  makeClient();
  pushKey();
  pushTunnel();
  for (int i = 0; i < 10; ++i)
    pushTunnel();  // refreshes
  request();
  ASSERT_TRUE(advanceUntil([&] { return !ready.isEmpty(); }, 5000));
  advance(3000, 0);
  ASSERT_TRUE(spinUntil([&] { return tunnelRequests().size() == 3; }));  // key, connect, refresh
  ASSERT_TRUE(advanceUntil([&] { return count("ended:") == 1; }, 25000, 500));
  EXPECT_EQ(last("ended:"), kTimeUp);
  EXPECT_EQ(count("deadline:"), 0);
}

TEST_F(SessionWatch, EndingAndTransientReplies) {
  struct Row {
    const char *what;
    fakewebapi::Response reply;
    QString ended;         // empty: transient
    qint64 nextWatch = 0;  // for transient rows
  };
  auto withCode = [](int status, const char *code, const char *message = nullptr) {
    QJsonObject body{{"code", code}};
    if (message)
      body.insert("message", message);
    return json(status, QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString());
  };
  fakewebapi::Response dropped;
  dropped.close_without_answer = true;
  std::vector<Row> rows = {
      {"401", json(401, ""), kEnded.left(6) + "Acesso indisponivel|Esta sessao foi encerrada."},
      {"403 with message", json(403, R"({"message":"bloqueado","code":"USER_ACCESS_BLOCKED"})"),
       "ended:Acesso bloqueado|bloqueado"},
      {"409 without code", json(409, ""), "ended:Acesso indisponivel|Esta sessao foi encerrada."},
      {"410", json(410, "{}"), "ended:Acesso indisponivel|Esta sessao foi encerrada."},
      {"426", withCode(426, "CLIENT_UPDATE_REQUIRED", "atualize"), "ended:Atualizacao necessaria|atualize"},
      {"SESSION_ACCESS_REPLACED", withCode(400, "SESSION_ACCESS_REPLACED", "m"), "ended:Sessao transferida|m"},
      {"SESSION_CREDENTIAL_EXPIRED", withCode(400, "SESSION_CREDENTIAL_EXPIRED", "m"), "ended:Credencial expirada|m"},
      {"SESSION_ENDED", withCode(400, "SESSION_ENDED", "m"), "ended:Sessao encerrada|m"},
      {"SESSION_ENDED_POLICY_VIOLATION", withCode(400, "SESSION_ENDED_POLICY_VIOLATION", "m"),
       "ended:Sessao encerrada por violacao de uso|m"},
      {"SESSION_ENDED_BY_OPERATOR", withCode(400, "SESSION_ENDED_BY_OPERATOR", "m"),
       "ended:Sessao encerrada pela unidade|m"},
      {"SESSION_FAILED", withCode(400, "SESSION_FAILED", "m"), "ended:Falha na sessao|m"},
      {"200 without status", json(200, "{}"), kEnded},
      {"unknown status", json(200, R"({"status":"PAUSED"})"), kEnded},
      {"500", json(500, ""), {}, 3000},
      {"400 with another code", withCode(400, "SOMETHING", "m"), {}, 3000},
      {"dropped connection", dropped, {}, 3000},
      {"not an object", json(200, "[]"), {}, 3000},
      {"202 with an unrelated code", json(202, R"({"code":"PLEASE_WAIT"})"), {}, 1500},
  };
  for (Row &row : rows) {
    SCOPED_TRACE(row.what);
    freshFake();
    std::vector<fakewebapi::Response> replies{row.reply};
    if (row.reply.close_without_answer)
      replies.push_back(row.reply);  // Qt's own resend of a dropped request
    replies.push_back(json(200, readyReply({})));
    watchWith(replies);
    if (row.ended.isEmpty()) {
      if (row.reply.close_without_answer) {
        ASSERT_TRUE(spinUntil([&] { return watches() == 2; }));
      }
      const size_t before = watches();
      spinFor(150);
      advance(row.nextWatch - 1, 150);
      EXPECT_EQ(watches(), before);
      time.advance(1);
      EXPECT_TRUE(spinUntil([&] { return watches() == before + 1; }));
      EXPECT_EQ(count("ended:"), 0);
      if (row.nextWatch == 1500) {
        EXPECT_EQ(last("progress:"), kWaiting);
      }
      continue;
    }
    ASSERT_TRUE(spinUntil([&] { return count("ended:") == 1; }));
    EXPECT_EQ(last("ended:"), row.ended);
    const auto tunnel = tunnelRequests();
    EXPECT_EQ(tunnel.back(), std::string(R"({"command":"disconnect","sessionId":")") + kSessionId + "\"}");
    advance(10000, 100);
    EXPECT_EQ(watches(), 1u);
  }
}

TEST_F(SessionWatch, ExpiredDeadlineEndsWithoutRequest) {
  service->script(std::string("POST ") + kRedeemPath, {json(202, preparation("PREPARING"))});
  service->script(std::string("GET ") + kStatusPath, {json(200, sessionBody(2000))});
  service->script(std::string("POST ") + kStatusPath + "/activity", {json(204, "")});
  makeClient();
  pushKey();
  pushTunnel();
  request();
  ASSERT_TRUE(advanceUntil([&] { return !ready.isEmpty(); }, 5000, 10));
  advance(3000, 0);
  ASSERT_TRUE(spinUntil([&] { return count("ended:") == 1; }));
  EXPECT_EQ(last("ended:"), kTimeUp);
  EXPECT_EQ(watches(), 0u);
}

TEST_F(SessionWatch, LateReplyAfterRearmChangesNothing) {
  fakewebapi::Response slow = json(200, R"({"status":"GONE"})");
  slow.delay_ms = 400;
  watchWith({slow, json(200, readyReply({}))});
  client->recoverActiveSession();  // re-arms the loop meanwhile
  spinFor(700);
  EXPECT_EQ(count("ended:"), 0);
  EXPECT_EQ(count("recoveryStarted"), 1);
}

TEST_F(SessionWatch, ResumeRepollsAndReactivates) {
  watchWith({json(200, readyReply({{"visualState", QJsonObject{{"phase", "RESUMING"}, {"generation", 1}}}})),
             json(200, readyReply({{"visualState", QJsonObject{{"phase", "RUNNING"}, {"generation", 1}}}}))});
  ASSERT_TRUE(spinUntil([&] { return count("recoveryStarted") == 1; }));
  ASSERT_TRUE(advanceUntil([&] { return ready.size() == 2; }, 5000));
  EXPECT_EQ(ready[1].sessionId, kSessionId);
  spinFor(100);
  EXPECT_EQ(kindCount("CONNECTING"), 1);
}

TEST_F(SessionWatch, ConnectedReports) {
  const std::string connected = std::string(kStatusPath) + "/connected";
  bringUp();
  service->script("POST " + connected, {json(409, ""), json(503, ""), json(404, "")});
  client->confirmConnected();
  ASSERT_TRUE(waitForRequest(*fake, "POST", connected, 1));
  for (size_t n = 2; n <= 3; ++n) {
    spinFor(150);
    advance(1999, 150);
    EXPECT_EQ(count("POST", connected), n - 1);
    time.advance(1);
    ASSERT_TRUE(waitForRequest(*fake, "POST", connected, n));
  }
  spinFor(150);
  advance(5000, 150);
  EXPECT_EQ(count("POST", connected), 3u);  // 404 ends the retries
  const auto report = requestsTo(connected).front();
  EXPECT_EQ(report.query, "");
  EXPECT_EQ(report.header("Authorization"), std::string("Bearer ") + kStatusToken);
  EXPECT_EQ(kindCount("CONNECTED"), 1);
}

TEST_F(SessionWatch, ConnectedAcceptedOnceAndTrailingSlash) {
  const std::string slashPath = std::string(kStatusPath) + "/";
  service->script(std::string("POST ") + kRedeemPath,
                  {json(202, preparation("PREPARING", {{"statusUrl", QString::fromStdString(statusUrl() + "/?x=2")}}))});
  service->script("GET " + slashPath, {json(200, sessionBody())});
  service->script("GET " + slashPath + "?x=2&watch=1", {json(200, readyReply({}))});
  service->script("POST " + slashPath + "connected", {json(204, "")});
  service->script("POST " + slashPath + "/activity", {json(204, "")});
  makeClient();
  pushKey();
  pushTunnel();
  request();
  ASSERT_TRUE(advanceUntil([&] { return !ready.isEmpty(); }, 5000));
  client->confirmConnected();
  ASSERT_TRUE(waitForRequest(*fake, "POST", slashPath + "connected", 1));
  spinFor(150);
  client->confirmConnected();
  // "/activity" is appended as it is: CONNECTING, CONNECTED, CONNECTED.
  ASSERT_TRUE(waitForRequest(*fake, "POST", slashPath + "/activity", 3));
  spinFor(150);
  EXPECT_EQ(count("POST", slashPath + "connected"), 1u);
}

TEST_F(SessionWatch, ConfirmedDuringRecoveryRestartsTheWatch) {
  bringUp();
  service->script(std::string("POST ") + kStatusPath + "/connected", {json(204, "")});
  client->recoverActiveSession();
  const size_t before = watches();
  client->confirmConnected();
  spinFor(150);
  advance(2999, 150);
  EXPECT_EQ(watches(), before);
  time.advance(1);
  EXPECT_TRUE(spinUntil([&] { return watches() == before + 1; }));
  advance(8000, 150);  // the recovery attempt was cancelled with the recovery
  EXPECT_EQ(count("recoveryFailed"), 0);
}

TEST_F(SessionWatch, DisconnectedOnlyForDemo) {
  bringUp();
  client->reportDisconnected();
  spinFor(200);
  EXPECT_EQ(count("POST", std::string(kStatusPath) + "/disconnected"), 0u);

  client.reset();
  ready.clear();
  QJsonObject demo = session();
  demo.insert("sessionMode", "DEMO");
  service->script(std::string("POST ") + kRedeemPath,
                  {json(202, preparation("PREPARING", {{"statusUrl", QString::fromStdString(statusUrl() + "?q=1")}}))});
  service->script(std::string("GET ") + kStatusPath, {json(200, QJsonDocument(demo).toJson().toStdString())});
  service->script(std::string("POST ") + kStatusPath + "/disconnected", {json(204, "")});
  makeClient();
  pushKey();
  pushTunnel();
  request();
  ASSERT_TRUE(advanceUntil([&] { return !ready.isEmpty(); }, 5000));
  client->reportDisconnected();
  ASSERT_TRUE(waitForRequest(*fake, "POST", std::string(kStatusPath) + "/disconnected"));
  const auto report = requestsTo(std::string(kStatusPath) + "/disconnected").front();
  EXPECT_EQ(report.body, "{}");
  EXPECT_EQ(report.query, "");
  EXPECT_EQ(report.header("Content-Type"), "application/json");
}

TEST_F(SessionWatch, FinishGuards) {
  bringUp();
  ProductSessionClientTestAccess::finish(*client, kSessionId, -1);
  ProductSessionClientTestAccess::finish(*client, "another-session", 0);
  spinFor(150);
  EXPECT_EQ(ProductSessionClientTestAccess::activeSessionId(*client), kSessionId);
  EXPECT_EQ(count("ended:"), 0);

  // A new launch while the tunnel disconnect is held suppresses the old end.
  service->script(kWatchRoute, {json(410, "")});
  scripted_transport::hold_next();
  advance(3000, 0);
  ASSERT_TRUE(spinUntil([] { return scripted_transport::wait_until_held(1); }));
  pushTunnel();  // the held disconnect
  pushKey();
  pushTunnel();
  service->script(std::string("GET ") + kStatusPath + "?watch=1", {json(200, readyReply({}))});
  request("a-newer-launch-token-0123456789");
  scripted_transport::release();
  ASSERT_TRUE(advanceUntil([&] { return ready.size() == 2; }, 5000));
  spinFor(150);
  EXPECT_EQ(count("ended:"), 0);
}

}  // namespace
