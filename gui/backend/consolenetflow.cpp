// The ConsoleNet account flow (consolenetflow.h): login, tokens, the connection thread and the
// token retries after a wake. GUI thread; the worker on the connection thread.
#include "consolenetflow.h"

#include <QDateTime>
#include <QDesktopServices>
#include <QLoggingCategory>
#include <QUrlQuery>

#include <vexlin/holepunch.h>

#include "consolelist.h"
#include "consolenetauth.h"
#include "consolenetconnectionworker.h"
#include "consolenettoken.h"
#include "settings/settingsprefs.h"

namespace {

Q_LOGGING_CATEGORY(lcGui, "vexlin.gui")

constexpr int kRefreshMarginSeconds = 60;
constexpr int kConsoleNetRetryMs = 5000;
constexpr int kConsoleNetRetryMaxFailures = 5;

void call_back(QJSValue &callback, const QString &message, bool ok, bool done) {
  if (callback.isCallable()) callback.call({QJSValue(message), QJSValue(ok), QJSValue(done)});
}

}  // namespace

ConsoleNetFlow::ConsoleNetFlow(SettingsPrefs *settings_, ConsoleList *consoles_, Hooks hooks_, QObject *parent)
    : QObject(parent), settings(settings_), consoles(consoles_), hooks(std::move(hooks_)) {
  qRegisterMetaType<VexlinErrorCode>("VexlinErrorCode");
  connection_worker = new ConsoleNetConnectionWorker();
  connection_worker->moveToThread(&consolenet_connection_thread);
  connect(&consolenet_connection_thread, &QThread::finished, connection_worker, &QObject::deleteLater);
  consolenet_retry_timer = new QTimer(this);
  connect(consolenet_retry_timer, &QTimer::timeout, this, &ConsoleNetFlow::retryTick);
  consolenet_connection_thread.start(QThread::InheritPriority);
}

void ConsoleNetFlow::stop() {
  consolenet_connection_thread.quit();
  consolenet_connection_thread.wait();
}

QUrl ConsoleNetFlow::loginUrl() {
  char duid[VEXLIN_HOLEPUNCH_CLIENT_DEVICE_UID_LEN + 1] = {};
  size_t duid_size = sizeof(duid);
  QString id;
  if (vexlin_holepunch_generate_client_device_uid(duid, &duid_size) == VEXLIN_ERR_SUCCESS) id = QString::fromLatin1(duid);
  return QUrl(ConsoleNetAuth::LOGIN_URL() + "duid=" + id + "&");
}

QString ConsoleNetFlow::openLink() {
  const QUrl url = loginUrl();
  QDesktopServices::openUrl(url);
  return QString::fromLatin1(url.toEncoded(QUrl::FullyEncoded));
}

bool ConsoleNetFlow::checkRedirectUrl(const QUrl &url) {
  return url.toString().startsWith(ConsoleNetAuth::REDIRECT_PAGE(), Qt::CaseSensitive);
}

ConsoleNetAccountID *ConsoleNetFlow::newAccountIdFlow() {
  auto *flow = new ConsoleNetAccountID(settings, this);
  connect(flow, &ConsoleNetAccountID::AccountIDResponse, consoles, &ConsoleList::updateAccountConsoles);
  connect(flow, &ConsoleNetAccountID::Finished, flow, &QObject::deleteLater);
  return flow;
}

bool ConsoleNetFlow::handleLoginRedirect(const QUrl &url) {
  if (!checkRedirectUrl(url)) {
    emit loginAccountIdError(QStringLiteral("Redirect URL invalid does not start with:\n") +
                                       ConsoleNetAuth::REDIRECT_PAGE());
    return false;
  }
  const QString code = QUrlQuery(url).queryItemValue("code", QUrl::FullyDecoded);
  if (code.isEmpty()) {
    qCWarning(lcGui) << "Invalid code from redirect url";
    emit loginAccountIdError(QStringLiteral("Redirect URL invalid"));
    return false;
  }
  ConsoleNetAccountID *flow = newAccountIdFlow();
  connect(flow, &ConsoleNetAccountID::AccountIDResponse, this, &ConsoleNetFlow::loginAccountIdDone);
  connect(flow, &ConsoleNetAccountID::AccountIDError, this, [this](QString, QString error) {
    qCWarning(lcGui).noquote() << "Could not retrieve consolenet token or account Id!" << error;
    emit loginAccountIdError(error);
  });
  flow->GetConsoleNetAccountId(code);
  emit tokenChanged();
  return true;
}

void ConsoleNetFlow::initAuth(const QUrl &url, QJSValue callback) {
  if (!checkRedirectUrl(url)) {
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
  emit tokenChanged();
}

void ConsoleNetFlow::refreshToken() {
  const QString expiry_text = settings->GetConsoleNetAuthTokenExpiry();
  const QString refresh_token = settings->GetConsoleNetRefreshToken();
  if (expiry_text.isEmpty() || refresh_token.isEmpty()) return;
  const QDateTime expiry = QDateTime::fromString(expiry_text, settings->GetTimeFormat());
  const QDateTime soon = QDateTime::currentDateTime().addSecs(kRefreshMarginSeconds);
  if (expiry.isValid() && soon < expiry)
    consoles->updateAccountConsoles();
  else
    refreshAuth();
}

void ConsoleNetFlow::refreshAuth() {
  auto *token = new ConsoleNetToken(settings, this);
  connect(token, &ConsoleNetToken::ConsoleNetTokenError, this, [](QString error) {
    qCWarning(lcGui).noquote() << "Could not refresh token. Automatic ConsoleNet Connection Unavailable!" << error;
  });
  connect(token, &ConsoleNetToken::UnauthorizedError, this, &ConsoleNetFlow::credsExpired);
  connect(token, &ConsoleNetToken::ConsoleNetTokenSuccess, this, [this] {
    qCWarning(lcGui) << "ConsoleNet Remote Connection Tokens Refreshed.";
    consoles->updateAccountConsoles();
  });
  connect(token, &ConsoleNetToken::Finished, token, &QObject::deleteLater);
  token->RefreshConsoleNetToken(settings->GetConsoleNetRefreshToken());
}

void ConsoleNetFlow::startRetries() { consolenet_retry_timer->start(kConsoleNetRetryMs); }

void ConsoleNetFlow::restartRetries() {
  consolenet_retry_timer->deleteLater();
  consolenet_retry_count = 0;
  consolenet_retry_timer = new QTimer(this);
  connect(consolenet_retry_timer, &QTimer::timeout, this, &ConsoleNetFlow::retryTick);
}

void ConsoleNetFlow::endRetries() {
  consolenet_retry_count = 0;
  consolenet_retry_timer->stop();
}

void ConsoleNetFlow::retryTick() {
  auto give_up = [this] {
    endRetries();
    hooks.gaveUp();
  };
  if (settings->GetConsoleNetRefreshToken().isEmpty()) {
    qCWarning(lcGui) << "No refresh token found, can't refresh ConsoleNet token to use ConsoleNet remote connection";
    give_up();
    return;
  }
  // A refresh can outlast the next tick. Its answer counts only while the round that asked is
  // still running: once the retries gave up, succeeded or were replaced at a profile switch,
  // a late answer neither starts a second stream nor counts a failure into another round.
  auto *token = new ConsoleNetToken(settings, this);
  QPointer<QTimer> round = consolenet_retry_timer;
  auto round_running = [this, round] { return round && round == consolenet_retry_timer && round->isActive(); };
  connect(token, &ConsoleNetToken::ConsoleNetTokenError, this, [this, give_up, round_running](QString error) {
    if (!round_running()) return;
    qCWarning(lcGui).noquote() << "Internet is currently down...waiting 5 seconds" << error;
    if (++consolenet_retry_count > kConsoleNetRetryMaxFailures) give_up();
  });
  connect(token, &ConsoleNetToken::UnauthorizedError, this, &ConsoleNetFlow::credsExpired);
  connect(token, &ConsoleNetToken::ConsoleNetTokenSuccess, this, [this, round_running] {
    if (!round_running()) return;
    qCWarning(lcGui) << "ConsoleNet Remote Connection Tokens Refreshed. Internet is back up";
    endRetries();
    hooks.refreshed();
  });
  connect(token, &ConsoleNetToken::Finished, token, &QObject::deleteLater);
  token->RefreshConsoleNetToken(settings->GetConsoleNetRefreshToken());
}
