#include "session_fixture.h"

#include <QElapsedTimer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTemporaryDir>

#include <algorithm>

namespace product_test {

namespace {
QTemporaryDir *configDir() {
  static QTemporaryDir *dir = new QTemporaryDir();
  return dir;
}
}  // namespace

// A child process of a test shares its parent's folder.
QString configHome() {
  const QString inherited = qEnvironmentVariable("VANTRO_TEST_CONFIG_HOME");
  return inherited.isEmpty() ? configDir()->path() : inherited;
}

QCoreApplication *sessionApp() {
  static QCoreApplication *instance = [] {
    qputenv("XDG_CONFIG_HOME", configHome().toUtf8());
    qputenv("HOME", configHome().toUtf8());
    QCoreApplication *application = &app();
    QCoreApplication::setOrganizationName(QStringLiteral("Marlesk Games"));
    QCoreApplication::setApplicationName(QStringLiteral("Vantro"));
    QCoreApplication::setApplicationVersion(QStringLiteral("0.6.17"));
    return application;
  }();
  return instance;
}

bool waitForRequest(fakewebapi::FakeWebApi &fake, const std::string &method, const std::string &path, size_t count,
                    int timeoutMs) {
  return spinUntil([&] { return fake.request_count(method, path) >= count; }, timeoutMs);
}


std::unique_ptr<fakewebapi::FakeWebApi> startFake() {
  sessionApp();
  auto fake = std::make_unique<fakewebapi::FakeWebApi>();
  if (!fake->start())
    return nullptr;
  QSslConfiguration config = QSslConfiguration::defaultConfiguration();
  auto certificates = config.caCertificates();
  certificates += QSslCertificate::fromPath(QString::fromStdString(fake->ca_file()));
  config.setCaCertificates(certificates);
  QSslConfiguration::setDefaultConfiguration(config);
  return fake;
}

fakewebapi::Response json(int status, const std::string &body) {
  fakewebapi::Response response;
  response.status = status;
  response.body = body;
  return response;
}

ScriptedService::ScriptedService(fakewebapi::FakeWebApi &fake) {
  fake.set_handler([this](const fakewebapi::Request &request) {
    std::lock_guard<std::mutex> guard(lock);
    // A route with its query ("GET /status?watch=1") before the plain one.
    auto it = routes.find(request.method + " " + request.path + "?" + request.query);
    if (request.query.empty() || it == routes.end())
      it = routes.find(request.method + " " + request.path);
    if (it == routes.end() || it->second.empty())
      return json(404, R"({"message":"no route"})");
    fakewebapi::Response reply = it->second.front();
    if (it->second.size() > 1)
      it->second.pop_front();
    heldCount += reply.never_answer ? 1 : 0;
    return reply;
  });
}

void ScriptedService::script(const std::string &route, std::vector<fakewebapi::Response> replies) {
  std::lock_guard<std::mutex> guard(lock);
  routes[route] = std::deque<fakewebapi::Response>(replies.begin(), replies.end());
}

void ScriptedService::append(const std::string &route, fakewebapi::Response reply) {
  std::lock_guard<std::mutex> guard(lock);
  routes[route].push_back(std::move(reply));
}

size_t ScriptedService::held() {
  std::lock_guard<std::mutex> guard(lock);
  return heldCount;
}

}  // namespace product_test
