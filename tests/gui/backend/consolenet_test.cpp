// The JSON requester and the account login and token refresh against the tests' HTTPS fake of
// the account service on loopback.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDesktopServices>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QStandardPaths>
#include <QElapsedTimer>
#include <QJSEngine>
#include <QJsonObject>
#include <QSignalSpy>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QUrlQuery>

#include <functional>
#include <map>

#include "backend_doubles.h"
#include "real_window.h"
#include "settings.h"
#include "consolenetauth.h"
#include "consolenettoken.h"
#include "fakewebapi.h"
#include "jsonrequester.h"
#include "backend_access.h"
#include "remote/holepunch_web.h"


namespace {


// A POST to this path asks for tokens; a GET of this path plus "/" and an access token asks for
// that token's information.
const char *const kTokenPath = "/2.0/oauth/token";
const char *const kBasic = "Basic aWQ6c2VjcmV0";  // "id" / "secret"
const char *const kListPath = "/api/cloudAssistedNavigation/v2/users/me/clients";

// Replies and signals reach the test only through its event loop, so waiting means running it. A
// condition that already holds returns true without a turn; one that never holds costs the whole
// timeout and returns false.
bool spin_until(const std::function<bool()> &done, int timeout_ms = 5000) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > timeout_ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

fakewebapi::Response answer(int status, std::string body, std::string content_type = "application/json") {
  fakewebapi::Response r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}

// Decodes the value, so tests compare plain text; a name that is not in the body gives an empty
// string. A test that cares about the encoding itself must look at the raw body.
std::string form_value(const std::string &body, const std::string &name) {
  return QUrlQuery(QString::fromStdString(body)).queryItemValue(QString::fromStdString(name), QUrl::FullyDecoded).toStdString();
}

// The fake account service: the token endpoint and the token information of each issued token.
struct AccountService {
  fakewebapi::FakeWebApi web;
  // Guards the answers below: the handler reads them on the service's thread while the test may be
  // replacing them.
  std::mutex m;
  // Pasted into the answer as raw JSON, so the quotes belong to the value: "\"1\"" is sent as a
  // string, "1" as a number and "null" as null.
  std::string user_id_json = "\"1\"";
  fakewebapi::Response token_answer =
      answer(200, R"({"access_token":"acc-TOKEN-1","refresh_token":"ref-TOKEN-1","expires_in":3600})");
  fakewebapi::Response info_answer_override;
  // With this default, a console update that a login sets off gets no list; the tests of the list
  // put in their own answer.
  fakewebapi::Response list_answer = answer(404, "{}");
  int list_failures = 0;  // the first this many list requests fail
  // info_answer_override has no effect until this is set; otherwise the information is built from
  // user_id_json.
  bool override_info = false;

  // Changes the answers while the service may be serving a request (its thread reads them).
  template <typename Change>
  void change(Change c) {
    std::lock_guard<std::mutex> lock(m);
    c();
  }

  bool start() {
    // Set before the start, so the first request already finds it. A test may put its own handler
    // in place, and then none of the answers above are used.
    web.set_handler([this](const fakewebapi::Request &r) {
      std::lock_guard<std::mutex> lock(m);
      if (r.method == "POST" && r.path == kTokenPath) return token_answer;
      // Counts down on each list request: with 1, the first sees 1 > 0 and gets status 500, the
      // second sees 0 > 0 and gets list_answer. Further requests only push the count below zero.
      if (r.path == kListPath) return list_failures-- > 0 ? answer(500, "{}") : list_answer;
      // The slash keeps this branch to paths below the token path; a GET of the token path itself
      // falls through to the 404.
      if (r.method == "GET" && r.path.rfind(std::string(kTokenPath) + "/", 0) == 0) {
        if (override_info) return info_answer_override;
        return answer(200, "{\"user_id\":" + user_id_json + ",\"scopes\":[]}");
      }
      return answer(404, "{}");
    });
    return web.start();
  }
};

// Runs the backend of a real window against the fake account service. The TLS default, the two web
// configurations and the requester's timeout are process-wide, so SetUp must point them at this
// test's service before make() builds the backend.
struct ConsoleNet : ::testing::Test {
  // Taken once, before a test has added a certificate, so it stays the state that trust_service()
  // starts from and TearDown returns to.
  static QSslConfiguration original_tls;
  AccountService service;
  backendtest::TestSettings store;
  Settings &settings = store.settings;
  QmlMainWindow *window = nullptr;
  QmlBackend *backend = nullptr;

  static void SetUpTestSuite() { original_tls = QSslConfiguration::defaultConfiguration(); }
  // Starts from the original configuration each time, so certificates of earlier services do not
  // pile up. It changes the default for connections made later, so call it before sending the
  // request.
  void trust_service(bool on) {
    QSslConfiguration tls = original_tls;
    if (on) tls.addCaCertificates(QSslCertificate::fromPath(QString::fromStdString(service.web.ca_file())));
    QSslConfiguration::setDefaultConfiguration(tls);
  }
  void SetUp() override {
    ASSERT_TRUE(service.start());
    trust_service(true);
    // Starts from the current configuration, so the fields not named here keep their values.
    ConsoleNetAuth::Config c = ConsoleNetAuth::config();
    c.client_id = "id";
    c.client_secret = "secret";
    c.auth_origin = QString::fromStdString(service.web.base_url());
    c.redirect_origin = "https://redirect.test";
    ConsoleNetAuth::setConfig(c);
    // The core has a web configuration apart from that of ConsoleNetAuth; both are pointed at the
    // same fake. The old one is kept in web_before for TearDown.
    vexlin_holepunch_web_config_t web = vexlin_holepunch_get_web_config();
    web_before = web;
    web.web_api_base_url = service.web.base_url();
    web.ca_file = service.web.ca_file();
    vexlin_holepunch_set_web_config(&web);
    backendtest::previous_handler().clear();
  }
  vexlin_holepunch_web_config_t web_before;
  void TearDown() override {
    // The window goes first, while the service and the settings it was built with are still alive;
    // the deferred deletions then run for the same reason. Tests that never call make() leave it
    // null, which delete accepts.
    delete window;
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // The timeout is static, so a short one set by a test would otherwise carry over to the next.
    JsonRequester::setTimeoutMs(JsonRequester::kDefaultTimeoutMs);
    trust_service(false);
    vexlin_holepunch_set_web_config(&web_before);
  }
  // Not part of SetUp, because the backend's constructor already acts on the stored tokens: a test
  // that needs certain tokens or answers at that moment sets them first.
  void make() { backend = backendtest::window_backend(window, settings); }
  // The code goes into the URL as it stands, so a character with a meaning in a query must come
  // already encoded.
  QUrl redirect(const QString &code) { return QUrl("https://redirect.test/remotestream/redirect?code=" + code); }
};
QSslConfiguration ConsoleNet::original_tls;

// Records the requester's reports.
struct Reports {
  std::vector<std::pair<QString, QJsonDocument>> finished;
  std::vector<std::tuple<QString, QString, QNetworkReply::NetworkError>> errors;
  // The connections hold this object's address, so it has to be built before the requests are
  // made, and a copy of it would receive nothing.
  explicit Reports(JsonRequester *r) {
    QObject::connect(r, &JsonRequester::requestFinished, [this](QString u, QJsonDocument d) { finished.emplace_back(u, d); });
    QObject::connect(r, &JsonRequester::requestError,
                     [this](QString u, QString e, QNetworkReply::NetworkError n) { errors.emplace_back(u, e, n); });
  }
  // Waiting for the sum ends the wait on an unexpected error too, so the test fails on its checks
  // at once and not after the whole timeout.
  size_t total() const { return finished.size() + errors.size(); }
};

TEST(JsonRequesterHeaders, BasicAndBearer) {
  // The header is "Basic " and the Base64 form of "id:secret", the same text that kBasic expects
  // from the requests.
  EXPECT_EQ(JsonRequester::generateBasicAuthHeader("id", "secret"), "Basic aWQ6c2VjcmV0");
  EXPECT_EQ(JsonRequester::generateBearerAuthHeader("tok"), "Bearer tok");
  EXPECT_EQ(JsonRequester::timeoutMs(), 10000);
}

TEST_F(ConsoleNet, RequesterReportsEachRequestWithItsOwnUrl) {
  // All three paths answer with status 200, so only the body differs: valid JSON, nothing, and
  // text that is no JSON.
  service.web.set_handler([](const fakewebapi::Request &r) {
    if (r.path == "/json") return answer(200, R"({"a":1})");
    if (r.path == "/empty") return answer(200, "");
    return answer(200, "not json", "text/plain");
  });
  JsonRequester requester;
  Reports reports(&requester);
  const QString base = QString::fromStdString(service.web.base_url());
  requester.makeGetRequest(base + "/json", "", "");
  requester.makePostRequest(base + "/empty", "Basic x", "application/json", "{}");
  requester.makeGetRequest(base + "/text", "Bearer y", "application/json");
  ASSERT_TRUE(spin_until([&] { return reports.total() == 3; }));
  EXPECT_TRUE(reports.errors.empty());
  // The three requests are under way together and may finish in any order, so the reports are
  // looked up by URL and not by position.
  std::map<QString, QJsonDocument> by_url(reports.finished.begin(), reports.finished.end());
  EXPECT_EQ(by_url[base + "/json"].object().value("a").toInt(), 1);
  // An empty body and one that does not parse still count as finished; the receiver gets a null
  // document and has to check for it.
  EXPECT_TRUE(by_url[base + "/empty"].isNull());
  EXPECT_TRUE(by_url[base + "/text"].isNull());
  // Both headers on every request, empty ones and GETs included.
  for (const auto &r : service.web.requests()) {
    bool has_auth = false, has_type = false;
    for (const auto &h : r.headers) {
      // HTTP header names ignore case, so the comparison must too.
      has_auth |= strcasecmp(h.first.c_str(), "Authorization") == 0;
      has_type |= strcasecmp(h.first.c_str(), "Content-Type") == 0;
    }
    EXPECT_TRUE(has_auth && has_type) << r.path;
  }
}

TEST_F(ConsoleNet, SilentServerTimesOut) {
  service.web.set_handler([](const fakewebapi::Request &) {
    // Longer than the 300 ms allowed below, so the requester gives up first, and well inside the 5
    // s that spin_until() waits.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return answer(200, "{}");
  });
  JsonRequester::setTimeoutMs(300);
  JsonRequester requester;
  Reports reports(&requester);
  const QString url = QString::fromStdString(service.web.base_url()) + "/slow";
  requester.makeGetRequest(url, "", "");
  ASSERT_TRUE(spin_until([&] { return reports.total() == 1; }));
  ASSERT_EQ(reports.errors.size(), 1u);
  EXPECT_EQ(std::get<0>(reports.errors[0]), url);
  // Qt reports an aborted request as OperationCanceledError; the text is what tells the user that
  // it was the time limit.
  EXPECT_EQ(std::get<1>(reports.errors[0]), "Request timed out");
  EXPECT_EQ(std::get<2>(reports.errors[0]), QNetworkReply::OperationCanceledError);
}

// A body far past anything the account service sends fails the request instead of being read
// whole: a valid JSON object padded to 2 MiB.
TEST_F(ConsoleNet, BodyPastTheBoundFailsTheRequest) {
  // 2 << 20 is 2,097,152 filler bytes. The object is valid JSON and even has an access_token, so
  // only its size can be the reason for the refusal.
  const std::string padded = R"({"access_token":"a","padding":")" + std::string(2 << 20, 'x') + "\"}";
  service.web.set_handler([&padded](const fakewebapi::Request &) { return answer(200, padded); });
  JsonRequester requester;
  Reports reports(&requester);
  const QString url = QString::fromStdString(service.web.base_url()) + "/big";
  requester.makeGetRequest(url, "", "");
  ASSERT_TRUE(spin_until([&] { return reports.total() == 1; }));
  // The request must not be reported twice, once with a cut document and once as an error.
  EXPECT_TRUE(reports.finished.empty());
  ASSERT_EQ(reports.errors.size(), 1u);
  EXPECT_EQ(std::get<0>(reports.errors[0]), url);
  EXPECT_EQ(std::get<1>(reports.errors[0]), "Response too large");
  EXPECT_EQ(std::get<2>(reports.errors[0]), QNetworkReply::ProtocolFailure);
}

TEST_F(ConsoleNet, UntrustedServerGetsNothing) {
  // Takes back the trust that SetUp gave, so the service's certificate has no known issuer.
  trust_service(false);
  JsonRequester requester;
  Reports reports(&requester);
  requester.makePostRequest(QString::fromStdString(service.web.base_url()) + kTokenPath, kBasic,
                            "application/x-www-form-urlencoded", "grant_type=x&");
  ASSERT_TRUE(spin_until([&] { return reports.total() == 1; }));
  ASSERT_EQ(reports.errors.size(), 1u);
  EXPECT_EQ(std::get<2>(reports.errors[0]), QNetworkReply::SslHandshakeFailedError);
  // The handshake fails before any HTTP is sent, so the service records no request and the Basic
  // header has not left the client.
  EXPECT_EQ(service.web.requests().size(), 0u);
}

TEST_F(ConsoleNet, CrossOriginRedirectIsNotFollowed) {
  // Both fakes run at the same time, so they cannot share an address and port, and a different
  // port is enough to make another origin.
  fakewebapi::FakeWebApi other;
  ASSERT_TRUE(other.start());
  other.set_handler([](const fakewebapi::Request &) { return answer(200, "{}"); });
  service.web.set_handler([&other](const fakewebapi::Request &) {
    fakewebapi::Response r = answer(302, "");
    r.headers.emplace_back("Location", other.base_url() + "/stolen");
    return r;
  });
  JsonRequester requester;
  Reports reports(&requester);
  requester.makePostRequest(QString::fromStdString(service.web.base_url()) + kTokenPath, kBasic,
                            "application/x-www-form-urlencoded", "grant_type=x&");
  ASSERT_TRUE(spin_until([&] { return reports.total() == 1; }));
  // The redirect ends as an error, not as a finished request with an empty body, so the caller
  // cannot take it for an answer.
  EXPECT_EQ(reports.errors.size(), 1u);
  EXPECT_EQ(other.requests().size(), 0u);
}

struct UserIdCase {
  std::string json;
  QString account_id;  // empty: refused
};

TEST_F(ConsoleNet, CodeGrantStoresTokensAndAccountId) {
  // The account id is the user id as eight bytes, lowest first, in Base64. "1" gives 01 and seven
  // zero bytes, so AQAAAAAAAAA=; "-1" gives eight ff bytes. 1234567890123456789 is
  // 0x112210F47DE98115, stored as 15 81 E9 7D F4 10 22 11, so FYHpffQQIhE=. Refused are trailing
  // letters, a value beyond 64 bits, and JSON that is not a string.
  const UserIdCase cases[] = {{"\"1\"", "AQAAAAAAAAA="},
                              {"\"-1\"", "//////////8="},
                              {"\"1234567890123456789\"", "FYHpffQQIhE="},
                              {"\"12x\"", ""},
                              {"\"99999999999999999999\"", ""},
                              {"1", ""},
                              {"null", ""}};
  make();
  QJSEngine engine;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.json);
    service.change([&] { service.user_id_json = c.json; });
    // A marker that no case produces: it shows below that a refused user id leaves the stored
    // account id alone.
    settings.SetConsoleNetAccountId("unchanged");
    settings.SetConsoleNetAuthToken("");
    // A new array for each case, so a length of 1 means that this case's callback has run.
    QJSValue calls = engine.newArray();
    engine.globalObject().setProperty("calls", calls);
    QJSValue cb = engine.evaluate("(function(m, ok, done) { calls.push([m, ok, done]); })");
    const QDateTime before = QDateTime::currentDateTime();
    backend->initConsoleNetAuth(redirect("the-code"), cb);
    ASSERT_TRUE(spin_until([&] { return calls.property("length").toInt() == 1; }));
    // The tokens are stored even when the user id is refused afterwards; only the account id
    // depends on it.
    EXPECT_EQ(settings.GetConsoleNetAuthToken(), "acc-TOKEN-1");
    EXPECT_EQ(settings.GetConsoleNetRefreshToken(), "ref-TOKEN-1");
    QDateTime expiry = QDateTime::fromString(settings.GetConsoleNetAuthTokenExpiry(), settings.GetTimeFormat());
    ASSERT_TRUE(expiry.isValid()) << settings.GetConsoleNetAuthTokenExpiry().toStdString();
    // The stored time has whole seconds, so up to one second of the 3600 is lost: a start at 0.9 s
    // gives 3599. The upper bound leaves five seconds for a slow run.
    EXPECT_GE(before.secsTo(expiry), 3599);
    EXPECT_LE(before.secsTo(expiry), 3605);
    QJSValue call = calls.property(0);
    if (c.account_id.isEmpty()) {
      EXPECT_EQ(settings.GetConsoleNetAccountId(), "unchanged");
      EXPECT_FALSE(call.property(1).toBool());
    } else {
      EXPECT_EQ(settings.GetConsoleNetAccountId(), c.account_id);
      EXPECT_EQ(call.property(0).toString(), "[I] ConsoleNet Remote Connection Tokens Generated.");
      EXPECT_TRUE(call.property(1).toBool());
    }
    // The third argument is true after a refusal as well: it tells the script that no further call
    // follows, while the second tells whether it worked.
    EXPECT_TRUE(call.property(2).toBool());
  }
  // The store files hold neither token in the clear.
  QDirIterator files(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation), QDir::Files,
                     QDirIterator::Subdirectories);
  int stores = 0;
  while (files.hasNext()) {
    QFile f(files.next());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray bytes = f.readAll();
    // Counts the files that hold the token's key. Without at least one, the search for the token's
    // text would pass merely because it had looked in the wrong place.
    stores += bytes.contains("consolenet_auth_token");
    EXPECT_FALSE(bytes.contains("TOKEN-1")) << f.fileName().toStdString();
  }
  EXPECT_GE(stores, 1);
  // The token information went to the new token, with the client's Basic header like the grant.
  const auto requests = service.web.requests();
  // The first case comes first in the record: its grant, then the request for the token's
  // information, which needs the token from the grant's answer.
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(form_value(requests[0].body, "grant_type"), "authorization_code");
  EXPECT_EQ(form_value(requests[0].body, "code"), "the-code");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].path, std::string(kTokenPath) + "/acc-TOKEN-1");
  EXPECT_EQ(requests[1].header("Content-Type"), "application/json");
  for (const auto &r : requests) {
    if (r.path.rfind(kTokenPath, 0) != 0) continue;  // the account console list carries the bearer token
    EXPECT_EQ(r.header("Authorization"), kBasic) << r.path;
  }
}

TEST_F(ConsoleNet, PastedCodeIsOneEncodedValue) {
  make();
  QSignalSpy done(backend, &QmlBackend::consoleNetLoginAccountIdDone);
  QSignalSpy changed(backend, &QmlBackend::consoleNetTokenChanged);
  QUrl url("https://redirect.test/remotestream/redirect");
  QUrlQuery q;
  // %26 is an encoded ampersand. Sent on undecoded and unquoted, it would be fine; decoded and not
  // encoded again, the form would read code=abc&def and the service would see the code "abc".
  q.addQueryItem("code", "abc%26def");
  url.setQuery(q);
  ASSERT_TRUE(backend->handleConsoleNetLoginRedirect(url));
  // Read before the event loop has run, so the signal belongs to the accepted redirect itself and
  // not to the service's answer.
  EXPECT_EQ(changed.count(), 1);
  ASSERT_TRUE(spin_until([&] { return done.count() == 1; }));
  EXPECT_EQ(done.at(0).at(0).toString(), "AQAAAAAAAAA=");
  const auto requests = service.web.requests();
  ASSERT_FALSE(requests.empty());
  // The closing ampersand in the searched text proves that the value ends there; form_value()
  // would hide the encoding.
  EXPECT_NE(requests[0].body.find("code=abc%26def&"), std::string::npos) << requests[0].body;
  EXPECT_EQ(form_value(requests[0].body, "grant_type"), "authorization_code");
}

TEST_F(ConsoleNet, AnswersWithoutTokensStoreNothing) {
  // The last body has a refresh token and a lifetime, so storing the fields one by one would show
  // up as a changed refresh token or expiry.
  const char *bodies[] = {"", "not json", R"({"refresh_token":"r2","expires_in":10})"};
  // Built while the profile has no tokens, so the constructor starts no console update, and
  // hostsUpdateStarted() below speaks for the logins alone.
  make();
  for (const char *body : bodies) {
    SCOPED_TRACE(body);
    service.change([&] { service.token_answer = answer(200, body); });
    settings.SetConsoleNetAuthToken("acc-old");
    settings.SetConsoleNetRefreshToken("ref-old");
    // Not a date at all; it only has to come back unchanged.
    settings.SetConsoleNetAuthTokenExpiry("kept");
    QSignalSpy error(backend, &QmlBackend::consoleNetLoginAccountIdError);
    const size_t before = service.web.requests().size();
    ASSERT_TRUE(backend->handleConsoleNetLoginRedirect(redirect("c")));
    ASSERT_TRUE(spin_until([&] { return error.count() == 1; }));
    EXPECT_EQ(error.at(0).at(0).toString(), "Token answer without access_token");
    EXPECT_EQ(settings.GetConsoleNetRefreshToken(), "ref-old");
    EXPECT_EQ(settings.GetConsoleNetAuthTokenExpiry(), "kept");
    EXPECT_EQ(settings.GetConsoleNetAuthToken(), "acc-old");
    EXPECT_EQ(service.web.requests().size(), before + 1);  // no token information
    EXPECT_FALSE(QmlBackendTestAccess::hostsUpdateStarted(*backend));
  }
}

TEST_F(ConsoleNet, NoSecretInErrorsOrLogs) {
  service.change([&] {
    // The information request has the access token in its path, so an error text that quoted the
    // URL would give the token away.
    service.override_info = true;
    service.info_answer_override = answer(404, "{}");
  });
  make();
  QSignalSpy error(backend, &QmlBackend::consoleNetLoginAccountIdError);
  ASSERT_TRUE(backend->handleConsoleNetLoginRedirect(redirect("c")));
  ASSERT_TRUE(spin_until([&] { return error.count() == 1; }));
  const QString text = error.at(0).at(0).toString();
  // 203 is Qt's ContentNotFoundError. The text has the two numbers and neither the URL nor the
  // body.
  EXPECT_EQ(text, "Network error 203, HTTP status 404");
  // A refused refresh as well.
  service.change([&] { service.token_answer = answer(400, R"({"error":"invalid_grant"})"); });
  settings.SetConsoleNetRefreshToken("ref-TOKEN-1");
  // An expiry that cannot be read counts as expired, so the refresh is sent and meets the 400 set
  // above.
  settings.SetConsoleNetAuthTokenExpiry("garbage");
  QSignalSpy expired(backend, &QmlBackend::consoleNetCredsExpired);
  backend->refreshConsoleNetToken();
  ASSERT_TRUE(spin_until([&] { return expired.count() == 1; }));
  // One more turn of the loop, so that a second report of the same failure would be counted.
  QCoreApplication::processEvents();
  EXPECT_EQ(expired.count(), 1);
  // A refused refresh does not delete the stored refresh token; a later attempt still has it.
  EXPECT_EQ(settings.GetConsoleNetRefreshToken(), "ref-TOKEN-1");
  // The failed login and the failed refresh must have left messages, or the loop below would have
  // nothing to check.
  EXPECT_GE(backendtest::previous_handler().snapshot().size(), 2u);
  for (const auto &m : backendtest::previous_handler().snapshot()) {
    EXPECT_FALSE(m.second.contains("TOKEN")) << m.second.toStdString();
    EXPECT_FALSE(m.second.contains("secret")) << m.second.toStdString();
    EXPECT_FALSE(m.second.contains("aWQ6c2VjcmV0")) << m.second.toStdString();
  }
}

struct RefreshCase {
  const char *what;
  QString expiry;  // "+N" seconds from now, or literal text
  QString refresh_token;
  // Whether a token request is sent, and whether an account console update starts. After a refresh
  // the update follows its answer; with a token that is still good it starts at once.
  bool refreshes;
  bool updates_hosts;
};

// The cases lie on both sides of the one-minute margin: 59 s ahead still refreshes, 120 s ahead
// uses the token as it is. Without a refresh token or without an expiry there is no login to use,
// so neither step happens.
TEST_F(ConsoleNet, RefreshDecision) {
  const RefreshCase cases[] = {
      {"30 s ahead", "+30", "ref-old", true, true},   {"59 s ahead", "+59", "ref-old", true, true},
      {"2 min ahead", "+120", "ref-old", false, true}, {"garbage", "garbage", "ref-old", true, true},
      {"no refresh token", "+30", "", false, false},  {"no expiry", "", "ref-old", false, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    settings.SetConsoleNetRefreshToken(c.refresh_token);
    settings.SetConsoleNetAuthTokenExpiry(
        c.expiry.startsWith('+')
            ? QDateTime::currentDateTime().addSecs(c.expiry.mid(1).toInt()).toString(settings.GetTimeFormat())
            : c.expiry);
    // The wait below looks for exactly one line about a refresh, so the lines of earlier cases
    // have to go.
    backendtest::previous_handler().clear();
    const size_t before = service.web.requests().size();
    make();  // the constructor's last step is the refresh decision
    if (c.refreshes) {
      // The line is the sign that the answer has been handled; the checks after it read what that
      // handling stored.
      ASSERT_TRUE(spin_until(
          [&] { return backendtest::previous_handler().count("ConsoleNet Remote Connection Tokens Refreshed.") == 1; }));
      EXPECT_TRUE(QmlBackendTestAccess::hostsUpdateStarted(*backend));
      EXPECT_EQ(settings.GetConsoleNetAuthToken(), "acc-TOKEN-1");
      const auto requests = service.web.requests();
      ASSERT_EQ(requests.size(), before + 1);
      EXPECT_EQ(form_value(requests.back().body, "grant_type"), "refresh_token");
      EXPECT_EQ(form_value(requests.back().body, "refresh_token"), "ref-old");
      EXPECT_EQ(requests.back().header("Authorization"), kBasic);
    } else {
      EXPECT_EQ(QmlBackendTestAccess::hostsUpdateStarted(*backend), c.updates_hosts);
      QCoreApplication::processEvents();
      EXPECT_EQ(service.web.requests().size(), before);
    }
    // The decision under test is made in the constructor, so each case needs a new backend. The
    // pointer is cleared because TearDown deletes it again.
    delete window;
    window = nullptr;
    // Empties the token, so that acc-TOKEN-1 in a later case can only come from that case's own
    // refresh.
    settings.SetConsoleNetAuthToken("");
  }
}

TEST_F(ConsoleNet, RedirectChecks) {
  make();
  QJSEngine engine;
  QJSValue calls = engine.newArray();
  engine.globalObject().setProperty("calls", calls);
  QJSValue cb = engine.evaluate("(function(m, ok, done) { calls.push([m, ok, done]); })");
  QSignalSpy error(backend, &QmlBackend::consoleNetLoginAccountIdError);

  // This check looks at the start of the URL only: a redirect without a code passes here and is
  // refused later.
  EXPECT_TRUE(backend->checkConsoleNetRedirectURL(QUrl("https://redirect.test/remotestream/redirect?x=1")));
  // The same URL is refused on two roads with different texts: the login dialog gets a signal, the
  // script's callback a line marked [E].
  struct Bad {
    QUrl url;
    QString dialog_error;
    QString callback_text;
  };
  const QString invalid_url = "[E] Invalid URL: Please make sure you have copy and pasted the URL correctly.";
  // The first URL differs from the expected start only in case, the second only in its host. The
  // last two have the right start but a missing and an empty code, which are treated alike.
  const Bad bad[] = {
      {QUrl("https://redirect.test/RemoteStream/redirect?code=x"),
       "Redirect URL invalid does not start with:\nhttps://redirect.test/remotestream/redirect", invalid_url},
      {QUrl("https://elsewhere.test/remotestream/redirect?code=x"),
       "Redirect URL invalid does not start with:\nhttps://redirect.test/remotestream/redirect", invalid_url},
      {QUrl("https://redirect.test/remotestream/redirect?other=1"), "Redirect URL invalid",
       "[E] Invalid code from redirect url."},
      {QUrl("https://redirect.test/remotestream/redirect?code="), "Redirect URL invalid",
       "[E] Invalid code from redirect url."},
  };
  for (int i = 0; i < int(std::size(bad)); i++) {
    SCOPED_TRACE(bad[i].url.toString().toStdString());
    EXPECT_FALSE(backend->handleConsoleNetLoginRedirect(bad[i].url));
    // Both refusals come within the call, so nothing is waited for, and the counts grow by one per
    // case.
    ASSERT_EQ(error.count(), i + 1);
    EXPECT_EQ(error.at(i).at(0).toString(), bad[i].dialog_error);
    backend->initConsoleNetAuth(bad[i].url, cb);
    QJSValue call = calls.property(i);
    EXPECT_EQ(call.property(0).toString(), bad[i].callback_text);
    EXPECT_FALSE(call.property(1).toBool());
    EXPECT_TRUE(call.property(2).toBool());
  }
  backend->initConsoleNetAuth(bad[0].url, QJSValue(42));  // not callable: nothing to call
  EXPECT_EQ(service.web.requests().size(), 0u);
}

std::string client(const std::string &duid, const std::string &name, bool remote) {
  // The name goes into the JSON unescaped, so a caller can pass an escape sequence for the
  // service's client to decode. Without remoteStream the feature list is empty.
  return "{\"duid\":\"" + duid + "\",\"device\":{\"name\":\"" + name + "\",\"enabledFeatures\":[" +
         (remote ? "\"remoteStream\"" : "") + "]}}";
}

TEST_F(ConsoleNet, AccountConsoleUpdate) {
  const std::string den(64, 'd'), other(64, 'e'), off(64, 'f');
  // Each console stands for one rule: Den is registered below, Other has no registration, and Off
  // lacks the remote feature. The answer is set directly, as no backend exists yet that could ask
  // for it.
  service.list_answer = answer(200, "{\"clients\":[" + client(den, "Den", true) + "," + client(other, "Other", true) +
                                        "," + client(off, "Off", false) + "]}");
  store.add_registered({0, 0, 0, 0, 0, 0x0d}, "Den", VEXLIN_TARGET_GEN5_1);
  settings.SetConsoleNetAuthToken("acc-TOKEN-1");
  settings.SetConsoleNetRefreshToken("ref");
  settings.SetConsoleNetAuthTokenExpiry(
      QDateTime::currentDateTime().addSecs(3600).toString(settings.GetTimeFormat()));
  make();  // the constructor's refresh decision: the token is good, so the update runs
  QSignalSpy changed(backend, &QmlBackend::hostsChanged);
  // The token is good for an hour, so this call goes straight to the update and finds the
  // constructor's one still running.
  backend->refreshConsoleNetToken();  // while it runs: skipped
  EXPECT_EQ(backendtest::previous_handler().count("Already updating consolenet hosts, skipping..."), 1u);
  // Waits for the signal and for the end of the update, since the signal alone does not prove that
  // the update is over.
  ASSERT_TRUE(spin_until([&] { return changed.count() >= 1 && !QmlBackendTestAccess::hostsUpdating(*backend); }));
  const QVariantList rows = backend->hosts();
  ASSERT_EQ(rows.size(), 1);  // the registered account console; no registered Gen4, so no main entry
  EXPECT_EQ(rows[0].toMap()["name"].toString(), "Den");
  EXPECT_EQ(rows[0].toMap()["duid"].toString(), QString::fromStdString(den));
  const auto requests = service.web.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().header("Authorization"), "Bearer acc-TOKEN-1");
  for (const auto &m : backendtest::previous_handler().snapshot()) EXPECT_FALSE(m.second.contains("TOKEN"));
}

// The update's two attempts, the insert rules and the name field, with the first request failing.
using A = QmlBackendTestAccess;

TEST_F(ConsoleNet, AccountConsoleUpdateRules) {
  const std::string den(64, 'd'), longname(64, 'e'), zero(64, '1'), off(64, 'f');
  // The core's record holds 31 bytes of a name and its terminator; the longest name is kept whole.
  const std::string name32 = "N12345678901234567890123456789X";  // 31 bytes
  // The first of the update's two attempts gets status 500, the second the list.
  service.list_failures = 1;
  service.list_answer = answer(200, "{\"clients\":[" + client(den, "Den", true) + "," + client(longname, name32, true) +
                                        "," + client(zero, "Abcde\\u0000xyz", true) + "," + client(off, "Off", false) +
                                        "]}");
  store.add_registered({0, 0, 0, 0, 0, 0x0d}, "Den", VEXLIN_TARGET_GEN5_1);
  // No refresh token is stored, so the constructor starts no update and the call below is the only
  // one; two would share the count of failures.
  settings.SetConsoleNetAuthToken("acc");
  make();
  QSignalSpy changed(backend, &QmlBackend::hostsChanged);
  A::startAccountUpdate(*backend);
  ASSERT_TRUE(spin_until([&] { return changed.count() >= 1 && !A::hostsUpdating(*backend); }));
  EXPECT_EQ(backendtest::previous_handler().count("Failed to get Gen5 devices trying again"), 1u);
  QStringList names = A::accountNames(*backend);
  names.sort();
  EXPECT_EQ(names, QStringList({"Abcde", "Den", "Main Gen4 Console", QString::fromStdString(name32)}));
  // Only the console named like a registered one; no registered Gen4, so no main entry by DUID.
  EXPECT_EQ(A::accountDuids(*backend), QStringList({QString::fromStdString(den)}));
}

TEST_F(ConsoleNet, AccountConsoleUpdateAfterTwoFailures) {
  // As many failures as the update has attempts. The good list below stays ready, so a third
  // attempt would show up as "Den" among the names.
  service.list_failures = 2;
  service.list_answer = answer(200, "{\"clients\":[" + client(std::string(64, 'd'), "Den", true) + "]}");
  store.add_registered({0, 0, 0, 0, 0, 0x0a}, "Old", VEXLIN_TARGET_GEN4_10);
  settings.LoadRegisteredHosts();  // the Gen4 count is made when the records are loaded
  settings.SetConsoleNetAuthToken("acc");
  make();
  QSignalSpy changed(backend, &QmlBackend::hostsChanged);
  A::startAccountUpdate(*backend);
  ASSERT_TRUE(spin_until([&] { return changed.count() >= 1 && !A::hostsUpdating(*backend); }));
  // The result is ignored: the condition never holds, so this simply runs the loop for 200 ms in
  // which a second hostsChanged would arrive.
  spin_until([] { return false; }, 200);
  EXPECT_EQ(changed.count(), 1);
  EXPECT_EQ(backendtest::previous_handler().count("Failed to get Gen5 devices after max tries: 2"), 1u);
  EXPECT_EQ(A::accountNames(*backend), QStringList({"Main Gen4 Console"}));
  // With a registered Gen4 console the main entry is listed by DUID too, even though the list
  // failed. Its DUID is "41" 32 times, 64 characters like those of the listed consoles.
  EXPECT_EQ(A::accountDuids(*backend), QStringList({QString(QStringLiteral("41")).repeated(32)}));
}

// Takes the place of the browser. QDesktopServices calls the handler by the slot's name, so the
// class needs Q_OBJECT, and the moc file at the end of this source has to be included.
class UrlCatcher : public QObject {
  Q_OBJECT
 public:
  QList<QUrl> urls;
 public slots:
  void open(const QUrl &url) { urls << url; }
};

TEST_F(ConsoleNet, LoginUrlCarriesAFreshDeviceId) {
  make();
  const QUrl a = backend->consoleNetLoginUrl();
  const QUrl b = backend->consoleNetLoginUrl();
  const QStringList names = {"service_entity", "response_type", "client_id",   "redirect_uri",
                             "scope",          "request_locale", "ui",         "service_logo",
                             "layout_type",    "smcid",          "prompt",     "PlatformPrivacyWs1", "duid"};
  QStringList seen;
  for (const auto &item : QUrlQuery(a).queryItems()) seen << item.first;
  // queryItems() keeps the order of the URL, so this checks the order of the parameters as well as
  // their presence.
  EXPECT_EQ(seen, names);
  EXPECT_TRUE(a.toString().endsWith("&"));
  EXPECT_TRUE(a.toString().startsWith(QString::fromStdString(service.web.base_url()) + "/2.0/oauth/authorize?"));
  EXPECT_EQ(QUrlQuery(a).queryItemValue("client_id"), "id");
  const QString duid_a = QUrlQuery(a).queryItemValue("duid"), duid_b = QUrlQuery(b).queryItemValue("duid");
  EXPECT_EQ(duid_a.size(), 48);
  EXPECT_EQ(duid_b.size(), 48);
  // Two calls on one backend must differ: the device id is made for each URL, not once per run.
  EXPECT_NE(duid_a, duid_b);

  UrlCatcher catcher;
  // The service's address is https, so the handler for that scheme catches the link and no browser
  // opens.
  QDesktopServices::setUrlHandler("https", &catcher, "open");
  const QString text = backend->openConsoleNetLink();
  // The handler holds a pointer to the local catcher, so it has to be removed before the test
  // ends.
  QDesktopServices::unsetUrlHandler("https");
  ASSERT_EQ(catcher.urls.size(), 1);
  // The text returned for the user to copy must be the very link that was opened. A second call
  // for the text would carry another device id.
  EXPECT_EQ(QString::fromLatin1(catcher.urls[0].toEncoded(QUrl::FullyEncoded)), text);
  EXPECT_EQ(QUrlQuery(QUrl(text)).queryItemValue("scope"), ConsoleNetAuth::SCOPES());
}

}  // namespace

#include "consolenet_test.moc"
