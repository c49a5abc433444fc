// One HTTPS request at a time to a JSON web service, with an Authorization and a Content-Type
// header, given up after a time limit. Every report carries the URL text that the request was
// made for. GUI thread (the thread that owns the requester).
//
// A body of more than 1 MiB fails its request ("Response too large") without being read.
//
// Requests follow redirects only within their origin: they carry client credentials or tokens,
// which must not travel to another host. Error texts name the network error and the HTTP
// status only, never the URL (which may hold a token) or a header.
#pragma once

#include <QHash>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QObject>
#include <QString>

class QNetworkAccessManager;

class JsonRequester : public QObject {
  Q_OBJECT
 public:
  static constexpr int kDefaultTimeoutMs = 10000;

  explicit JsonRequester(QObject *parent = nullptr);

  void makePostRequest(const QString &url, const QString &authHeader, QString contentType, QString body);
  void makeGetRequest(const QString &url, const QString &authHeader, QString contentType);
  void makeRequest(bool post, const QString &url, const QString &authHeader, QString contentType, QString body);

  static QString generateBasicAuthHeader(QString id, QString secret);
  static QString generateBearerAuthHeader(QString token);

  // The time limit of every later request of the process; tests shorten it.
  static void setTimeoutMs(int ms);
  static int timeoutMs();

 signals:
  void requestFinished(QString url, QJsonDocument jsonDocument);
  void requestError(QString url, QString error, QNetworkReply::NetworkError err);

 public slots:
  void onRequestFinished(QNetworkReply *reply);

 private:
  QNetworkAccessManager *manager;
  QHash<QNetworkReply *, QString> replies;
};
