#include "producttunnelclient.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QThread>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "gui/scripted_transport.h"

namespace {

const QString kInvalidReply = "O transporte privado retornou uma resposta invalida.";
const QString kRequestFailed = "Nao foi possivel preparar a rede privada.";
const QString kInvalidKey = "Chave publica de rede invalida.";
const std::string kGoodKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

class TunnelClientTest : public ::testing::Test {
 protected:
  void SetUp() override { scripted_transport::reset(); }

  // Runs the event loop until `done` holds or two seconds pass.
  template <typename Pred>
  bool spin_until(Pred done) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < 2000)
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return done();
  }

  struct Outcome {
    bool called = false;
    QJsonObject result;
    QString error;
  };

  Outcome send(std::optional<std::string> reply) {
    scripted_transport::push_reply(std::move(reply));
    Outcome out;
    client.sendRequest(QJsonObject{{"command", "prepare-key"}}, [&](const QJsonObject &r, const QString &e) {
      out.called = true;
      out.result = r;
      out.error = e;
    });
    EXPECT_TRUE(spin_until([&] { return out.called; }));
    return out;
  }

  int argc = 1;
  char name[8] = "gui";
  char *argv[1] = {name};
  QCoreApplication app{argc, argv};
  ProductTunnelClient client;
};

// A valid object of exactly `size` bytes.
std::string object_of_size(size_t size) {
  std::string head = "{\"success\":true,\"pad\":\"";
  std::string tail = "\"}";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST_F(TunnelClientTest, BrokenAndRefusedRepliesGiveTheirTexts) {
  struct Case {
    const char *name;
    std::optional<std::string> reply;
    QString error;
  } cases[] = {
      {"null reply", std::nullopt, kInvalidReply},
      {"empty reply", std::string(), kInvalidReply},
      {"array", std::string("[1,2]"), kInvalidReply},
      {"not json", std::string("{\"success\":tru"), kInvalidReply},
      {"32769 bytes", object_of_size(32769), kInvalidReply},
      {"refused without text", std::string("{\"success\":false}"), kRequestFailed},
      {"error not a string", std::string("{\"success\":false,\"error\":5}"), kRequestFailed},
      {"success not boolean", std::string("{\"success\":\"true\"}"), kRequestFailed},
      {"refused with text", std::string("{\"success\":false,\"error\":\"autorizacao de rede invalida\"}"),
       "autorizacao de rede invalida"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Outcome out = send(c.reply);
    EXPECT_TRUE(out.result.isEmpty());
    EXPECT_EQ(out.error, c.error);
  }
}

TEST_F(TunnelClientTest, SuccessPassesTheResultObjectWithANullError) {
  Outcome at_limit = send(object_of_size(32768));
  EXPECT_TRUE(at_limit.error.isNull());

  Outcome with_result = send(std::string("{\"success\":true,\"result\":{\"handle\":3}}"));
  EXPECT_TRUE(with_result.error.isNull());
  EXPECT_EQ(with_result.result.value("handle").toInt(), 3);

  Outcome result_not_object = send(std::string("{\"success\":true,\"result\":[1]}"));
  EXPECT_TRUE(result_not_object.error.isNull());
  EXPECT_TRUE(result_not_object.result.isEmpty());
}

TEST_F(TunnelClientTest, PrepareKeyChecksTheKey) {
  struct Case {
    std::string reply;
    QString key;
    QString error;
  } cases[] = {
      {"{\"success\":true,\"result\":{\"publicKey\":\"" + kGoodKey + "\"}}", QString::fromStdString(kGoodKey), {}},
      {"{\"success\":true}", {}, kInvalidKey},
      {"{\"success\":true,\"result\":{\"publicKey\":\"AAAB\"}}", {}, kInvalidKey},
      {"{\"success\":false,\"error\":\"falha\"}", {}, "falha"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reply);
    scripted_transport::push_reply(c.reply);
    bool called = false;
    QString key, error;
    client.prepareKey([&](const QString &k, const QString &e) {
      called = true;
      key = k;
      error = e;
    });
    ASSERT_TRUE(spin_until([&] { return called; }));
    EXPECT_EQ(key, c.key);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(error.isEmpty(), c.error.isEmpty());
  }
}

TEST_F(TunnelClientTest, RequestsCarryTheirArgumentsAndRunInCallOrder) {
  for (int i = 0; i < 3; i++)
    scripted_transport::push_reply(std::string("{\"success\":true}"));
  QStringList errors;
  auto note = [&](const QString &e) { errors << (e.isNull() ? "ok" : e); };
  client.connectTunnel("payload", "signature", note);
  client.refreshTunnel("p2", "s2", note);
  client.disconnectTunnel("sess-1", note);
  ASSERT_TRUE(spin_until([&] { return errors.size() == 3; }));
  EXPECT_EQ(errors, QStringList({"ok", "ok", "ok"}));

  auto requests = scripted_transport::record().requests;
  ASSERT_EQ(requests.size(), 3u);
  auto parse = [](const std::string &text) {
    return QJsonDocument::fromJson(QByteArray::fromStdString(text)).object();
  };
  EXPECT_EQ(parse(requests[0]), (QJsonObject{{"command", "connect"},
                                             {"authorizationPayload", "payload"},
                                             {"authorizationSignature", "signature"}}));
  EXPECT_EQ(parse(requests[1]).value("command").toString(), "refresh");
  EXPECT_EQ(parse(requests[2]), (QJsonObject{{"command", "disconnect"}, {"sessionId", "sess-1"}}));
}

// The library call blocks its own thread, never the GUI thread; its reply reaches the
// callback through the GUI thread's event loop, not from the request thread.
TEST_F(TunnelClientTest, RequestsRunOffTheGuiThreadAndRepliesArriveOnIt) {
  scripted_transport::push_reply(std::string("{\"success\":true}"));
  scripted_transport::hold_next();
  bool called = false;
  QThread *callback_thread = nullptr;
  client.sendRequest(QJsonObject{{"command", "prepare-key"}}, [&](const QJsonObject &, const QString &) {
    called = true;
    callback_thread = QThread::currentThread();
  });
  ASSERT_TRUE(scripted_transport::wait_until_held(2000)) << "the request did not start on its own thread";
  QCoreApplication::processEvents();
  EXPECT_FALSE(called);
  scripted_transport::release();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(called) << "the callback ran without the GUI thread's event loop";
  ASSERT_TRUE(spin_until([&] { return called; }));
  EXPECT_EQ(callback_thread, app.thread());
}

TEST(TunnelClientKey, WireGuardPublicKeyCheck) {
  struct Case {
    const char *key;
    bool valid;
  } cases[] = {
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", true},
      {"xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=", true},
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==", false},  // 44 characters, two pads
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA-=", false},
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA_=", false},
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAB=", false},  // bits under the padding
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", false},
      {"", false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(ProductTunnelClient::isValidWireGuardPublicKey(c.key), c.valid) << c.key;
}

TEST(TunnelClientLifetime, DestroyingDuringABlockingRequestWaitsThenShutsDownOnceWithoutCallback) {
  int argc = 1;
  char name[] = "gui";
  char *argv[] = {name};
  QCoreApplication app(argc, argv);
  scripted_transport::reset();
  scripted_transport::push_reply(std::string("{\"success\":true}"));
  scripted_transport::hold_next();

  bool called = false;
  auto *client = new ProductTunnelClient();
  client->connectTunnel("payload", "signature", [&](const QString &) { called = true; });
  ASSERT_TRUE(scripted_transport::wait_until_held(2000));
  std::thread releaser([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    scripted_transport::release();
  });
  delete client;
  releaser.join();
  QCoreApplication::processEvents();

  auto record = scripted_transport::record();
  EXPECT_FALSE(called);
  EXPECT_EQ(record.shutdowns, 1);
  EXPECT_EQ(record.events, (std::vector<std::string>{"request", "shutdown"}));
}

}  // namespace
