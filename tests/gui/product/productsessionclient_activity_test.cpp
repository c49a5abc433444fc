// Activity events: their bodies, the heartbeat bookkeeping, the one resend without the
// controller, the end of a run and the closing report at quit.
#include <QTimer>

#include <algorithm>

#include "productconnectionactivity.h"
#include "session_road.h"

using namespace product_test;

namespace {

// Holds the answer to the next activity report `delayMs` of real time (the one after it is
// answered at once) and moves the test clock a second at a time until the first heartbeat has
// gone out, without settling: its answer stays out.
void holdTheFirstHeartbeat(SessionRoad &road, int delayMs) {
  fakewebapi::Response held = json(204, "");
  held.delay_ms = delayMs;
  road.service->script(std::string("POST ") + kStatusPath + "/activity", {held, json(204, "")});
  for (int i = 0; i < 17 && !spinUntil([&] { return road.kindCount("HEARTBEAT") == 1; }, 40); ++i)
    road.time.advance(1000);
}

TEST(ConnectionActivity, VideoAgeAndKinds) {
  ProductConnectionActivity activity;
  EXPECT_TRUE(activity.event("HEARTBEAT", {}, 1000).isEmpty());  // no run yet
  activity.beginRun(1000);
  const qint64 now = 10'000'000;
  const struct {
    qint64 frameAt;
    QJsonValue age;
  } rows[] = {{now - 5000, 5000}, {now - 7'200'000, 3600000}, {-1, QJsonValue::Null}, {now + 1, QJsonValue::Null},
              {now, 0}};
  qint64 sequence = 0;
  for (const auto &row : rows) {
    activity.videoFrameAtMs.store(row.frameAt);
    const QJsonObject event = activity.event("HEARTBEAT", {}, now);
    EXPECT_EQ(event.value("videoAgeMs"), row.age) << row.frameAt;
    EXPECT_EQ(event.value("sequence").toInteger(), ++sequence);
    EXPECT_EQ(event.value("runId").toString(), activity.runId);
    EXPECT_EQ(event.value("eventId").toString().size(), 36);
  }
  activity.videoFrameAtMs.store(now - 10);
  activity.event("VIDEO_STARTED", {}, now);
  EXPECT_TRUE(activity.videoStartedReported);
  activity.event("RECONNECTING", {}, now + 5);
  EXPECT_FALSE(activity.videoStartedReported);
  EXPECT_EQ(activity.videoFrameAtMs.load(), -1);
  EXPECT_EQ(activity.lastEventAtMs, now + 5);
  const QJsonObject last = activity.event("USER_DISCONNECT", "USER_DISCONNECT", now + 6);
  EXPECT_EQ(last.value("reasonCode").toString(), "USER_DISCONNECT");
  EXPECT_TRUE(activity.event("APP_CLOSING", "APP_CLOSING", now + 7).isEmpty());
  EXPECT_TRUE(activity.event("HEARTBEAT", {}, now + 8).isEmpty());
}

// A heartbeat whose answer has not come yet: no second heartbeat until the answer comes, or,
// without one, until the request's own transfer time-out has ended it.
TEST_F(SessionRoad, HeldHeartbeatBlocksTheNextOne) {
  // The time-out is real time: out of the way here, however slow the machine.
  bringUp({}, [this] { ProductSessionClientTestAccess::setActivityTimeout(*client, 60000); });
  // Long enough that a loaded machine still finds it out at the check below; settle() waits
  // for it to arrive. Its answer must still be out when the next heartbeat is due.
  holdTheFirstHeartbeat(*this, 8000);
  ASSERT_TRUE(spinUntil([&] { return kindCount("HEARTBEAT") == 1; }));  // a loaded machine sends it late
  time.advance(16000);  // a heartbeat is due again, but the first is still out
  spinFor(100);
  EXPECT_EQ(kindCount("HEARTBEAT"), 1);
  settle();  // its answer arrives
  time.advance(1000);
  ASSERT_TRUE(spinUntil([&] { return kindCount("HEARTBEAT") == 2; }));
  // The video frame turns the next tick into VIDEO_STARTED, once.
  client->videoFrameAtMs().store(time.steadyMilliseconds() - 40);
  time.advance(1000);
  ASSERT_TRUE(spinUntil([&] { return kindCount("VIDEO_STARTED") == 1; }));
  time.advance(3000);
  spinFor(100);
  EXPECT_EQ(kindCount("VIDEO_STARTED"), 1);
  auto events = activityEvents();
  std::sort(events.begin(), events.end(), [](const QJsonObject &a, const QJsonObject &b) {
    return a.value("sequence").toInteger() < b.value("sequence").toInteger();
  });
  for (size_t i = 0; i < events.size(); ++i)
    EXPECT_EQ(events[i].value("sequence").toInteger(), qint64(i + 1));
}

TEST_F(SessionRoad, HeartbeatsResumeAfterTheTransferTimeOut) {
  bringUp({}, [this] { ProductSessionClientTestAccess::setActivityTimeout(*client, 300); });
  holdTheFirstHeartbeat(*this, 8000);  // far past the time-out
  ASSERT_TRUE(spinUntil([&] { return kindCount("HEARTBEAT") == 1; }));
  // The client gives the request up: nothing of its own is open any more.
  ASSERT_TRUE(spinUntil([&] { return ProductSessionClientTestAccess::openReplies(*client) == 0; }));
  time.advance(16000);
  ASSERT_TRUE(spinUntil([&] { return kindCount("HEARTBEAT") == 2; }));
}

TEST_F(SessionRoad, InvalidControllerIsDroppedOnce) {
  const std::string invalid = R"({"code":"ACTIVITY_INVALID","message":"controller"})";
  bringUp({json(400, invalid), json(204, "")}, [this] {
    client->controllerProvider = [] { return QJsonObject{{"type", "HapticPad"}}; };
  });
  ASSERT_TRUE(spinUntil([&] { return activityEvents().size() == 2; }));
  const auto events = activityEvents();
  EXPECT_EQ(events[0].value("controller").toObject().value("type").toString(), "HapticPad");
  EXPECT_FALSE(events[1].contains("controller"));
  EXPECT_EQ(events[0].value("eventId"), events[1].value("eventId"));
  EXPECT_EQ(events[0].value("sequence"), events[1].value("sequence"));

  // Without a controller the same answer is not resent.
  freshFake();
  bringUp({json(400, invalid)}, [this] { client->controllerProvider = [] { return QJsonObject(); }; });
  ASSERT_TRUE(spinUntil([&] { return activityEvents().size() == 1; }));
  spinFor(300);
  EXPECT_EQ(activityEvents().size(), 1u);
}

TEST_F(SessionRoad, NothingAfterUserDisconnect) {
  bringUp();
  ASSERT_TRUE(spinUntil([&] { return activityEvents().size() == 1; }));
  client->reportConnectionEvent("USER_DISCONNECT", "USER_DISCONNECT");
  ASSERT_TRUE(spinUntil([&] { return activityEvents().size() == 2; }));
  time.advance(40000);
  QMetaObject::invokeMethod(QCoreApplication::instance(), "aboutToQuit", Qt::DirectConnection);
  spinFor(200);
  EXPECT_EQ(activityEvents().size(), 2u);
  EXPECT_EQ(activityEvents()[1].value("reasonCode").toString(), "USER_DISCONNECT");
}

// Quitting the application delivers APP_CLOSING before the loop has returned.
TEST_F(SessionRoad, ClosingReportLeavesBeforeQuit) {
  bringUp();
  ASSERT_TRUE(spinUntil([&] { return activityEvents().size() == 1; }));
  QTimer::singleShot(0, QCoreApplication::instance(), &QCoreApplication::quit);
  QCoreApplication::exec();
  const auto events = activityEvents();  // no event-loop turn since exec returned
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].value("kind").toString(), "APP_CLOSING");
  EXPECT_EQ(events[1].value("reasonCode").toString(), "APP_CLOSING");
}

// Activating the same session again keeps its run; a new status token starts another.
TEST_F(SessionRoad, RunsFollowTheSessionAndToken) {
  bringUp();
  ASSERT_TRUE(spinUntil([&] { return activityEvents().size() == 1; }));
  service->script(std::string("POST ") + kRedeemPath, {json(202, preparation("PREPARING"))});
  pushKey();
  pushTunnel();
  request();
  ASSERT_TRUE(advanceUntil([&] { return ready.size() == 2; }, 5000));
  spinFor(200);
  EXPECT_EQ(kindCount("CONNECTING"), 1);
  service->script(std::string("POST ") + kRedeemPath,
                  {json(202, preparation("PREPARING", {{"statusToken", "another-status-token-0123456789"}}))});
  pushKey();
  pushTunnel();
  request();
  ASSERT_TRUE(advanceUntil([&] { return ready.size() == 3; }, 5000));
  ASSERT_TRUE(spinUntil([&] { return kindCount("CONNECTING") == 2; }));
  const auto events = activityEvents();
  EXPECT_NE(events.front().value("runId"), events.back().value("runId"));
  EXPECT_EQ(events.back().value("sequence").toInt(), 1);
}

// A session resumed after a restart whose console the tunnel cannot reach yet goes into
// recovery without sessionReady; a completion after a newer request does nothing.
TEST_F(SessionRoad, ResumingSessionGoesIntoRecovery) {
  QJsonObject resumed = session();
  resumed.insert("visualState", QJsonObject{{"generation", 2}, {"phase", "RESUMING"}});
  service->script(std::string("POST ") + kRedeemPath, {json(202, preparation("PREPARING"))});
  service->script(std::string("GET ") + kStatusPath, {json(200, QJsonDocument(resumed).toJson().toStdString())});
  service->script(std::string("POST ") + kStatusPath + "/activity", {json(204, "")});
  makeClient();
  pushKey();
  pushTunnel("console indisponivel pela rede privada");
  request();
  ASSERT_TRUE(advanceUntil([&] { return count("recoveryStarted") == 1; }, 5000));
  EXPECT_TRUE(ready.isEmpty());
  EXPECT_EQ(count("failed:"), 0);
  ASSERT_TRUE(spinUntil([&] { return kindCount("RECONNECTING") == 1; }));

  // The attempt's watch sees the console running at that generation and re-polls; the tunnel
  // still cannot reach the console: the recovery goes on instead of failing the launch.
  service->script(std::string("GET ") + kStatusPath + "?watch=1",
                  {json(200, R"({"status":"READY","visualState":{"phase":"RUNNING","generation":2}})")});
  pushTunnel("console indisponivel pela rede privada");
  ASSERT_TRUE(advanceUntil([&] { return kindCount("RECONNECTING") == 2; }, 6000, 250));
  EXPECT_EQ(count("failed:"), 0);
  EXPECT_TRUE(ready.isEmpty());
  EXPECT_EQ(count("GET", kStatusPath), 3u);  // the first poll, the attempt's watch, the re-poll
}

TEST_F(SessionRoad, StaleActivationIsDropped) {
  service->script(std::string("POST ") + kRedeemPath, {json(202, preparation("PREPARING"))});
  service->script(std::string("GET ") + kStatusPath, {json(200, sessionBody())});
  service->script(std::string("GET ") + kStatusPath + "?watch=1", {json(200, R"({"status":"READY"})")});
  service->script(std::string("POST ") + kStatusPath + "/activity", {json(204, "")});
  makeClient();
  pushKey();
  request();
  ASSERT_TRUE(waitForRequest(*fake, "POST", kRedeemPath));
  scripted_transport::hold_next();
  ASSERT_TRUE(advanceUntil([&] { return count("progress:Ativando") == 1; }, 5000));
  ASSERT_TRUE(scripted_transport::wait_until_held(5000));
  pushTunnel();  // the held connect succeeds, too late
  pushKey();
  pushTunnel();
  request("newer-launch-token-0123456789");
  scripted_transport::release();
  ASSERT_TRUE(advanceUntil([&] { return ready.size() == 1; }, 5000));
  advance(1000, 200);
  EXPECT_EQ(ready.size(), 1);
  EXPECT_EQ(count("progress:Ativando"), 2);
  EXPECT_EQ(requestsTo(kRedeemPath).back().header("X-Quorvel-Token"), "newer-launch-token-0123456789");
}

}  // namespace
