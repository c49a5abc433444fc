#include "session_road.h"

namespace product_test {

void SessionRoad::SetUp() {
  scripted_transport::reset();
  fake = startFake();
  ASSERT_TRUE(fake);
  service = std::make_unique<ScriptedService>(*fake);
  hadEndpoint = qEnvironmentVariableIsSet("QUORVEL_SESSION_API_URL");
  savedEndpoint = qgetenv("QUORVEL_SESSION_API_URL");
  qputenv("QUORVEL_SESSION_API_URL", (fake->base_url() + kRedeemPath).c_str());
}

void SessionRoad::TearDown() {
  client.reset();
  fake->stop();
  service.reset();
  if (hadEndpoint)
    qputenv("QUORVEL_SESSION_API_URL", savedEndpoint);
  else
    qunsetenv("QUORVEL_SESSION_API_URL");
}

void SessionRoad::freshFake() {
  client.reset();
  events.clear();
  ready.clear();
  scripted_transport::reset();
  fake->stop();
  service.reset();
  fake = startFake();
  ASSERT_TRUE(fake);
  service = std::make_unique<ScriptedService>(*fake);
  qputenv("QUORVEL_SESSION_API_URL", (fake->base_url() + kRedeemPath).c_str());
}

QJsonObject SessionRoad::session(qint64 expiresInMs) const {
  const QDateTime now = time.utcNow();
  return {{"sessionId", kSessionId},
          {"host", "10.20.0.2"},
          {"controlPort", 9295},
          {"target", "gen5"},
          {"registKey", "0a1b2c3d"},
          {"morning", QString::fromLatin1(QByteArray("0123456789abcdef").toBase64())},
          {"serverTime", now.toString(Qt::ISODateWithMs)},
          {"expiresAt", now.addMSecs(expiresInMs).toString(Qt::ISODateWithMs)},
          {"networkRevision", "rev-1"},
          {"tunnelAuthorization", QJsonObject{{"payload", "cGF5bG9hZA"}, {"signature", "c2lnbmF0dXJl"}}}};
}

std::string SessionRoad::sessionBody(qint64 expiresInMs) const {
  return QJsonDocument(session(expiresInMs)).toJson(QJsonDocument::Compact).toStdString();
}

std::string SessionRoad::preparation(const std::string &status, const QJsonObject &extra) const {
  QJsonObject object{{"status", QString::fromStdString(status)},
                     {"statusUrl", QString::fromStdString(statusUrl())},
                     {"statusToken", kStatusToken}};
  for (auto it = extra.begin(); it != extra.end(); ++it)
    object.insert(it.key(), it.value());
  return QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}

void SessionRoad::makeClient(ProductNetworkMode mode) {
  client = std::make_unique<ProductSessionClient>(mode, &time, nullptr);
  auto *c = client.get();
  QObject::connect(c, &ProductSessionClient::sessionReady, [this](const ProductSessionInfo &info) {
    ready.append(info);
    events << "ready:" + info.sessionId;
  });
  QObject::connect(c, &ProductSessionClient::sessionProgress, [this](const QString &t) { events << "progress:" + t; });
  QObject::connect(c, &ProductSessionClient::sessionFailed,
                   [this](const QString &a, const QString &b) { events << "failed:" + a + "|" + b; });
  QObject::connect(c, &ProductSessionClient::sessionEnded,
                   [this](const QString &a, const QString &b) { events << "ended:" + a + "|" + b; });
  QObject::connect(c, &ProductSessionClient::sessionDeadlineChanged,
                   [this](qlonglong ms) { events << "deadline:" + QString::number(ms); });
  QObject::connect(c, &ProductSessionClient::sessionNetworkRecoveryStarted, [this] { events << "recoveryStarted"; });
  QObject::connect(c, &ProductSessionClient::sessionNetworkRecovered,
                   [this](const ProductSessionInfo &) { events << "recovered"; });
  QObject::connect(c, &ProductSessionClient::sessionNetworkRecoveryFailed,
                   [this](const QString &a, const QString &b) { events << "recoveryFailed:" + a + "|" + b; });
  QObject::connect(c, &ProductSessionClient::sessionTransferOutRequested, [this] { events << "transferRequested"; });
  QObject::connect(c, &ProductSessionClient::sessionTransferredOut, [this] { events << "transferredOut"; });
}

void SessionRoad::bringUp(std::vector<fakewebapi::Response> activityReplies,
                          const std::function<void()> &beforeRequest) {
  const std::string status = kStatusPath;
  service->script("POST " + std::string(kRedeemPath), {json(202, preparation("PREPARING"))});
  service->script("GET " + status, {json(200, sessionBody())});
  service->script("GET " + status + "?watch=1", {json(200, R"({"status":"READY"})")});
  if (activityReplies.empty())
    activityReplies.push_back(json(204, ""));
  service->script("POST " + status + "/activity", std::move(activityReplies));
  makeClient();
  if (beforeRequest)
    beforeRequest();
  pushKey();
  pushTunnel();
  request();
  ASSERT_TRUE(advanceUntil([&] { return !ready.isEmpty(); }, 5000));
}

std::vector<QJsonObject> SessionRoad::activityEvents() {
  std::vector<QJsonObject> out;
  for (const auto &r : requestsTo(std::string(kStatusPath) + "/activity"))
    out.push_back(QJsonDocument::fromJson(QByteArray::fromStdString(r.body)).object());
  return out;
}

int SessionRoad::kindCount(const QString &kind) {
  int n = 0;
  for (const auto &e : activityEvents())
    n += e.value("kind").toString() == kind ? 1 : 0;
  return n;
}

size_t SessionRoad::watches() {
  size_t n = 0;
  for (const auto &r : requestsTo(kStatusPath))
    n += r.query.find("watch=1") != std::string::npos ? 1 : 0;
  return n;
}

bool SessionRoad::advanceUntil(const std::function<bool()> &done, qint64 maxMs, qint64 stepMs) {
  for (qint64 moved = 0; moved <= maxMs; moved += stepMs) {
    if (spinUntil(done, 40))
      return true;
    settle();
    // A loaded machine can finish the step's replies only while settling: no further step then.
    if (done())
      return true;
    time.advance(stepMs);
  }
  settle();
  return spinUntil(done, 500);
}

void SessionRoad::settle() {
  if (!client)
    return;
  // Idle twice in a row with events processed in between: a reply handler may queue the next
  // request instead of sending it at once.
  int idleChecks = 0;
  spinUntil(
      [&] {
        const bool idle = ProductSessionClientTestAccess::openReplies(*client) <= service->held();
        idleChecks = idle ? idleChecks + 1 : 0;
        return idleChecks >= 2;
      },
      10000);
}

void SessionRoad::advance(qint64 ms, int spinMs) {
  time.advance(ms);
  spinFor(spinMs);
}

std::vector<fakewebapi::Request> SessionRoad::requestsTo(const std::string &path) {
  std::vector<fakewebapi::Request> out;
  for (auto &r : fake->requests())
    if (r.path == path)
      out.push_back(r);
  return out;
}

int SessionRoad::count(const QString &prefix) const {
  int n = 0;
  for (const QString &e : events)
    n += e.startsWith(prefix) ? 1 : 0;
  return n;
}

QString SessionRoad::last(const QString &prefix) const {
  for (auto it = events.crbegin(); it != events.crend(); ++it)
    if (it->startsWith(prefix))
      return *it;
  return {};
}

}  // namespace product_test
