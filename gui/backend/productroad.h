// The product road's service side: the session port and the demo port (made at their first
// use), the session deadline with the one-second remaining-time timer and the extension offered
// once per service session, and the portal's load state. The backend owns it and drives the
// launch, the stream and the return to the portal through it; tick() and portalStateChanged()
// are the backend's to handle and relay.
//
// GUI thread; only the session port's video clock is written from the frame thread.
#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

#include "product/service/productsessiondeadline.h"
#include "productsessionport.h"

class ProductRoad : public QObject {
  Q_OBJECT

 public:
  // Tests: doubles in place of the real ports.
  struct Seams {
    ProductSessionPort::Factory session_port;
    ProductDemoPort::Factory demo_port;
  };

  ProductRoad(Seams seams, QObject *parent);

  ProductSessionPort *sessionPort() const { return session_client; }
  // The session port, made now when there is none (created tells which).
  ProductSessionPort *ensureSessionPort(bool &created);
  ProductDemoPort *demoPort() const { return demo_queue; }
  ProductDemoPort *ensureDemoPort(bool &created);

  ProductSessionDeadline &deadline() { return session_deadline; }
  bool deadlineRunning() const { return session_deadline.isValid() && !session_deadline.hasExpired(); }
  // The remaining-time tick, once a second while started.
  void startTicks();
  void stopTicks() { remaining_time_timer->stop(); }
  // True once for each service session id: the extension is offered then.
  bool offerExtensionOnce(const QString &session_id);

  QString portalState() const { return portal_state; }
  QString portalError() const { return portal_error; }
  QString portalErrorCode() const { return portal_error_code; }
  // Emits portalStateChanged when any of the three changes.
  void storePortalState(const QString &state, const QString &error, const QString &code);

 signals:
  void tick();
  void portalStateChanged();

 private:
  friend class QmlBackendTestAccess;

  // Steady milliseconds of the process clock (the test clock when it is on).
  static qint64 clockMs();

  Seams seams;
  ProductSessionPort *session_client = nullptr;
  ProductDemoPort *demo_queue = nullptr;
  ProductSessionDeadline session_deadline{&ProductRoad::clockMs};
  QTimer *remaining_time_timer = nullptr;
  QString extension_offered_session;
  QString portal_state = QStringLiteral("LOADING");
  QString portal_error;
  QString portal_error_code;
};
