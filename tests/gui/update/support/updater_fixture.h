// A TLS test service for the updater: the fake web service on loopback with its run-time
// certificate added to Qt's default TLS configuration, a trust pointing at it, signed catalogs
// and artifact files it serves, and a recorder of the updater's signals.
#pragma once
#include <QCoreApplication>
#include <QMap>
#include <QSignalSpy>
#include <memory>
#include <mutex>

#include "catalog_signer.h"
#include "fakewebapi.h"
#include "productupdater.h"
#include "manual_time.h"
#include <QPointer>
#include "update_env.h"

namespace vtest {

// The process's one application object (created on first use; widgets on the offscreen
// platform when there is no display).
QCoreApplication *App();

struct Outcome {
  int catalogReady = 0;
  QStringList failed;
  QList<QPair<QString, QString>> ready;
  int canceled = 0;
  QList<QPair<qlonglong, qlonglong>> progress;
  int terminal() const { return catalogReady + failed.size() + ready.size() + canceled; }
};

// Records every signal of one updater.
class Recorder {
 public:
  explicit Recorder(ProductUpdater *u);
  // Spins the event loop until the number of terminal signals reaches count or ms pass.
  bool waitTerminal(int count = 1, int ms = 15000);
  void spin(int ms);
  Outcome out;

 private:
  QObject context_;  // the connections end with the recorder
};

class UpdateService {
 public:
  // port 0: a free one; the start-up tests serve on the test trust's fixed port.
  explicit UpdateService(uint16_t port = 0);
  ~UpdateService();
  bool started() const { return started_; }
  QString origin() const;  // "https://127.0.0.1:<port>"
  QString catalogPath() const { return "/api/client/catalogs/stable"; }
  ProductUpdateTrust trust() const;

  // Answers for a path (the catalog's or an artifact's); others get 404.
  void set(const QString &path, const fakewebapi::Response &response);
  void unset(const QString &path);
  void setCatalog(const QByteArray &envelope);
  // An artifact served in full, with Range support for resumes.
  void serveArtifact(const QJsonObject &artifact, const QByteArray &content);
  QJsonObject artifactJson(const QString &id, const QString &version, const QByteArray &content) const;
  // Signed catalog of the given artifacts valid at now.
  QByteArray catalog(qint64 sequence, const QJsonArray &artifacts, const QDateTime &now = QDateTime::currentDateTimeUtc()) const;
  size_t count(const QString &path);
  std::vector<fakewebapi::Request> requests(const QString &path);

  fakewebapi::FakeWebApi api;

 private:
  bool started_ = false;
  std::mutex mutex_;
  QMap<QString, fakewebapi::Response> fixed_;
  QMap<QString, QByteArray> files_;
};

}  // namespace vtest
