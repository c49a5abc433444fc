// The client of the service's session API: turns a launch token into a ready service session
// (key, redeem, poll, tunnel activation), then watches it, reports on it, recovers it, hands
// it over and ends it. Everything runs on the GUI thread: the public operations, the timers
// (through the time source) and every network reply; tunnel results arrive there too.
// Every asynchronous step captures the request generation and is dropped when it is stale.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QtGlobal>

#include <functional>

#include "productconnectionactivity.h"
#include "productnetworkpolicy.h"
#include "productsessiondeadline.h"
#include "productsessioninfo.h"
#include "productsessionrequest.h"

class ProductTimeSource;
class ProductTunnelClient;
class QNetworkReply;
class QNetworkRequest;

class ProductSessionClient : public QObject {
  Q_OBJECT

 public:
  struct ApiError {
    QString code;
    QString message;
  };

  explicit ProductSessionClient(QObject *parent = nullptr);
  ProductSessionClient(ProductNetworkMode mode, QObject *parent);
  // Tests hand in their own time source; it must outlive the client.
  ProductSessionClient(ProductNetworkMode mode, ProductTimeSource *timeSource, QObject *parent);
  ~ProductSessionClient() override;

  void requestSession(const ProductSessionRequest &request);
  void reportConnectionEvent(const QString &kind, const QString &reasonCode);
  void confirmConnected();
  void reportDisconnected();
  void confirmTransferOut();
  void recoverActiveSession();

  // The redeem endpoint: QUORVEL_SESSION_API_URL, else the built-in one; unchecked.
  static QString configuredEndpoint();
  // This installation's UUID under "product/installation_id", created on first use.
  static QString installationId();

  // The active service session's id; empty without an active session.
  QString activeServiceSessionId() const { return activeSessionId; }

  // The frame time that the backend's frame hand-off stores into (any thread).
  std::atomic<qint64> &videoFrameAtMs() { return activity.videoFrameAtMs; }

 signals:
  void sessionReady(ProductSessionInfo session_info);
  void sessionProgress(QString text);
  void sessionFailed(QString title, QString text);
  void sessionEnded(QString title, QString text);
  void sessionDeadlineChanged(qlonglong remaining_milliseconds);
  void sessionNetworkRecoveryStarted();
  void sessionNetworkRecovered(ProductSessionInfo session_info);
  void sessionNetworkRecoveryFailed(QString code, QString text);
  void sessionTransferOutRequested();
  void sessionTransferredOut();

 private:
  friend class ProductSessionClientTestAccess;

  // Shared request forms.
  QNetworkReply *send(const QByteArray &verb, const QNetworkRequest &request, const QByteArray &body,
                      int timeoutMs = 10000);
  // Runs `handler` once the reply has finished, with the client as context; the reply is
  // released afterwards whatever the handler did.
  void onFinished(QNetworkReply *reply, std::function<void(QNetworkReply *)> handler);

  // Session request and activation.
  void redeemSession(const QString &token, const QUrl &endpoint, const QString &publicKey, quint64 generation);
  void pollSession(const QUrl &url, const QByteArray &token, const QDateTime &deadline, quint64 generation,
                   int delayMs);
  void activateSession(const ProductSessionInfo &info, quint64 generation, const QUrl &url,
                       const QByteArray &token);
  void completeActivation(const QString &error, const ProductSessionInfo &info, quint64 generation,
                          const QUrl &url, const QByteArray &token);
  // Ends the request over a redeem or poll answer past the size bound.
  void failUnreadable();

  // Runs `callback` after `delayMs` of the time source; 0 or less means the next loop turn.
  void later(int delayMs, std::function<void()> callback);

  // Active session: the watch loop.
  struct WatchStep {
    QUrl url;
    QByteArray token;
    QString sessionId;
    quint64 generation;
    quint64 watch;
  };
  struct WatchUpdate {
    QDateTime serverTime;
    QDateTime expiresAt;
    QString networkRevision;
    QString payload;
    QString signature;
    ProductStreamCapabilities capabilities;
  };
  void monitorActiveSession(const QUrl &url, const QByteArray &token, const QString &sessionId,
                            quint64 generation, int delayMs);
  bool isStale(const WatchStep &step) const;
  void watchStep(const WatchStep &step);
  void handleWatchReply(const WatchStep &step, QNetworkReply *reply);
  void handleRunningSession(const WatchStep &step, const QJsonObject &object, const QDateTime &serverTime,
                            const QDateTime &expiresAt);
  void applyWatchUpdate(const WatchStep &step, const QString &error, const WatchUpdate &update);
  void rewatch(const WatchStep &step, int delayMs);

  // Reports and the end of a session.
  void reportConnected(quint64 generation, int delayMs);
  void finishActiveSession(const QString &sessionId, quint64 generation, const QString &title,
                           const QString &text);
  // Clears every member of the active session (the transfer state too unless kept).
  void clearActiveSession(bool keepTransferState);
  // Disconnects the tunnel of `sessionId` (in tunnel mode), then runs `done` if `generation`
  // is still current; in the laboratory mode (or without a session) on the next loop turn.
  void afterTunnelDisconnect(const QString &sessionId, quint64 generation, std::function<void()> done);

  // Transfer to another device and network recovery.
  void beginTransferOut(const QJsonObject &object, quint64 generation);
  void acknowledgeTransferOut(quint64 generation);
  void completeTransferOut(quint64 generation);
  void scheduleRecoveryAttempt(bool announce, bool testDeadline);
  void failNetworkRecovery(const QString &text);

  // Activity.
  QNetworkReply *sendConnectionEvent(const QString &kind, const QString &reasonCode);
  QNetworkReply *postActivity(const QJsonObject &body, bool heartbeat);
  // VIDEO_STARTED once a frame exists, else a HEARTBEAT after 15 s of silence.
  void sendPeriodicEvent();
  void tick();
  void reportClosing();
  void scheduleTick();

  ProductTimeSource *timeSource;
  ProductNetworkPolicy networkPolicy;
  QNetworkAccessManager networkManager;
  ProductConnectionActivity activity;

 public:
  // Set by the backend right after construction; inserted as "controller" into events.
  std::function<QJsonObject()> controllerProvider;

 private:
  bool eventInFlight = false;
  // The activity reports' own transfer time-out (real time, not the time source's).
  int activityTimeoutMs = 2000;
  ProductTunnelClient *tunnelClient;
  ProductSessionDeadline sessionDeadline;
  quint64 requestGeneration = 0;
  QString activeSessionId;
  QUrl statusUrl;
  QByteArray statusToken;
  QDateTime activeExpiresAt;
  QString activeNetworkRevision;
  ProductSessionInfo activeSession;
  ProductSessionDeadline recoveryDeadline;
  bool recovering = false;
  bool recoveryPollPending = false;
  bool recoveryPollSent = false;
  qint32 recoveryAttempts = 0;
  qint32 transferState = 0;
  quint64 watchGeneration = 0;
  QUrl handoffUrl;
  ProductSessionDeadline handoffDeadline;
  qint64 handoffAccessGeneration = 0;
  bool handoffInFlight = false;
  bool connectedAcknowledged = false;
  bool connectedInFlight = false;
  bool recoveryAnnounced = false;
  bool resumeRecovery = false;
  qint64 activeGeneration = 0;
};
