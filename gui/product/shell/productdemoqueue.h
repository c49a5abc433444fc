// The demo queue: a demo link binds this PC to the service's queue of free-trial sessions, the
// queue is polled every two seconds, a tray message says when it is the user's turn, and the
// launch token the service then issues goes to the backend while the application is in front.
// GUI thread only.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QNetworkAccessManager>
#include <QObject>
#include <QString>
#include <QUrl>

class ProductTimeSource;
class QNetworkReply;
class QSystemTrayIcon;

class ProductDemoQueue : public QObject {
  Q_OBJECT

 public:
  explicit ProductDemoQueue(const QUrl &serviceBase, QObject *parent = nullptr,
                            ProductTimeSource *timeSource = nullptr);
  ~ProductDemoQueue() override;

  // Binds the demo token (43 characters of [A-Za-z0-9_-]; anything else is ignored) and starts
  // polling; an earlier bind's loop stops.
  void bind(const QString &demoToken);

  // The service URL for a path, or an empty URL when the base is not usable.
  QUrl endpoint(const QString &path) const;
  // Lower-case hexadecimal SHA-256 of the identity prefix and the machine identifier.
  static QString deviceSignal(const QString &machineId);

 signals:
  void activateRequested();
  void called(QString token, QString run_id);
  void interrupted(QString message);
  void failed(QString message);

 private:
  void poll(quint64 generation);
  void deliverPending();
  void handleBindReply(QNetworkReply *reply, quint64 generation);
  void handleWatchReply(QNetworkReply *reply, quint64 generation);
  void schedulePoll(quint64 generation);
  void showTrayMessage();
  QNetworkReply *send(QNetworkReply *reply);

  QNetworkAccessManager network;
  QUrl serviceBase;
  ProductTimeSource *timeSource;
  QByteArray watchToken;
  QString lastCalledRun;
  QString pendingLaunchToken;
  QString pendingRun;
  QDateTime connectBy;
  QSystemTrayIcon *trayIcon = nullptr;
  quint64 bindGeneration = 0;
};
