// The fixture of the session client's road tests: the fake session service with scripted
// routes over real TLS, the scripted tunnel library, the manual time source, and a record of
// every signal the client emits.
#pragma once

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include <memory>
#include <string>

#include "gui/scripted_transport.h"
#include "productsessionclient.h"
#include "session_fixture.h"

// Reaches the client's private steps for the tests that drive one directly.
class ProductSessionClientTestAccess {
 public:
  static QNetworkReply *send(ProductSessionClient &client, const QByteArray &verb, const QNetworkRequest &request) {
    return client.send(verb, request, QByteArray());
  }
  static void onFinished(ProductSessionClient &client, QNetworkReply *reply,
                         std::function<void(QNetworkReply *)> handler) {
    client.onFinished(reply, std::move(handler));
  }
  static void finish(ProductSessionClient &client, const QString &sessionId, qint64 generationOffset) {
    client.finishActiveSession(sessionId, client.requestGeneration + quint64(generationOffset), "T", "X");
  }
  static QString activeSessionId(const ProductSessionClient &client) { return client.activeSessionId; }
  static void setActivityTimeout(ProductSessionClient &client, int ms) { client.activityTimeoutMs = ms; }
  // Requests of the client whose reply has not finished yet.
  static size_t openReplies(const ProductSessionClient &client) {
    size_t open = 0;
    for (const QNetworkReply *reply : client.networkManager.findChildren<QNetworkReply *>())
      open += reply->isFinished() ? 0 : 1;
    return open;
  }
};

namespace product_test {

inline const char kGoodKey[] = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
inline const char kLaunchToken[] = "launch-token-0123456789abcdef";
inline const char kStatusToken[] = "status-token-0123456789abcdef";
inline const char kSessionId[] = "6f1c2b9e-3a4d-4e5f-8a7b-1c2d3e4f5a6b";
inline const char kRedeemPath[] = "/api/client/sessions/redeem";
inline const char kStatusPath[] = "/api/client/sessions/6f1c/status";

// `object` with a member of 2 MiB: far past the size of any answer the service gives.
inline std::string pastTheBound(QJsonObject object) {
  object.insert("padding", QString(2 << 20, 'x'));
  return QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}

class SessionRoad : public ::testing::Test {
 public:
  void SetUp() override;
  void TearDown() override;

  // A valid session object at the manual wall clock's now, expiring `expiresInMs` later.
  QJsonObject session(qint64 expiresInMs = 3600000) const;
  std::string sessionBody(qint64 expiresInMs = 3600000) const;
  // The preparation object of a redeem or poll reply.
  std::string preparation(const std::string &status, const QJsonObject &extra = {}) const;
  std::string statusUrl() const { return fake->base_url() + kStatusPath; }

  // Tunnel replies for prepare-key and connect.
  static void pushKey() {
    scripted_transport::push_reply(std::string(R"({"success":true,"result":{"publicKey":")") + kGoodKey + "\"}}");
  }
  static void pushTunnel(const std::string &error = {}) {
    scripted_transport::push_reply(error.empty() ? R"({"success":true,"result":{}})"
                                                 : R"({"success":false,"error":")" + error + "\"}");
  }

  void makeClient(ProductNetworkMode mode = ProductNetworkMode::WireGuardTunnel);
  // A new fake service (empty records) on a new port, and the client gone.
  void freshFake();
  // Redeem 202, poll 200, watch answering an unchanged READY, activity answering
  // `activityReplies` (204 when empty); returns once sessionReady came.
  void bringUp(std::vector<fakewebapi::Response> activityReplies = {},
               const std::function<void()> &beforeRequest = {});
  // The activity events the fake received, parsed, and how many of them have `kind`.
  std::vector<QJsonObject> activityEvents();
  int kindCount(const QString &kind);
  // The watch requests (status URL with "watch=1") the fake received.
  size_t watches();
  void request(const QString &token = kLaunchToken) { client->requestSession({QUrl(), token}); }

  // Moves the manual time in steps of `stepMs` until `done` holds; at most `maxMs` of manual
  // time. Before each step the client settles, so a loaded machine sees the same steps.
  bool advanceUntil(const std::function<bool()> &done, qint64 maxMs, qint64 stepMs = 50);
  // Moves the manual time by `ms` and lets replies and requests go through.
  void advance(qint64 ms, int spinMs = 60);
  // Spins the real event loop (bounded) until every request the client has sent got its reply
  // handled, apart from those the fake holds unanswered, and nothing new went out meanwhile.
  void settle();

  size_t count(const std::string &method, const std::string &path) { return fake->request_count(method, path); }
  std::vector<fakewebapi::Request> requestsTo(const std::string &path);

  // Every signal of the client, as "name:arg|arg".
  QStringList events;
  int count(const QString &prefix) const;
  QString last(const QString &prefix) const;
  QList<ProductSessionInfo> ready;

  std::unique_ptr<fakewebapi::FakeWebApi> fake;
  std::unique_ptr<ScriptedService> service;
  ManualTimeSource time;
  std::unique_ptr<ProductSessionClient> client;
  QByteArray savedEndpoint;
  bool hadEndpoint = false;
};

}  // namespace product_test
