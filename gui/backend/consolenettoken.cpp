// The token grants and the account id. GUI thread.
//
// Form values are percent-encoded (a code "abc&def" stays one value), the access token is one
// encoded path segment of the token-information URL, and a token answer without an access
// token stores nothing.
#include "consolenettoken.h"

#include <QDateTime>
#include <QJsonObject>
#include <QUrl>
#include <QtEndian>

#include "settings/settingsprefs.h"
#include "consolenetauth.h"
#include "jsonrequester.h"

namespace {

const char *const kFormContentType = "application/x-www-form-urlencoded";
const char *const kNoAccessToken = "Token answer without access_token";
const char *const kNoUserId = "Token information without a valid user_id";

// Each item "name=value&", the value percent-encoded.
QString form_body(std::initializer_list<std::pair<const char *, QString>> items) {
  QString body;
  for (const auto &item : items)
    body += QString::fromLatin1(item.first) + "=" + QString::fromLatin1(QUrl::toPercentEncoding(item.second)) + "&";
  return body;
}

QString code_grant_body(const QString &code) {
  return form_body({{"grant_type", QStringLiteral("authorization_code")},
                    {"code", code},
                    {"scope", ConsoleNetAuth::SCOPES()},
                    {"redirect_uri", ConsoleNetAuth::REDIRECT_PAGE()}});
}

// Stores the tokens of a grant's answer; false, storing nothing, without an access token.
bool store_token_answer(SettingsPrefs *settings, const QJsonDocument &doc, QString *access_token) {
  const QJsonObject obj = doc.object();
  const QString access = obj.value("access_token").toString();
  if (access.isEmpty()) return false;
  const QString refresh = obj.value("refresh_token").toString();
  const qint64 expires_in = obj.value("expires_in").toInteger();
  const QString expiry = QDateTime::currentDateTime().addSecs(expires_in).toString(settings->GetTimeFormat());
  settings->SetConsoleNetAuthToken(access);
  if (!refresh.isEmpty()) settings->SetConsoleNetRefreshToken(refresh);
  settings->SetConsoleNetAuthTokenExpiry(expiry);
  if (access_token) *access_token = access;
  return true;
}

template <typename Owner>
JsonRequester *new_requester(Owner *owner, void (Owner::*on_finished)(QString, QJsonDocument)) {
  auto *requester = new JsonRequester(owner);
  QObject::connect(requester, &JsonRequester::requestFinished, owner, on_finished);
  QObject::connect(requester, &JsonRequester::requestError, owner, &Owner::handleErrorResponse);
  return requester;
}

}  // namespace

ConsoleNetToken::ConsoleNetToken(SettingsPrefs *settings_, QObject *parent)
    : QObject(parent),
      basic_auth_header(
          JsonRequester::generateBasicAuthHeader(ConsoleNetAuth::CLIENT_ID(), ConsoleNetAuth::CLIENT_SECRET())),
      settings(settings_) {}

void ConsoleNetToken::RefreshConsoleNetToken(QString refreshToken) {
  const QString body = form_body({{"grant_type", QStringLiteral("refresh_token")},
                                  {"refresh_token", refreshToken},
                                  {"scope", ConsoleNetAuth::SCOPES()},
                                  {"redirect_uri", ConsoleNetAuth::REDIRECT_PAGE()}});
  new_requester(this, &ConsoleNetToken::handleAccessTokenResponse)
      ->makePostRequest(ConsoleNetAuth::TOKEN_URL(), basic_auth_header, kFormContentType, body);
}

void ConsoleNetToken::InitConsoleNetToken(QString code) {
  new_requester(this, &ConsoleNetToken::handleAccessTokenResponse)
      ->makePostRequest(ConsoleNetAuth::TOKEN_URL(), basic_auth_header, kFormContentType, code_grant_body(code));
}

void ConsoleNetToken::handleAccessTokenResponse(QString, QJsonDocument jsonDocument) {
  if (store_token_answer(settings, jsonDocument, nullptr))
    emit ConsoleNetTokenSuccess();
  else
    emit ConsoleNetTokenError(QString::fromLatin1(kNoAccessToken));
  emit Finished();
}

void ConsoleNetToken::handleErrorResponse(QString url, QString error, QNetworkReply::NetworkError err) {
  emit ConsoleNetTokenError(
      QStringLiteral("[E] : Url (%1) returned error (%2) with error code (%3)").arg(url, error).arg(int(err)));
  if (err == QNetworkReply::ProtocolInvalidOperationError) emit UnauthorizedError();
  emit Finished();
}

ConsoleNetAccountID::ConsoleNetAccountID(SettingsPrefs *settings_, QObject *parent)
    : QObject(parent),
      basic_auth_header(
          JsonRequester::generateBasicAuthHeader(ConsoleNetAuth::CLIENT_ID(), ConsoleNetAuth::CLIENT_SECRET())),
      settings(settings_) {}

void ConsoleNetAccountID::GetConsoleNetAccountId(QString code) {
  new_requester(this, &ConsoleNetAccountID::handleAccessTokenResponse)
      ->makePostRequest(ConsoleNetAuth::TOKEN_URL(), basic_auth_header, kFormContentType, code_grant_body(code));
}

void ConsoleNetAccountID::handleAccessTokenResponse(QString url, QJsonDocument jsonDocument) {
  QString access_token;
  if (!store_token_answer(settings, jsonDocument, &access_token)) {
    emit AccountIDError(url, QString::fromLatin1(kNoAccessToken));
    emit Finished();
    return;
  }
  const QString info_url =
      ConsoleNetAuth::TOKEN_URL() + "/" + QString::fromLatin1(QUrl::toPercentEncoding(access_token));
  new_requester(this, &ConsoleNetAccountID::handUserIDResponse)
      ->makeGetRequest(info_url, basic_auth_header, QStringLiteral("application/json"));
}

void ConsoleNetAccountID::handUserIDResponse(QString url, QJsonDocument jsonDocument) {
  bool ok = false;
  const qint64 user_id = jsonDocument.object().value("user_id").toString().toLongLong(&ok, 10);
  if (!ok) {
    emit AccountIDError(url, QString::fromLatin1(kNoUserId));
    emit Finished();
    return;
  }
  QByteArray bytes(8, 0);
  qToLittleEndian<qint64>(user_id, bytes.data());
  const QString account_id = QString::fromLatin1(bytes.toBase64());
  settings->SetConsoleNetAccountId(account_id);
  emit AccountIDResponse(account_id);
  emit Finished();
}

void ConsoleNetAccountID::handleErrorResponse(QString url, QString error, QNetworkReply::NetworkError) {
  emit AccountIDError(url, error);
  emit Finished();
}
