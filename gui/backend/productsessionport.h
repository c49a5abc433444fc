// The backend's view of the service session client and of the demo queue: exactly the signals
// and calls it uses of them, so that the product road can be driven by a test double. The
// program's ports wrap the real ProductSessionClient and ProductDemoQueue (made by the default
// factories); tests install factories of their own. GUI thread.
#pragma once

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QtGlobal>

#include <atomic>
#include <functional>

#include "product/service/productsessioninfo.h"
#include "product/service/productsessionrequest.h"

class ProductSessionPort : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;

  virtual void requestSession(const ProductSessionRequest &request) = 0;
  virtual void confirmConnected() = 0;
  virtual void recoverActiveSession() = 0;
  virtual void reportDisconnected() = 0;
  virtual void reportConnectionEvent(const QString &kind, const QString &reason_code) = 0;
  virtual void confirmTransferOut() = 0;
  // The active service session's id; empty without one.
  virtual QString activeSessionId() const = 0;
  // The activity state's frame time (steady milliseconds), stored from the frame hand-off.
  virtual std::atomic<qint64> &videoFrameAtMs() = 0;
  // Called whenever the client sends an activity event.
  virtual void setControllerProvider(std::function<QJsonObject()> provider) = 0;

  using Factory = std::function<ProductSessionPort *(QObject *parent)>;
  // The real client's port.
  static ProductSessionPort *create(QObject *parent);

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
};

class ProductDemoPort : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;

  virtual void bind(const QString &demo_token) = 0;

  using Factory = std::function<ProductDemoPort *(const QUrl &service_base, QObject *parent)>;
  // The real queue's port.
  static ProductDemoPort *create(const QUrl &service_base, QObject *parent);
  // The service base of the queue: the session client's configured endpoint.
  static QUrl serviceBase();

 signals:
  void activateRequested();
  void called(QString token, QString run_id);
  void interrupted(QString message);
  void failed(QString message);
};
