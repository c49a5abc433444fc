// The account service's token grants: ConsoleNetToken renews the tokens with the refresh
// grant; ConsoleNetAccountID turns a login code into tokens and the account id. One object per
// operation, each request on a new JsonRequester of its own; every end emits Finished. GUI
// thread.
#pragma once

#include <QJsonDocument>
#include <QNetworkReply>
#include <QObject>
#include <QString>

class SettingsPrefs;

class ConsoleNetToken : public QObject {
  Q_OBJECT
 public:
  ConsoleNetToken(SettingsPrefs *settings, QObject *parent);
  void RefreshConsoleNetToken(QString refreshToken);
  void InitConsoleNetToken(QString code);

 signals:
  void ConsoleNetTokenSuccess();
  void ConsoleNetTokenError(QString error);
  void UnauthorizedError();
  void Finished();

 public slots:
  void handleAccessTokenResponse(QString url, QJsonDocument jsonDocument);
  void handleErrorResponse(QString url, QString error, QNetworkReply::NetworkError err);

 private:
  QString basic_auth_header;
  SettingsPrefs *settings;
};

class ConsoleNetAccountID : public QObject {
  Q_OBJECT
 public:
  ConsoleNetAccountID(SettingsPrefs *settings, QObject *parent);
  void GetConsoleNetAccountId(QString code);

 signals:
  void AccountIDResponse(QString accountId);
  void AccountIDError(QString url, QString error);
  void Finished();

 public slots:
  void handleAccessTokenResponse(QString url, QJsonDocument jsonDocument);
  void handUserIDResponse(QString url, QJsonDocument jsonDocument);
  void handleErrorResponse(QString url, QString error, QNetworkReply::NetworkError err);

 private:
  QString basic_auth_header;
  SettingsPrefs *settings;
};
