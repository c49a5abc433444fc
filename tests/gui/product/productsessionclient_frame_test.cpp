// The session client's frame: endpoint and origin rules, error bodies and titles, the
// installation identifier on disk, and the shared request forms over real TLS against the
// fake session service (time-out, redirects, destruction).
#include "productsessionclient.h"

#include <gtest/gtest.h>

#include <QMetaMethod>
#include <QNetworkReply>
#include <QProcess>
#include <QSettings>
#include <QSignalSpy>
#include <QUuid>

#include "gui/scripted_transport.h"
#include "productsessionclient_internal.h"
#include "session_fixture.h"
#include "session_road.h"

using namespace product_session;
using namespace product_test;

namespace {

using Access = ProductSessionClientTestAccess;

// Restores an environment variable when the test leaves its scope, also after a failed ASSERT, so
// that a changed endpoint does not leak into later tests of the same process.
class EnvGuard {
 public:
  explicit EnvGuard(const char *name) : name(name), had(qEnvironmentVariableIsSet(name)), old(qgetenv(name)) {}
  ~EnvGuard() {
    if (had)
      qputenv(name, old);
    else
      qunsetenv(name);
  }

 private:
  // Holds the caller's pointer without copying it, so the name has to outlive the guard; the tests
  // pass string literals.
  const char *name;
  // Needed beside the old value because qgetenv returns an empty array both for an unset variable
  // and for one set to nothing.
  bool had;
  QByteArray old;
};

// The environment variable replaces the built-in address if something is left of it after
// trimming. An empty or blank value counts as not set.
TEST(SessionFrame, ConfiguredEndpoint) {
  sessionApp();
  EnvGuard guard("QUORVEL_SESSION_API_URL");
  const QString builtIn = QStringLiteral("https://") + VANTRO_SERVICE_API_HOST + "/api/client/sessions/redeem";
  qunsetenv("QUORVEL_SESSION_API_URL");
  EXPECT_EQ(ProductSessionClient::configuredEndpoint(), builtIn);
  // Tabs, spaces and line breaks go at both ends. In the last row the bytes c2 a0 are a no-break
  // space in UTF-8.
  const struct {
    QByteArray value;
    QString endpoint;
  } rows[] = {
      {"", builtIn},
      {" \t\n ", builtIn},
      {"  https://api.test/r  ", "https://api.test/r"},
      {"http://x\xc2\xa0", "http://x"},  // the second trim removes non-ASCII blanks
  };
  for (const auto &row : rows) {
    qputenv("QUORVEL_SESSION_API_URL", row.value);
    EXPECT_EQ(ProductSessionClient::configuredEndpoint(), row.endpoint) << row.value.toStdString();
  }
}

// Pins the names, parameter types and declaration order of the signals, so that a change to this
// interface is noticed here.
TEST(SessionFrame, SignalsInOrder) {
  const QMetaObject &meta = ProductSessionClient::staticMetaObject;
  QStringList signatures;
  // Starting at methodOffset leaves out what is inherited from QObject. The type check then drops
  // slots and invokable methods of the class itself.
  for (int i = meta.methodOffset(); i < meta.methodCount(); ++i)
    if (meta.method(i).methodType() == QMetaMethod::Signal)
      signatures << QString::fromLatin1(meta.method(i).methodSignature());
  EXPECT_EQ(signatures, (QStringList{"sessionReady(ProductSessionInfo)", "sessionProgress(QString)",
                                     "sessionFailed(QString,QString)", "sessionEnded(QString,QString)",
                                     "sessionDeadlineChanged(qlonglong)", "sessionNetworkRecoveryStarted()",
                                     "sessionNetworkRecovered(ProductSessionInfo)",
                                     "sessionNetworkRecoveryFailed(QString,QString)", "sessionTransferOutRequested()",
                                     "sessionTransferredOut()"}));
}

TEST(SessionFrame, AllowedUrlsAndOrigins) {
  const struct {
    const char *url;
    bool allowed;
  } urls[] = {
      {"HTTPS://api.test/r", true},     {"http://localhost:8080/r", true}, {"http://[::1]:8080/r", true},
      {"http://127.0.0.1/r", true},     {"http://10.0.0.1/r", false},      {"http://127.0.0.2/r", false},
      {"ftp://api.test/r", false},      {"http://LOCALHOST/r", true},
  };
  for (const auto &row : urls)
    EXPECT_EQ(isAllowedApiUrl(QUrl(row.url)), row.allowed) << row.url;

  // Scheme, host and port decide, and the path is ignored. A missing port stands for the default
  // of the scheme, so https without a port equals https with 443, while 8443 is another origin.
  const struct {
    const char *a, *b;
    bool same;
  } origins[] = {
      {"https://api.test/x", "https://API.TEST:443/y", true},
      {"https://api.test/x", "http://api.test/x", false},
      {"http://api.test/x", "http://api.test:80/y", true},
      {"https://api.test/x", "https://api.test:8443/x", false},
      {"https://api.test/x", "https://other.test/x", false},
  };
  for (const auto &row : origins)
    EXPECT_EQ(sameOrigin(QUrl(row.a), QUrl(row.b)), row.same) << row.a << " " << row.b;
}

// Shows how an error body becomes a code, a message and a title, and what is left when the body is
// of no use.
TEST(SessionFrame, ErrorBodiesAndTitles) {
  const QString fallback = "network text";
  // The text comes from message, error or detail, and a blank, null or non-string value is passed
  // over: three spaces in message lead to the text in error. The code may be named code, errorCode
  // or error_code, and is dropped if no text was found, as the first and last rows show.
  const struct {
    const char *body;
    QString code, message, title;
  } rows[] = {
      {R"({"code":"SESSION_ENDED"})", "", fallback, "Acesso indisponivel"},
      {R"({"error":"acabou","code":"SESSION_ENDED"})", "SESSION_ENDED", "acabou", "Sessao encerrada"},
      {R"({"message":"   ","error":"veio do error"})", "", "veio do error", "Acesso indisponivel"},
      {R"({"message":42,"error":"texto","code":"LAUNCH_TOKEN_EXPIRED"})", "LAUNCH_TOKEN_EXPIRED", "texto",
       "Link expirado"},
      {R"({"detail":"d","code":"  ","errorCode":"ACCOUNT_SUSPENDED"})", "ACCOUNT_SUSPENDED", "d", "Conta suspensa"},
      {R"({"detail":"d","error_code":"USER_ACCESS_BLOCKED"})", "USER_ACCESS_BLOCKED", "d", "Acesso bloqueado"},
      {R"({"message":"m","code":"session_ended"})", "session_ended", "m", "Acesso indisponivel"},
      {"not json", "", fallback, "Acesso indisponivel"},
      {"[\"message\"]", "", fallback, "Acesso indisponivel"},
      {R"({"message":null,"code":"SESSION_FAILED"})", "", fallback, "Acesso indisponivel"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.body);
    const ProductSessionClient::ApiError error = responseError(row.body, fallback);
    EXPECT_EQ(error.code, row.code);
    EXPECT_EQ(error.message, row.message);
    // The title depends on the exact spelling of the code: "SESSION_ENDED" has a title of its own,
    // "session_ended" gets the general one.
    EXPECT_EQ(errorTitle(error, false), row.title);
  }
  // The second argument changes the title for unknown codes alone. A known code keeps its own
  // title even when the argument is true.
  EXPECT_EQ(errorTitle({"SOMETHING_ELSE", "m"}, true), "Falha de conexao");
  EXPECT_EQ(errorTitle({"SOMETHING_ELSE", "m"}, false), "Acesso indisponivel");
  EXPECT_EQ(errorTitle({"SESSION_TRANSFER_WINDOW_CLOSED", "m"}, true), "Janela de transferencia encerrada");
}

QString storeFile() { return configHome() + "/Marlesk Games/Vantro.conf"; }

// Reads the file by its path, apart from the client, so the tests can tell the stored text from
// the form installationId() returns.
QString rawStoredId() {
  QSettings file(storeFile(), QSettings::IniFormat);
  return file.value("product/installation_id").toString();
}

// Covers three cases in turn: a valid stored identifier, unusable ones, and a second process
// reading the same store.
TEST(SessionFrame, InstallationIdOnDisk) {
  sessionApp();
  {
    // The inner scope and sync() make sure the value is written before the client looks for it.
    QSettings settings;
    settings.setValue("product/installation_id", "{6F1C2B9E-3A4D-4E5F-8A7B-1C2D3E4F5A6B}");
    settings.sync();
  }
  // The client returns the identifier in lower case without braces, but leaves a valid stored
  // value as it was written.
  EXPECT_EQ(ProductSessionClient::installationId(), "6f1c2b9e-3a4d-4e5f-8a7b-1c2d3e4f5a6b");
  EXPECT_EQ(rawStoredId(), "{6F1C2B9E-3A4D-4E5F-8A7B-1C2D3E4F5A6B}");

  // Text that is no UUID, the null UUID and an empty value are all treated as absent: a new
  // identifier is made and stored in their place.
  for (const char *bad : {"garbage", "00000000-0000-0000-0000-000000000000", ""}) {
    SCOPED_TRACE(bad);
    {
      QSettings settings;
      settings.setValue("product/installation_id", bad);
      settings.sync();
    }
    const QString fresh = ProductSessionClient::installationId();
    // 32 hexadecimal digits and four hyphens make 36 characters, so the braces are absent.
    EXPECT_EQ(fresh.size(), 36);
    EXPECT_FALSE(QUuid::fromString(fresh).isNull());
    EXPECT_EQ(fresh, fresh.toLower());
    EXPECT_EQ(rawStoredId(), fresh);
    // A second call must return the same value; a client that made a new one on each call would
    // fail here.
    EXPECT_EQ(ProductSessionClient::installationId(), fresh);
  }

  // Another process with the same store reads the same value back.
  const QString stored = rawStoredId();
  // Starts this same test program again, so that the value has to come from disk and not from
  // anything kept in memory.
  QProcess child;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // Points the child at the parent's configuration directory; the second variable switches on the
  // test that prints the identifier.
  env.insert("VANTRO_TEST_CONFIG_HOME", configHome());
  env.insert("VANTRO_PRINT_INSTALLATION_ID", "1");
  child.setProcessEnvironment(env);
  child.start(QCoreApplication::applicationFilePath(), {"--gtest_filter=SessionFrameChild.PrintInstallationId"});
  ASSERT_TRUE(child.waitForFinished(30000));
  const QString output = QString::fromUtf8(child.readAllStandardOutput());
  EXPECT_TRUE(output.contains("installation-id=" + stored)) << output.toStdString() << child.readAllStandardError().toStdString();
}

// The child half of InstallationIdOnDisk. In an ordinary run the variable is not set and the test
// skips itself.
TEST(SessionFrameChild, PrintInstallationId) {
  if (qgetenv("VANTRO_PRINT_INSTALLATION_ID") != "1")
    GTEST_SKIP() << "run by SessionFrame.InstallationIdOnDisk";
  sessionApp();
  // The parent searches for this exact prefix in the child's output, so both places have to change
  // together.
  printf("installation-id=%s\n", qPrintable(ProductSessionClient::installationId()));
}

// Gives each test its own fake server and manual clock. Clients are locals of the test bodies and
// are therefore destroyed before the clock they point to.
class SessionFrameNet : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests may use fake without
  // checking it.
  void SetUp() override {
    scripted_transport::reset();
    fake = startFake();
    ASSERT_TRUE(fake);
  }
  QUrl url(const std::string &path) { return QUrl(QString::fromStdString(fake->base_url() + path)); }

  std::unique_ptr<fakewebapi::FakeWebApi> fake;
  ManualTimeSource time;
};

// Checks the 10 s reply time-out from both sides: a reply that stays open is cancelled at exactly
// 10,000 ms, and one that arrives earlier is left alone.
TEST_F(SessionFrameNet, ReplyTimeOutOnInjectedTime) {
  fake->set_handler([](const fakewebapi::Request &request) {
    fakewebapi::Response response = json(200, "{}");
    response.never_answer = request.path == "/never";
    // This delay passes in real time on the server and is independent of the manual clock that
    // drives the time-out.
    response.delay_ms = request.path == "/slow" ? 300 : 0;
    return response;
  });
  ProductSessionClient client(ProductNetworkMode::WireGuardTunnel, &time, nullptr);
  int handled = 0;
  QNetworkReply *reply = Access::send(client, "GET", apiRequest(url("/never"), "tok", kAcceptJson));
  bool timedOut = false;
  QNetworkReply::NetworkError error = QNetworkReply::NoError;
  Access::onFinished(client, reply, [&](QNetworkReply *r) {
    ++handled;
    // The property separates a time-out from other cancellations, which carry the same network
    // error. If it was not set, the empty value reads as false.
    timedOut = r->property("timed_out").toBool();
    error = r->error();
  });
  // The request must have reached the server before the clock moves, so that the time-out is
  // measured on a request under way.
  ASSERT_TRUE(waitForRequest(*fake, "GET", "/never"));
  time.advance(9999);
  spinFor(100);
  EXPECT_EQ(handled, 0);
  time.advance(1);
  ASSERT_TRUE(spinUntil([&] { return handled > 0; }));
  // Leaves room for a second call of the handler, which the exact count below would reveal.
  spinFor(50);
  EXPECT_EQ(handled, 1);
  EXPECT_TRUE(timedOut);
  EXPECT_EQ(error, QNetworkReply::OperationCanceledError);

  // Answered before the time-out (the test's time at 9,999 ms): untouched.
  handled = 0;
  // timedOut still holds true from the first half, so the later EXPECT_FALSE also proves that the
  // handler wrote it again.
  reply = Access::send(client, "GET", apiRequest(url("/slow"), "tok", kAcceptJson));
  Access::onFinished(client, reply, [&](QNetworkReply *r) {
    ++handled;
    timedOut = r->property("timed_out").toBool();
    error = r->error();
  });
  time.advance(9999);
  ASSERT_TRUE(spinUntil([&] { return handled > 0; }));
  // Moves the clock to 10,009 ms, past the time-out of a reply that is already finished. Nothing
  // may be cancelled or handled a second time.
  time.advance(10);
  spinFor(50);
  EXPECT_EQ(handled, 1);
  EXPECT_FALSE(timedOut);
  EXPECT_EQ(error, QNetworkReply::NoError);
}

TEST_F(SessionFrameNet, RedirectsStayOnTheirOrigin) {
  auto foreign = startFake();
  ASSERT_TRUE(foreign);
  // The other server would answer with success, so a redirect that was followed could not pass for
  // a failure.
  foreign->set_handler([](const fakewebapi::Request &) { return json(200, "{}"); });
  const std::string foreignUrl = foreign->base_url() + "/steal";
  fake->set_handler([&](const fakewebapi::Request &request) {
    if (request.path == "/moved") {
      fakewebapi::Response response = json(307, "");
      // A relative target, which stays on the same origin and may be followed.
      response.headers.push_back({"Location", "/target"});
      return response;
    }
    if (request.path == "/away") {
      fakewebapi::Response response = json(307, "");
      response.headers.push_back({"Location", foreignUrl});
      return response;
    }
    return json(200, R"({"ok":true})");
  });
  ProductSessionClient client(ProductNetworkMode::WireGuardTunnel, &time, nullptr);

  struct Outcome {
    bool done = false;
    int status = 0;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
  };
  // Sends a POST with a bearer token to the given path and waits for the handler, so each outcome
  // is complete before the next request begins.
  auto run = [&](const std::string &path) {
    Outcome out;
    QNetworkReply *reply = Access::send(client, "POST", apiRequest(url(path), "secret-bearer", kJsonBody));
    Access::onFinished(client, reply, [&](QNetworkReply *r) {
      out.done = true;
      out.status = httpStatus(r);
      out.error = r->error();
    });
    EXPECT_TRUE(spinUntil([&] { return out.done; }));
    return out;
  };

  const Outcome away = run("/away");
  // The refused redirect is reported as an error, while the status remains the 307 that was
  // actually received.
  EXPECT_EQ(away.error, QNetworkReply::InsecureRedirectError);
  EXPECT_EQ(away.status, 307);
  // Waits a little before looking, as a request to the other server could arrive after the reply
  // was handled.
  spinFor(100);
  EXPECT_TRUE(foreign->requests().empty());

  const Outcome moved = run("/moved");
  EXPECT_EQ(moved.error, QNetworkReply::NoError);
  EXPECT_EQ(moved.status, 200);
  // The request arrives at the target as a POST, so the method survived the redirect. The loop
  // below checks that the bearer token did too.
  ASSERT_EQ(fake->request_count("POST", "/target"), 1u);
  for (const auto &request : fake->requests()) {
    if (request.path == "/target") {
      EXPECT_EQ(request.header("Authorization"), "Bearer secret-bearer");
    }
  }
}

// Destroys a client while its redeem is still open, then sets off what could wake a leftover
// callback: the application's quit signal and the passing of the time-out.
TEST_F(SessionFrameNet, DestructionRunsNoHandlerAndSendsNothing) {
  EnvGuard guard("QUORVEL_SESSION_API_URL");
  qputenv("QUORVEL_SESSION_API_URL", (fake->base_url() + "/api/client/sessions/redeem").c_str());
  fake->set_handler([](const fakewebapi::Request &) {
    fakewebapi::Response response;
    response.never_answer = true;
    return response;
  });
  scripted_transport::push_reply(R"({"success":true,"result":{"publicKey":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}})");
  // Declared outside the inner scope, so it can still be read after the client is gone.
  int signals_ = 0;
  {
    ProductSessionClient client(ProductNetworkMode::WireGuardTunnel, &time, nullptr);
    QObject::connect(&client, &ProductSessionClient::sessionFailed, [&] { ++signals_; });
    QObject::connect(&client, &ProductSessionClient::sessionProgress, [&] { ++signals_; });
    client.requestSession({QUrl(), "launch-token-abcdefghijklmnop"});
    // Makes sure that the destruction meets a request in flight and not one still waiting to be
    // sent.
    ASSERT_TRUE(waitForRequest(*fake, "POST", "/api/client/sessions/redeem"));
    spinFor(50);
  }
  // Raises the quit signal directly, without ending the test program, to reach any connection that
  // outlived the client.
  QMetaObject::invokeMethod(QCoreApplication::instance(), "aboutToQuit", Qt::DirectConnection);
  // Twice the 10 s reply time-out, so a timer still alive would have fired.
  time.advance(20000);
  spinFor(200);
  EXPECT_EQ(signals_, 0);
  EXPECT_EQ(fake->requests().size(), 1u);
}

}  // namespace
