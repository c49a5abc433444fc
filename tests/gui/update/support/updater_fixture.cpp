// The updater's TLS test service.
#include "updater_fixture.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QUrl>

namespace vtest {

QCoreApplication *App() {
  // QApplication keeps a reference to argc and the argv pointers for its whole life, so all three
  // are static.
  static int argc = 1;
  static char name[] = "gui_update_tests";
  static char *argv[] = {name, nullptr};
  static QCoreApplication *app = [] () -> QCoreApplication * {
    if (QCoreApplication::instance()) return QCoreApplication::instance();
    // The update interface has widgets; without a display they go to the offscreen platform.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY")) {
      // Must happen before the QApplication is constructed, since that is when the platform is
      // chosen.
      qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    return new QApplication(argc, argv);
  }();
  return app;
}

// The lambdas capture this, so context_ is the receiver: its destruction cuts the connections.
// Progress is recorded but does not count in terminal().
Recorder::Recorder(ProductUpdater *u) {
  QObject::connect(u, &ProductUpdater::catalogReady, &context_, [this] { ++out.catalogReady; });
  QObject::connect(u, &ProductUpdater::failed, &context_, [this](const QString &m) { out.failed << m; });
  QObject::connect(u, &ProductUpdater::ready, &context_, [this](const QString &id, const QString &p) { out.ready.append({id, p}); });
  QObject::connect(u, &ProductUpdater::canceled, &context_, [this] { ++out.canceled; });
  QObject::connect(u, &ProductUpdater::progress, &context_, [this](qlonglong r, qlonglong t) { out.progress.append({r, t}); });
}

// count is the total since the recorder was made, not the number still to come: after one signal,
// waiting for the next needs count 2. If the total is already reached, it returns true without
// running the loop.
bool Recorder::waitTerminal(int count, int ms) {
  QElapsedTimer t;
  t.start();
  while (out.terminal() < count && t.elapsed() < ms) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // processEvents() leaves deleteLater() requests pending when no exec() loop runs, so they are
    // delivered here.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  return out.terminal() >= count;
}

// Runs for the full time, whatever signals arrive.
void Recorder::spin(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

UpdateService::UpdateService(uint16_t port) {
  App();
  started_ = api.start(port);
  if (!started_) return;
  // The default configuration is process-wide: connections created later trust this certificate,
  // and the change outlasts the service.
  QSslConfiguration config = QSslConfiguration::defaultConfiguration();
  config.addCaCertificates(QSslCertificate::fromPath(QString::fromStdString(api.ca_file())));
  QSslConfiguration::setDefaultConfiguration(config);
  api.set_handler([this](const fakewebapi::Request &req) {
    // Shares fixed_ and files_ with set(), unset() and serveArtifact(), which take the same mutex.
    std::lock_guard<std::mutex> lock(mutex_);
    const QString path = QString::fromStdString(req.path);
    // Fixed responses come first, so set() on an artifact's path hides its file until unset().
    if (fixed_.contains(path)) return fixed_.value(path);
    fakewebapi::Response r;
    if (!files_.contains(path)) {
      r.status = 404;
      return r;
    }
    const QByteArray content = files_.value(path);
    r.content_type = "application/octet-stream";
    const std::string range = req.header("Range");
    // Only the open form is honoured. For "bytes=100-", 10 characters long, substr(6, 3) gives
    // "100"; a file of 250 bytes then yields "bytes 100-249/250" and a body of 150 bytes. Any
    // other range gets the whole file.
    if (range.rfind("bytes=", 0) == 0 && range.back() == '-') {
      const qint64 from = QByteArray::fromStdString(range.substr(6, range.size() - 7)).toLongLong();
      r.status = 206;
      r.headers.push_back({"Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(content.size() - 1) +
                                                "/" + std::to_string(content.size())});
      r.body = content.mid(from).toStdString();
    } else {
      r.body = content.toStdString();
    }
    return r;
  });
}

// Stops the server while mutex_ and the maps still exist: they are declared after api and so are
// destroyed before it.
UpdateService::~UpdateService() { api.stop(); }

QString UpdateService::origin() const { return QString::fromStdString(api.base_url()); }

// Only the addresses are replaced; the rest stays as the build configured it. The origin carries
// the port, so call this once the service has started.
ProductUpdateTrust UpdateService::trust() const {
  ProductUpdateTrust t = ConfiguredProductUpdateTrust();
  t.catalogUrl = QUrl(origin() + catalogPath());
  t.artifactOrigins = {origin()};
  return t;
}

void UpdateService::set(const QString &path, const fakewebapi::Response &response) {
  std::lock_guard<std::mutex> lock(mutex_);
  fixed_[path] = response;
}

void UpdateService::unset(const QString &path) {
  std::lock_guard<std::mutex> lock(mutex_);
  fixed_.remove(path);
}

// Must not hold mutex_ itself, because set() locks it and std::mutex is not recursive.
void UpdateService::setCatalog(const QByteArray &envelope) {
  fakewebapi::Response r;
  r.body = envelope.toStdString();
  set(catalogPath(), r);
}

QJsonObject UpdateService::artifactJson(const QString &id, const QString &version, const QByteArray &content) const {
  return ArtifactJson(id, version, content, origin());
}

void UpdateService::serveArtifact(const QJsonObject &artifact, const QByteArray &content) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Keyed by the URL's path alone, which is what the handler looks up.
  files_[QUrl(artifact["url"].toString()).path()] = content;
}

// Only builds the envelope; setCatalog() publishes it.
QByteArray UpdateService::catalog(qint64 sequence, const QJsonArray &artifacts, const QDateTime &now) const {
  return SignedEnvelope(PayloadJson(sequence, artifacts, now));
}

// Counts GET requests only, while requests() matches on the path whatever the method.
size_t UpdateService::count(const QString &path) { return api.request_count("GET", path.toStdString()); }

std::vector<fakewebapi::Request> UpdateService::requests(const QString &path) {
  std::vector<fakewebapi::Request> out;
  for (const auto &r : api.requests()) {
    if (r.path == path.toStdString()) out.push_back(r);
  }
  return out;
}

}  // namespace vtest
