// The backend's console-account login and token refresh. GUI thread.
#include <QDateTime>
#include <QDesktopServices>
#include <QLoggingCategory>
#include <QUrlQuery>
#include <QtConcurrent>

#include <vexlin/holepunch.h>

#include <cstring>

#include "consolenetauth.h"
#include "consolenettoken.h"
#include "qmlbackend.h"
#include "settings.h"

namespace {

Q_LOGGING_CATEGORY(lcGui, "vexlin.gui")

constexpr int kRefreshMarginSeconds = 60;

void call_back(QJSValue &callback, const QString &message, bool ok, bool done) {
  if (callback.isCallable()) callback.call({QJSValue(message), QJSValue(ok), QJSValue(done)});
}

}  // namespace

QUrl QmlBackend::consoleNetLoginUrl() {
  char duid[VEXLIN_HOLEPUNCH_CLIENT_DEVICE_UID_LEN + 1] = {};
  size_t duid_size = sizeof(duid);
  QString id;
  if (vexlin_holepunch_generate_client_device_uid(duid, &duid_size) == VEXLIN_ERR_SUCCESS) id = QString::fromLatin1(duid);
  return QUrl(ConsoleNetAuth::LOGIN_URL() + "duid=" + id + "&");
}

QString QmlBackend::openConsoleNetLink() {
  const QUrl url = consoleNetLoginUrl();
  QDesktopServices::openUrl(url);
  return QString::fromLatin1(url.toEncoded(QUrl::FullyEncoded));
}

QString QmlBackend::openPlaceboOptionsLink() {
  const QUrl url(ConsoleNetAuth::config().placebo_options_url);
  QDesktopServices::openUrl(url);
  return QString::fromLatin1(url.toEncoded(QUrl::FullyEncoded));
}

bool QmlBackend::checkConsoleNetRedirectURL(QUrl url) const {
  return url.toString().startsWith(ConsoleNetAuth::REDIRECT_PAGE(), Qt::CaseSensitive);
}

ConsoleNetAccountID *QmlBackend::newAccountIdFlow() {
  auto *flow = new ConsoleNetAccountID(settings, this);
  connect(flow, &ConsoleNetAccountID::AccountIDResponse, this, &QmlBackend::updateConsoleNetHosts);
  connect(flow, &ConsoleNetAccountID::Finished, flow, &QObject::deleteLater);
  return flow;
}

bool QmlBackend::handleConsoleNetLoginRedirect(QUrl url) {
  if (!checkConsoleNetRedirectURL(url)) {
    emit consoleNetLoginAccountIdError(QStringLiteral("Redirect URL invalid does not start with:\n") +
                                       ConsoleNetAuth::REDIRECT_PAGE());
    return false;
  }
  const QString code = QUrlQuery(url).queryItemValue("code", QUrl::FullyDecoded);
  if (code.isEmpty()) {
    qCWarning(lcGui) << "Invalid code from redirect url";
    emit consoleNetLoginAccountIdError(QStringLiteral("Redirect URL invalid"));
    return false;
  }
  ConsoleNetAccountID *flow = newAccountIdFlow();
  connect(flow, &ConsoleNetAccountID::AccountIDResponse, this, &QmlBackend::consoleNetLoginAccountIdDone);
  connect(flow, &ConsoleNetAccountID::AccountIDError, this, [this](QString, QString error) {
    qCWarning(lcGui).noquote() << "Could not retrieve consolenet token or account Id!" << error;
    emit consoleNetLoginAccountIdError(error);
  });
  flow->GetConsoleNetAccountId(code);
  emit consoleNetTokenChanged();
  return true;
}

void QmlBackend::initConsoleNetAuth(QUrl url, QJSValue callback) {
  if (!checkConsoleNetRedirectURL(url)) {
    call_back(callback, QStringLiteral("[E] Invalid URL: Please make sure you have copy and pasted the URL correctly."),
              false, true);
    return;
  }
  const QString code = QUrlQuery(url).queryItemValue("code", QUrl::FullyDecoded);
  if (code.isEmpty()) {
    call_back(callback, QStringLiteral("[E] Invalid code from redirect url."), false, true);
    return;
  }
  ConsoleNetAccountID *flow = newAccountIdFlow();
  connect(flow, &ConsoleNetAccountID::AccountIDError, this,
          [callback](QString, QString error) mutable { call_back(callback, error, false, true); });
  connect(flow, &ConsoleNetAccountID::AccountIDResponse, this, [callback](QString) mutable {
    call_back(callback, QStringLiteral("[I] ConsoleNet Remote Connection Tokens Generated."), true, true);
  });
  flow->GetConsoleNetAccountId(code);
  emit consoleNetTokenChanged();
}

void QmlBackend::refreshConsoleNetToken() {
  const QString expiry_text = settings->GetConsoleNetAuthTokenExpiry();
  const QString refresh_token = settings->GetConsoleNetRefreshToken();
  if (expiry_text.isEmpty() || refresh_token.isEmpty()) return;
  const QDateTime expiry = QDateTime::fromString(expiry_text, settings->GetTimeFormat());
  const QDateTime soon = QDateTime::currentDateTime().addSecs(kRefreshMarginSeconds);
  if (expiry.isValid() && soon < expiry)
    updateConsoleNetHosts();
  else
    refreshAuth();
}

void QmlBackend::refreshAuth() {
  auto *token = new ConsoleNetToken(settings, this);
  connect(token, &ConsoleNetToken::ConsoleNetTokenError, this, [](QString error) {
    qCWarning(lcGui).noquote() << "Could not refresh token. Automatic ConsoleNet Connection Unavailable!" << error;
  });
  connect(token, &ConsoleNetToken::UnauthorizedError, this, &QmlBackend::consoleNetCredsExpired);
  connect(token, &ConsoleNetToken::ConsoleNetTokenSuccess, this, [this] {
    qCWarning(lcGui) << "ConsoleNet Remote Connection Tokens Refreshed.";
    updateConsoleNetHosts();
  });
  connect(token, &ConsoleNetToken::Finished, token, &QObject::deleteLater);
  token->RefreshConsoleNetToken(settings->GetConsoleNetRefreshToken());
}

void QmlBackend::updateConsoleNetHosts() {
  if (consolenet_hosts_updating) {
    qCInfo(lcGui) << "Already updating consolenet hosts, skipping...";
    return;
  }
  // What the task reads of the settings is taken here, on the GUI thread.
  const QString token = settings->GetConsoleNetAuthToken();
  const Settings::RegisteredHostSnapshot registered = settings->GetRegisteredHostSnapshot();
  const uint32_t mask = static_cast<uint32_t>(settings->GetLogLevelMask());
  consolenet_hosts_future =
      QtConcurrent::run([this, token, registered, mask] { updateConsoleNetHostsThread(token, registered, mask); });
  consolenet_hosts_watcher.setFuture(consolenet_hosts_future);
  consolenet_hosts_updating = true;
}

void QmlBackend::updateConsoleNetHostsThread(const QString &token, const Settings::RegisteredHostSnapshot &registered,
                                             uint32_t log_mask) {
  if (token.isEmpty()) return;
  vexlin_log_t log;
  vexlin_log_init(&log, log_mask, vexlin_log_cb_print, nullptr);
  const QByteArray token_utf8 = token.toUtf8();
  vexlin_holepunch_device_info_t *devices = nullptr;
  size_t count = 0;
  VexlinErrorCode err = vexlin_holepunch_list_devices(token_utf8.constData(), VEXLIN_HOLEPUNCH_CONSOLE_TYPE_GEN5,
                                                      &devices, &count, &log);
  if (err != VEXLIN_ERR_SUCCESS) {
    qCWarning(lcGui) << "Failed to get Gen5 devices trying again";
    err = vexlin_holepunch_list_devices(token_utf8.constData(), VEXLIN_HOLEPUNCH_CONSOLE_TYPE_GEN5, &devices, &count,
                                        &log);
    if (err != VEXLIN_ERR_SUCCESS) {
      qCWarning(lcGui).noquote().nospace() << "Failed to get Gen5 devices after max tries: " << 2;
      devices = nullptr;
      count = 0;
    }
  }
  QList<ConsoleNetHost> hosts;
  QSet<QString> registered_duids;
  for (size_t i = 0; i < count; i++) {
    const vexlin_holepunch_device_info_t &d = devices[i];
    if (!d.remote_stream_enabled) continue;
    const QString duid =
        QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(d.device_uid), sizeof(d.device_uid)).toHex());
    const QString name =
        QString::fromUtf8(d.device_name, static_cast<qsizetype>(strnlen(d.device_name, sizeof(d.device_name))));
    hosts.append(ConsoleNetHost(duid, name, true));
    if (registered.by_nickname.contains(name)) registered_duids.insert(duid);
  }
  const QString main_duid = QString(QStringLiteral("41")).repeated(32);
  hosts.append(ConsoleNetHost(main_duid, QStringLiteral("Main Gen4 Console"), false));
  if (registered.gen4_count >= 1) registered_duids.insert(main_duid);
  if (devices) vexlin_holepunch_free_device_list(&devices);
  QMetaObject::invokeMethod(
      this, [this, hosts, registered_duids] { mergeConsoleNetHosts(hosts, registered_duids); }, Qt::QueuedConnection);
}

void QmlBackend::mergeConsoleNetHosts(const QList<ConsoleNetHost> &hosts, const QSet<QString> &registered_duids) {
  // Entries already in a map stay as they are.
  for (const ConsoleNetHost &h : hosts) {
    if (!consolenet_hosts_by_name.contains(h.GetName())) consolenet_hosts_by_name.insert(h.GetName(), h);
    if (registered_duids.contains(h.GetDuid()) && !consolenet_hosts_by_duid.contains(h.GetDuid()))
      consolenet_hosts_by_duid.insert(h.GetDuid(), h);
  }
  emit hostsChanged();
  qCInfo(lcGui) << "Updated ConsoleNet hosts";
}
