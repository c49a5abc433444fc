// The backend's console-account login and token refresh. GUI thread.
#include <QDateTime>
#include <QDesktopServices>
#include <QLoggingCategory>
#include <QUrlQuery>

#include <vexlin/holepunch.h>

#include "consolelist.h"
#include "consolenetauth.h"
#include "consolenettoken.h"
#include "qmlbackend.h"
#include "settings.h"

namespace {

// Builds the console-account login link, turns a redirect URL into an account request and renews
// the stored token. Both redirect entries check the page prefix, read the "code" item and start a
// flow from newAccountIdFlow; one reports through signals, the other through a script callback.
// The flow and token objects are children of the backend and delete themselves after Finished. A
// successful login or refresh ends in updateAccountConsoles on the console list.
Q_LOGGING_CATEGORY(lcGui, "vexlin.gui")

constexpr int kRefreshMarginSeconds = 60;

// The script receives message, success and finished, in that order. A value that is not callable
// is skipped, so passing a callback is optional.
void call_back(QJSValue &callback, const QString &message, bool ok, bool done) {
  if (callback.isCallable()) callback.call({QJSValue(message), QJSValue(ok), QJSValue(done)});
}

}  // namespace

QUrl QmlBackend::consoleNetLoginUrl() {
  char duid[VEXLIN_HOLEPUNCH_CLIENT_DEVICE_UID_LEN + 1] = {};
  // The size goes in as the full capacity, terminator included. The buffer starts zeroed, and when
  // generation fails the link is still built, with an empty duid.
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

// Compares just the beginning, so the query that carries the code may follow. The callers check
// that code themselves.
bool QmlBackend::checkConsoleNetRedirectURL(QUrl url) const {
  return url.toString().startsWith(ConsoleNetAuth::REDIRECT_PAGE(), Qt::CaseSensitive);
}

ConsoleNetAccountID *QmlBackend::newAccountIdFlow() {
  auto *flow = new ConsoleNetAccountID(settings, this);
  // Connected before the callers add their own handlers. Qt runs slots in connection order, so on
  // one thread the console list is told before the login is reported as done.
  connect(flow, &ConsoleNetAccountID::AccountIDResponse, consoles, &ConsoleList::updateAccountConsoles);
  connect(flow, &ConsoleNetAccountID::Finished, flow, &QObject::deleteLater);
  return flow;
}

bool QmlBackend::handleConsoleNetLoginRedirect(QUrl url) {
  if (!checkConsoleNetRedirectURL(url)) {
    emit consoleNetLoginAccountIdError(QStringLiteral("Redirect URL invalid does not start with:\n") +
                                       ConsoleNetAuth::REDIRECT_PAGE());
    return false;
  }
  // A missing item and an empty one both come back as an empty string, so the single test below
  // covers both.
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
  // Sent once the request has been handed over. Neither this signal nor the true result means that
  // the login succeeded; that comes through the handlers connected above.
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
  // The lambda keeps its own copy of the callback, and mutable is needed because call_back takes
  // it by non-const reference.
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
  // With the 60 second margin, a token that expires in 30 seconds is refreshed now, while one with
  // 61 seconds left is used as it is. Expiry text that does not parse also leads to a refresh.
  if (expiry.isValid() && soon < expiry)
    consoles->updateAccountConsoles();
  else
    refreshAuth();
}

void QmlBackend::refreshAuth() {
  auto *token = new ConsoleNetToken(settings, this);
  connect(token, &ConsoleNetToken::ConsoleNetTokenError, this, [](QString error) {
    qCWarning(lcGui).noquote() << "Could not refresh token. Automatic ConsoleNet Connection Unavailable!" << error;
  });
  // A refused refresh is raised to the interface as expired credentials, whereas other errors are
  // just logged.
  connect(token, &ConsoleNetToken::UnauthorizedError, this, &QmlBackend::consoleNetCredsExpired);
  connect(token, &ConsoleNetToken::ConsoleNetTokenSuccess, this, [this] {
    qCWarning(lcGui) << "ConsoleNet Remote Connection Tokens Refreshed.";
    consoles->updateAccountConsoles();
  });
  connect(token, &ConsoleNetToken::Finished, token, &QObject::deleteLater);
  // Started last, so that every handler is connected before a result can arrive.
  token->RefreshConsoleNetToken(settings->GetConsoleNetRefreshToken());
}
