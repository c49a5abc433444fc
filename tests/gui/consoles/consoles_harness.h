// The test's hands on the backend and its store for the console views: discovery reports,
// registered consoles, the settings file read back from disk, the registering console, the
// wake-up time-out, the QML warnings seen and the screenshot comparison. The calls on the
// settings are defined in consoles_main.cpp, so that this header only names Settings.
#pragma once

#include <QMutex>
#include <QObject>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include <memory>

#include "backend_access.h"
#include "qmlbackend.h"
#include "fakewebapi.h"
#include "registconsole.h"

class Settings;

// Every warning of Qt's QML engine (and of the interface's own console.warn) seen since the last clear.
class QmlWarnings {
 public:
  static QmlWarnings &instance() {
    static QmlWarnings w;
    return w;
  }
  void add(const QString &line) {
    QMutexLocker lock(&mutex_);
    lines_.append(line);
  }
  QStringList take() {
    QMutexLocker lock(&mutex_);
    QStringList out;
    out.swap(lines_);
    return out;
  }

 private:
  QMutex mutex_;
  QStringList lines_;
};

class ConsolesHarness : public QObject {
  Q_OBJECT
 public:
  ConsolesHarness(QmlBackend *backend, Settings *settings) : backend_(backend), settings_(settings) {}

  Q_INVOKABLE QStringList takeWarnings() { return QmlWarnings::instance().take(); }
  Q_INVOKABLE bool privateNetwork() const { return qEnvironmentVariable("VANTRO_PRIVATE_NET") == "1"; }
  Q_INVOKABLE bool ci() const { return qEnvironmentVariable("CI") == "true"; }
  Q_INVOKABLE QString shotDir() const { return qEnvironmentVariable("VANTRO_CONSOLE_SHOTS"); }
  Q_INVOKABLE QString expectedDir() const { return qEnvironmentVariable("VANTRO_CONSOLE_EXPECTED"); }

  // The value of key as the settings file on disk holds it now.
  Q_INVOKABLE QVariant storedValue(const QString &key);
  Q_INVOKABLE QStringList storedKeys(const QString &group);

  // Discovered consoles: maps of name, address, mac (12 hex digits), gen5, state ("standby",
  // "ready"), app, titleId.
  Q_INVOKABLE void report(const QVariantList &hosts) {
    QList<DiscoveryHost> list;
    for (const QVariant &v : hosts) {
      const QVariantMap m = v.toMap();
      DiscoveryHost h;
      h.gen5 = m.value("gen5").toBool();
      h.target = h.gen5 ? VEXLIN_TARGET_GEN5_1 : VEXLIN_TARGET_GEN4_10;
      h.state = m.value("state").toString() == "standby" ? VEXLIN_DISCOVERY_HOST_STATE_STANDBY
                                                          : VEXLIN_DISCOVERY_HOST_STATE_READY;
      h.host_addr = m.value("address").toString();
      h.host_name = m.value("name").toString();
      h.host_id = m.value("mac").toString().toUpper();
      h.host_type = h.gen5 ? "Gen5" : "Gen4";
      h.running_app_name = m.value("app").toString();
      h.running_app_titleid = m.value("titleId").toString();
      list.append(h);
    }
    // As the IPv4 service's last report (discovery itself stays off: nothing goes on the network).
    DiscoveryManagerTestAccess::setHostsV4(QmlBackendTestAccess::discovery(*backend_), list);
    emit backend_->hostsChanged();
  }
  Q_INVOKABLE void addRegistered(const QString &name, const QString &mac_hex, bool gen5);
  Q_INVOKABLE void clearConsoles();
  Q_INVOKABLE int manualCount() const;

  // The registering console on bind_host ("" for a loopback address of its own) with the PIN.
  // answer_search false leaves the search unanswered (the run fails after its wait).
  Q_INVOKABLE bool startConsole(const QString &bind_host, quint32 pin, bool gen5, bool answer_search = true) {
    console_ = std::make_unique<registconsole::Console>();
    registconsole::Config config;
    config.host = bind_host.toStdString();
    config.pin = pin;
    config.answer_search = answer_search;
    config.target = gen5 ? VEXLIN_TARGET_GEN5_1 : VEXLIN_TARGET_GEN4_10;
    return console_->start(config);
  }
  Q_INVOKABLE QString consoleHost() const { return console_ ? QString::fromStdString(console_->host()) : QString(); }
  Q_INVOKABLE int consoleSearches() const { return console_ ? int(console_->record().searches.size()) : 0; }
  Q_INVOKABLE bool consolePinOk() const { return console_ && console_->record().pin_ok; }
  Q_INVOKABLE void stopConsole() { console_.reset(); }
  Q_INVOKABLE int registeredCount() const;

  // The account lookup service on loopback answering /search.php with body, in which "{origin}"
  // stands for its own origin; its certificate is trusted from now on. Returns its origin
  // ("https://127.0.0.1:<port>").
  Q_INVOKABLE QString startLookup(const QString &body) {
    web_ = std::make_unique<fakewebapi::FakeWebApi>();
    if (!web_->start()) return QString();
    const std::string answer =
        QString(body).replace("{origin}", QString::fromStdString(web_->base_url())).toStdString();
    web_->set_handler([answer](const fakewebapi::Request &r) {
      fakewebapi::Response resp;
      if (r.path != "/search.php") resp.status = 404;
      resp.body = answer;
      return resp;
    });
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    ssl.addCaCertificates(QSslCertificate::fromPath(QString::fromStdString(web_->ca_file())));
    QSslConfiguration::setDefaultConfiguration(ssl);
    return QString::fromStdString(web_->base_url());
  }
  // The queries of the lookups that arrived.
  Q_INVOKABLE QStringList lookupQueries() {
    QStringList out;
    if (web_)
      for (const fakewebapi::Request &r : web_->requests()) out.append(QString::fromStdString(r.query));
    return out;
  }
  // The paths of every request the lookup service got.
  Q_INVOKABLE QStringList lookupPaths() {
    QStringList out;
    if (web_)
      for (const fakewebapi::Request &r : web_->requests()) out.append(QString::fromStdString(r.path));
    return out;
  }
  Q_INVOKABLE void stopLookup() { web_.reset(); }
  Q_INVOKABLE void credsExpired() { emit backend_->consoleNetCredsExpired(); }
  Q_INVOKABLE void sessionError(const QString &title, const QString &text) { emit backend_->sessionError(title, text); }

  Q_INVOKABLE void wakeupStartFailed() { emit backend_->wakeupStartFailed(); }

  // The normalised RMSE of ImageMagick's comparison of two images (-1 when it cannot compare).
  Q_INVOKABLE double imageDistance(const QString &a, const QString &b) {
    QProcess p;
    p.start("compare", {"-metric", "RMSE", a, b, "null:"});
    if (!p.waitForFinished(30000)) return -1;
    const QString out = QString::fromLocal8Bit(p.readAllStandardError());
    const int open = out.indexOf('('), close = out.indexOf(')');
    if (open < 0 || close < open) return -1;
    bool ok = false;
    const double v = out.mid(open + 1, close - open - 1).toDouble(&ok);
    return ok ? v : -1;
  }

 private:
  QmlBackend *backend_;
  Settings *settings_;
  std::unique_ptr<registconsole::Console> console_;
  std::unique_ptr<fakewebapi::FakeWebApi> web_;
};
