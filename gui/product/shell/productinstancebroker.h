// Keeps one running client per login session: the first process listens on a local socket in
// the user's runtime folder, a later start hands its launch link (or a plain request for focus)
// to it and ends. Which process is the instance is decided by an ownership lock beside the
// socket, and both ends drop a peer of another user. Also the launch-link rule that start-up,
// the broker and forwarded links share. GUI thread only.
#pragma once

#include <QObject>
#include <QString>
#include <QUrl>

class QLocalServer;
class QLocalSocket;
class QLockFile;

class ProductInstanceBroker : public QObject {
  Q_OBJECT

 public:
  // startOrForward's answers.
  enum StartResult { Listening = 0, Forwarded = 1, Unavailable = 2 };

  explicit ProductInstanceBroker(QObject *parent = nullptr);
  ~ProductInstanceBroker() override;

  // "MarleskGames.Vantro.<login session id>", or ".default" without one.
  static QString serverName();
  // The full path of the instance socket; empty when the runtime folder is unusable.
  static QString serverPath();
  static bool isValidLaunchUrl(const QUrl &url);

  // Hands the link, or a focus request when it is empty, to the running instance.
  bool forward(const QUrl &url);
  // Takes the ownership lock and listens on the instance socket.
  bool listen();
  // 1 when the running instance took the link, 0 when this process now listens, 2 otherwise.
  int startOrForward(const QUrl &url);

 signals:
  void launchRequested(const QUrl &url);
  void activationRequested();

 public slots:
  void acceptConnection();
  void consumeMessage(QLocalSocket *socket);

 private:
  bool listenLocked(const QString &path);

  QLocalServer *m_server;
  QLockFile *m_lockFile = nullptr;  // not used on this platform; the flock below takes its place
  int m_ownerLock = -1;
  bool m_ownerBusy = false;  // the last listen found the lock held by another process
};
