// Network recovery and the transfer to another device, scripted against the fake session
// service over real TLS with the scripted tunnel and the manual time.
#include "session_road.h"

using namespace product_test;

namespace {

// The query is part of the route, which lets a script answer the watch of a running session
// differently from the polls before it, although both use the same path.
const std::string kWatchRoute = std::string("GET ") + kStatusPath + "?watch=1";
const std::string kHandoffPath = "/api/client/sessions/6f1c/handoff";
// Event name, code and text as recorded by the fixture. Every exhausted recovery ends with this
// same pair, whether attempts or time ran out.
const QString kCouldNotReconnect =
    "recoveryFailed:SESSION_NETWORK_RECOVERY_FAILED|Não foi possível reconectar agora. Volte ao portal para "
    "tentar novamente.";

class SessionRecovery : public SessionRoad {
 public:
  // Brings a session up by the long way, a redeem answered with PREPARING and one poll, and leaves
  // the watch, activity and tunnel answers ready for what the test does next. The changes replace
  // fields of the usual session.
  void upWithTunnelReplies(const QJsonObject &sessionChanges = {}) {
    QJsonObject s = session();
    for (auto it = sessionChanges.begin(); it != sessionChanges.end(); ++it)
      s.insert(it.key(), it.value());
    service->script(std::string("POST ") + kRedeemPath, {json(202, preparation("PREPARING"))});
    service->script(std::string("GET ") + kStatusPath, {json(200, QJsonDocument(s).toJson().toStdString())});
    service->script(kWatchRoute, {json(200, R"({"status":"READY"})")});
    service->script(std::string("POST ") + kStatusPath + "/activity", {json(204, "")});
    makeClient();
    pushKey();
    // The first reply serves the connect of the activation; the others are there for later
    // reconnects and disconnects.
    for (int i = 0; i < 4; ++i)
      pushTunnel();
    request();
    ASSERT_TRUE(advanceUntil([&] { return !ready.isEmpty(); }, 5000));
  }
  // Builds a valid request to hand the session over, with 30 s left on the manual clock. The
  // changes are applied last, so a test can spoil or replace one field and keep the rest valid.
  std::string handoff(const QJsonObject &changes = {}) {
    const QDateTime now = time.utcNow();
    QJsonObject body{{"code", "SESSION_TRANSFER_OUT_REQUESTED"},
                     {"handoffUrl", QString::fromStdString(fake->base_url() + kHandoffPath + "?h=1")},
                     {"serverTime", now.toString(Qt::ISODateWithMs)},
                     {"handoffDeadline", now.addSecs(30).toString(Qt::ISODateWithMs)},
                     {"accessGeneration", 7}};
    for (auto it = changes.begin(); it != changes.end(); ++it)
      body.insert(it.key(), it.value());
    return QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString();
  }
};

// Eight attempts are allowed, with growing delays, and the ninth call fails. A successful watch
// does not reset the count, because no new stream is confirmed in between.
TEST_F(SessionRecovery, AttemptsThenFailure) {
  upWithTunnelReplies();
  // The delays add up to 56 s, which stays inside the 60 s window, so it is the number of attempts
  // that ends the recovery here.
  const qint64 delays[] = {3000, 5000, 8000, 8000, 8000, 8000, 8000, 8000};
  for (int attempt = 0; attempt < 8; ++attempt) {
    SCOPED_TRACE(attempt);
    const size_t before = watches();
    client->recoverActiveSession();
    // The start is signalled for the first attempt and not again for the later ones.
    EXPECT_EQ(count("recoveryStarted"), 1);
    client->recoverActiveSession();  // while scheduled: only the event
    // One millisecond before the delay is over no watch may have gone out; the next millisecond
    // sends it.
    advance(delays[attempt] - 1, 100);
    EXPECT_EQ(watches(), before);
    time.advance(1);
    ASSERT_TRUE(spinUntil([&] { return watches() == before + 1; }));
    // Lets the answer be handled before the next round asks for another attempt.
    spinFor(100);
  }
  // The ninth round ends at once. Every call also reports a RECONNECTING event, so the two calls
  // in each of eight rounds and this one make 2 x 8 + 1 = 17.
  client->recoverActiveSession();
  ASSERT_TRUE(spinUntil([&] { return count("recoveryFailed") == 1; }));
  EXPECT_EQ(last("recoveryFailed"), kCouldNotReconnect);
  // Events travel on connections of their own, so they may reach the fake in any order.
  ASSERT_TRUE(spinUntil([&] { return kindCount("REMOTE_STREAM_ERROR") == 1 && kindCount("RECONNECTING") == 17; }));
  for (const auto &e : activityEvents()) {
    if (e.value("kind").toString() == "REMOTE_STREAM_ERROR") {
      EXPECT_EQ(e.value("reasonCode").toString(), "REMOTE_STREAM_ERROR");
    }
  }
  // The tunnel is taken down when recovery is given up, and nothing is sent to it afterwards.
  EXPECT_EQ(scripted_transport::record().requests.back(),
            std::string(R"({"command":"disconnect","sessionId":")") + kSessionId + "\"}");
  // Another 20 s must bring neither a new attempt that fails nor a repeated signal.
  advance(20000, 100);
  EXPECT_EQ(count("recoveryFailed"), 1);
}

TEST_F(SessionRecovery, WindowAndMissingSession) {
  // No session was requested, so there is nothing to recover. The failure is emitted inside the
  // call, which is why no wait follows it.
  makeClient();
  client->recoverActiveSession();
  EXPECT_EQ(last("recoveryFailed"),
            "recoveryFailed:SESSION_NETWORK_RECOVERY_FAILED|A sessão não possui dados para recuperar a conexão.");
  client.reset();
  events.clear();
  upWithTunnelReplies();
  client->recoverActiveSession();
  advance(3000, 100);
  // 3,000 ms and 57,000 ms use up the 60 s window exactly. This is just the second call, so time
  // and not the number of attempts makes it fail.
  advance(57000, 100);
  client->recoverActiveSession();
  ASSERT_TRUE(spinUntil([&] { return count("recoveryFailed") == 1; }));
  EXPECT_EQ(last("recoveryFailed"), kCouldNotReconnect);
}

// Follows a recovery that works: the watch brings a new tunnel authorization, the tunnel is
// connected with it, and watching resumes after the stream is confirmed.
TEST_F(SessionRecovery, RecoveredThenConfirmed) {
  upWithTunnelReplies();
  const QDateTime now = time.utcNow();
  service->script(kWatchRoute,
                  {json(200, QJsonDocument(QJsonObject{{"status", "ACTIVE"},
                                                       {"serverTime", now.toString(Qt::ISODateWithMs)},
                                                       {"expiresAt", now.addSecs(5400).toString(Qt::ISODateWithMs)},
                                                       {"tunnelAuthorization",
                                                        QJsonObject{{"payload", "cmVjb3Zlcg"}, {"signature", "c2ln"}}}})
                                 .toJson()
                                 .toStdString()),
                   json(200, R"({"status":"READY"})")});
  service->script(std::string("POST ") + kStatusPath + "/connected", {json(204, "")});
  client->recoverActiveSession();
  advance(3000, 0);
  ASSERT_TRUE(spinUntil([&] { return count("recovered") == 1; }));
  // The payload of the watch's answer must appear in the latest tunnel request, which shows that
  // the new authorization was used and not the one from the first activation.
  EXPECT_NE(scripted_transport::record().requests.back().find("cmVjb3Zlcg"), std::string::npos);
  // 5,400 s from the answer's own serverTime to its expiresAt. The manual clock has moved 3 s
  // since then, and those 3 s are not taken off.
  EXPECT_EQ(last("deadline:"), "deadline:5400000");
  const size_t after = watches();
  advance(10000, 150);
  EXPECT_EQ(watches(), after);  // the loop waits for the new stream
  // Confirmation starts the watch delay afresh: nothing at 2,999 ms, one watch at 3,000 ms.
  client->confirmConnected();
  advance(2999, 150);
  EXPECT_EQ(watches(), after);
  time.advance(1);
  EXPECT_TRUE(spinUntil([&] { return watches() == after + 1; }));
}

// A demo session has a much shorter window, unless the service reports that the console is
// resuming.
TEST_F(SessionRecovery, DemoWindow) {
  upWithTunnelReplies({{"sessionMode", "DEMO"}});
  client->recoverActiveSession();
  EXPECT_EQ(count("recoveryStarted"), 1);
  // The failure must come within 7 s, without a further call to recoverActiveSession.
  ASSERT_TRUE(advanceUntil([&] { return count("recoveryFailed") == 1; }, 7000, 250));
  EXPECT_EQ(last("recoveryFailed"), kCouldNotReconnect);

  // With a resume seen the window becomes 60 s.
  freshFake();
  upWithTunnelReplies({{"sessionMode", "DEMO"}});
  // The first watch reports the resume and the following ones do not, so the longer window has to
  // be remembered by the client.
  service->script(kWatchRoute, {json(200, R"({"status":"READY","visualState":{"phase":"RESUMING","generation":3}})"),
                                json(200, R"({"status":"READY"})")});
  client->recoverActiveSession();
  ASSERT_TRUE(advanceUntil([&] { return ready.size() == 2; }, 3000));  // re-polled and re-activated
  // 20 s is well past the 7 s within which the plain demo session had failed, so getting through
  // it shows the longer window. With the 5 s below, 25 s are spent, and the last wait of up to 40
  // s reaches beyond 60 s.
  advance(20000, 200);
  client->recoverActiveSession();  // inside the 60 s window: an attempt, no new signal
  advance(5000, 200);
  EXPECT_EQ(count("recoveryFailed"), 0);
  EXPECT_EQ(count("recoveryStarted"), 1);
  // The watch waits for the resume and gives up when the 60 s window is used up.
  ASSERT_TRUE(advanceUntil([&] { return count("recoveryFailed") == 1; }, 40000, 500));
  EXPECT_EQ(last("recoveryFailed"), kCouldNotReconnect);
}

// Runs a whole transfer three times. Each of the three codes says that the handoff no longer
// stands, and the client takes each one as the end of the transfer.
TEST_F(SessionRecovery, TransferOut) {
  const struct {
    const char *code;
  } completions[] = {{"SESSION_TRANSFER_HANDOFF_STALE"}, {"SESSION_ACCESS_REPLACED"},
                     {"SESSION_TRANSFER_HANDOFF_NOT_FOUND"}};
  for (const auto &row : completions) {
    SCOPED_TRACE(row.code);
    freshFake();
    upWithTunnelReplies();
    service->script(kWatchRoute, {json(202, handoff())});
    // Two 503 answers force two retries before the 409 that completes the transfer, so the
    // acknowledgement is sent three times.
    service->script("POST " + kHandoffPath,
                    {json(503, ""), json(503, ""),
                     json(409, std::string(R"({"message":"m","code":")") + row.code + "\"}")});
    advance(3000, 0);
    ASSERT_TRUE(spinUntil([&] { return count("transferRequested") == 1; }));
    EXPECT_EQ(last("progress:"), "progress:Transferindo sessão para o outro dispositivo...");
    // Watching stops once the transfer has been requested: 10 s, more than three watch intervals,
    // must add no request.
    const size_t watched = watches();
    advance(10000, 100);
    EXPECT_EQ(watches(), watched);
    client->recoverActiveSession();  // during a transfer: only the event
    EXPECT_EQ(count("recoveryStarted"), 0);
    client->confirmTransferOut();
    client->confirmTransferOut();  // in flight: nothing more
    ASSERT_TRUE(waitForRequest(*fake, "POST", kHandoffPath, 1));
    for (size_t n = 2; n <= 3; ++n) {
      // The 500 ms retry delay begins when the 503 has been handled, so the answer needs real time
      // to arrive before the clock moves.
      spinFor(150);
      advance(499, 100);
      EXPECT_EQ(count("POST", kHandoffPath), n - 1);
      time.advance(1);
      ASSERT_TRUE(waitForRequest(*fake, "POST", kHandoffPath, n));
    }
    ASSERT_TRUE(spinUntil([&] { return count("transferredOut") == 1; }));
    // The acknowledgement keeps the query of the handoff address, returns the access generation it
    // was given and nothing else, and is authorised with the status token.
    const auto ack = requestsTo(kHandoffPath).front();
    EXPECT_EQ(ack.query, "h=1");
    EXPECT_EQ(ack.body, R"({"accessGeneration":7})");
    EXPECT_EQ(ack.header("Authorization"), std::string("Bearer ") + kStatusToken);
    EXPECT_EQ(scripted_transport::record().requests.back(),
              std::string(R"({"command":"disconnect","sessionId":")") + kSessionId + "\"}");
  }
}

TEST_F(SessionRecovery, TransferDeadlineAndGuards) {
  upWithTunnelReplies();
  // A second handoff with generation 9 waits behind the first. It must not be fetched and
  // announced while the first transfer is running.
  service->script(kWatchRoute, {json(202, handoff()), json(202, handoff({{"accessGeneration", 9}}))});
  service->script("POST " + kHandoffPath, {json(503, "not json")});
  advance(3000, 0);
  ASSERT_TRUE(spinUntil([&] { return count("transferRequested") == 1; }));
  client->confirmTransferOut();
  // The service keeps refusing, yet the transfer ends when the 30 s of the handoff are over; the
  // wait of 35 s leaves a margin.
  ASSERT_TRUE(advanceUntil([&] { return count("transferredOut") == 1; }, 35000, 500));
  // One attempt every 500 ms gives about 60 in 30 s. The lower limit of 50 allows for answers that
  // take time to be handled.
  EXPECT_GE(count("POST", kHandoffPath), 50u);
  EXPECT_EQ(count("transferRequested"), 1);

  // A new launch while the tunnel disconnect is held suppresses the end of the transfer.
  freshFake();
  upWithTunnelReplies();
  service->script(kWatchRoute, {json(202, handoff())});
  service->script("POST " + kHandoffPath, {json(200, "{}")});
  advance(3000, 0);
  ASSERT_TRUE(spinUntil([&] { return count("transferRequested") == 1; }));
  // Drops the tunnel replies left over from the activation, so that the held request and the three
  // replies queued below match up in order.
  scripted_transport::reset();
  scripted_transport::hold_next();
  client->confirmTransferOut();
  // The new launch must begin while the disconnect is still held, so the test waits until it
  // really is.
  ASSERT_TRUE(spinUntil([] { return scripted_transport::wait_until_held(1); }));
  // The replies are used in order: the held disconnect, the key preparation of the new launch,
  // then its connect.
  pushTunnel();
  pushKey();
  pushTunnel();
  service->script(std::string("POST ") + kRedeemPath, {json(202, preparation("PREPARING"))});
  request("a-newer-launch-token-0123456789");
  // Lets the old disconnect finish after the new launch has taken over. Its completion must no
  // longer be reported as the end of a transfer.
  scripted_transport::release();
  ASSERT_TRUE(advanceUntil([&] { return ready.size() == 2; }, 5000));
  spinFor(150);
  EXPECT_EQ(count("transferredOut"), 0);
}

// An acknowledgement answered with a body far past the size bound is no acceptance: it is sent
// again after 500 ms.
TEST_F(SessionRecovery, HandoffAnswerPastTheSizeBoundIsRetried) {
  upWithTunnelReplies();
  service->script(kWatchRoute, {json(202, handoff())});
  // The first answer has status 200 and would read as accepted, but its size rules it out. The
  // small second answer shows what an acceptance looks like.
  service->script("POST " + kHandoffPath, {json(200, pastTheBound({{"accepted", true}})), json(200, "{}")});
  advance(3000, 0);
  ASSERT_TRUE(spinUntil([&] { return count("transferRequested") == 1; }));
  client->confirmTransferOut();
  ASSERT_TRUE(waitForRequest(*fake, "POST", kHandoffPath, 1));
  spinFor(150);
  advance(499, 100);
  // One millisecond before the retry the oversized answer has neither ended the transfer nor
  // caused a second request.
  EXPECT_EQ(count("transferredOut"), 0);
  EXPECT_EQ(count("POST", kHandoffPath), 1u);
  time.advance(1);
  ASSERT_TRUE(waitForRequest(*fake, "POST", kHandoffPath, 2));
  EXPECT_TRUE(spinUntil([&] { return count("transferredOut") == 1; }));
}

// A handoff that cannot be used is ignored: no signal and no acknowledgement, and the watch
// carries on.
TEST_F(SessionRecovery, InvalidHandoffsKeepWatching) {
  // Each row spoils a single field of an otherwise valid handoff, so the row's name gives the
  // reason for the refusal.
  const struct {
    const char *what;
    QJsonObject change;
  } rows[] = {
      {"unparsable url", {{"handoffUrl", "http://[::1"}}},
      {"another origin", {{"handoffUrl", "https://127.0.0.1:1/api/handoff"}}},
      {"plain http elsewhere", {{"handoffUrl", "http://10.0.0.1/api/handoff"}}},
      {"access generation 0", {{"accessGeneration", 0}}},
      {"unparsable time", {{"handoffDeadline", "soon"}}},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    freshFake();
    upWithTunnelReplies();
    service->script(kWatchRoute, {json(202, handoff(row.change)), json(200, R"({"status":"READY"})")});
    advance(3000, 0);
    ASSERT_TRUE(spinUntil([&] { return watches() == 1; }));
    spinFor(150);
    // After an unusable handoff the next watch follows in 1 s, not the usual 3 s: none at 999 ms,
    // one at 1,000 ms.
    advance(999, 150);
    EXPECT_EQ(watches(), 1u);
    time.advance(1);
    EXPECT_TRUE(spinUntil([&] { return watches() == 2; }));
    EXPECT_EQ(count("transferRequested"), 0);
  }
}

}  // namespace
