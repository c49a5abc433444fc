// The backend object as the stream view, the stream menu and the product settings panel reach it
// ("Vexlin"), for tests that need a stream session without a console: writable state, signals the
// test emits, and a log of the operations the interface called.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>

// Apart from autoConnect, localGatewayLabMode and portalShown, the properties are MEMBER
// properties: a write through the property system compares, stores and emits the NOTIFY signal
// only when the value differs. Assigning a member directly in C++ would skip that signal. Portal
// state, error and error code share productPortalStateChanged, so writing all three can notify up
// to three times, with the later ones not yet updated.
class StandInBackend : public QObject {
  Q_OBJECT
  Q_PROPERTY(QObject *window MEMBER window_ NOTIFY windowChanged)
  Q_PROPERTY(QObject *settings MEMBER settings_ CONSTANT)
  Q_PROPERTY(QObject *session MEMBER session_ NOTIFY sessionChanged)
  Q_PROPERTY(QVariantList controllers MEMBER controllers_ NOTIFY controllersChanged)
  Q_PROPERTY(bool productMode MEMBER product_mode_ NOTIFY productModeChanged)
  Q_PROPERTY(bool productSessionEnding MEMBER session_ending_ NOTIFY productSessionEndingChanged)
  Q_PROPERTY(int productRemainingSeconds MEMBER remaining_ NOTIFY productRemainingSecondsChanged)
  Q_PROPERTY(bool productLaunchLoading MEMBER launch_loading_ NOTIFY productLaunchLoadingChanged)
  Q_PROPERTY(QString productPortalState MEMBER portal_state_ NOTIFY productPortalStateChanged)
  Q_PROPERTY(QString productPortalError MEMBER portal_error_ NOTIFY productPortalStateChanged)
  Q_PROPERTY(QString productPortalErrorCode MEMBER portal_error_code_ NOTIFY productPortalStateChanged)
  Q_PROPERTY(bool controllerMappingInProgress MEMBER mapping_in_progress_ NOTIFY controllerMappingInProgressChanged)
  Q_PROPERTY(bool autoConnect READ autoConnect CONSTANT)
  Q_PROPERTY(bool localGatewayLabMode READ localGatewayLabMode CONSTANT)
  // Whether the portal window would be over the main window now: the portal controller's rule,
  // the last visibility request while a launch loads or no stream session runs.
  Q_PROPERTY(bool portalShown READ portalShown NOTIFY portalShownChanged)

 public:
  // The settings object is not owned and must outlive this one. Both connections are made here,
  // ahead of any outside handler, so a later direct handler of sessionChanged already reads the
  // new portalShown. Nothing is computed yet: portalShown reads false until the first of these
  // signals or the first visibility call.
  explicit StandInBackend(QObject *settings) : settings_(settings) {
    connect(this, &StandInBackend::sessionChanged, this, &StandInBackend::updatePortal);
    connect(this, &StandInBackend::productLaunchLoadingChanged, this, &StandInBackend::updatePortal);
  }
  bool portalShown() const { return portal_shown_; }

  // Fixed answers behind CONSTANT properties: QML bindings read them without expecting a change
  // signal.
  bool autoConnect() const { return false; }
  bool localGatewayLabMode() const { return false; }

  // These operations only append to the log and change no state. A test that expects the session
  // to end after stopSession, for example, has to write session itself.
  Q_INVOKABLE void returnToProductPortal() { calls_ << QStringLiteral("returnToProductPortal"); }
  Q_INVOKABLE void retryProductPortal() { calls_ << QStringLiteral("retryProductPortal"); }
  Q_INVOKABLE void openProductPortalExternally() { calls_ << QStringLiteral("openProductPortalExternally"); }
  // The call is logged even when the request repeats. A request made during a session is
  // remembered: true with a session running and no launch loading keeps the portal hidden, and it
  // appears once session becomes null.
  Q_INVOKABLE void setProductPortalVisible(bool visible) {
    calls_ << QStringLiteral("setProductPortalVisible(%1)").arg(visible ? "true" : "false");
    portal_requested_ = visible;
    updatePortal();
  }
  Q_INVOKABLE void stopSession(bool sleep) { calls_ << QStringLiteral("stopSession(%1)").arg(sleep ? "true" : "false"); }
  Q_INVOKABLE void sessionGoHome() { calls_ << QStringLiteral("sessionGoHome"); }
  Q_INVOKABLE void enterPin(const QString &pin) { calls_ << QStringLiteral("enterPin(%1)").arg(pin); }
  Q_INVOKABLE void beginControllerMapping(bool reset) {
    calls_ << QStringLiteral("beginControllerMapping(%1)").arg(reset ? "true" : "false");
  }
  Q_INVOKABLE void controllerMappingQuit() { calls_ << QStringLiteral("controllerMappingQuit"); }
  Q_INVOKABLE void autoRegister() { calls_ << QStringLiteral("autoRegister"); }

  // The calls made since the last look, oldest first.
  Q_INVOKABLE QStringList takeCalls() {
    // Copied before the clear, so a second call in a row returns an empty list.
    QStringList taken = calls_;
    calls_.clear();
    return taken;
  }

 signals:
  void windowChanged();
  void sessionChanged();
  void controllersChanged();
  void productModeChanged();
  void productSessionEndingChanged();
  void productRemainingSecondsChanged();
  void productLaunchLoadingChanged();
  void productPortalStateChanged();
  void controllerMappingInProgressChanged();
  // From here to wakeupStartInitiated the signals belong to no property and nothing in this class
  // emits them; a test has to.
  void controllerMappingSteamControllerSelected();
  void productPortalRequested();
  void error(QString title, QString text);
  void sessionError(QString title, QString text);
  void sessionPinDialogRequested();
  void sessionStopDialogRequested();
  void showConsoleNetView();
  void consoleNetCredsExpired();
  void registDialogRequested(QString host, bool gen5, QString duid);
  void wakeupStartInitiated();
  void portalShownChanged();

 private:
  // With a request and a running session the result is false; setting productLaunchLoading then
  // gives true && (true || false), so the portal shows and one signal goes out.
  void updatePortal() {
    const bool shown = portal_requested_ && (launch_loading_ || !session_);
    if (shown == portal_shown_) return;
    // Stored before the signal, so handlers that read portalShown see the new value.
    portal_shown_ = shown;
    emit portalShownChanged();
  }

  QObject *window_ = nullptr;
  QObject *settings_ = nullptr;
  // Not owned. Null is what updatePortal takes as no running session, so write null before the
  // object is destroyed.
  QObject *session_ = nullptr;
  QVariantList controllers_;
  bool product_mode_ = false;
  bool session_ending_ = false;
  int remaining_ = -1;
  bool launch_loading_ = false;
  QString portal_state_ = QStringLiteral("READY");
  QString portal_error_;
  QString portal_error_code_;
  bool mapping_in_progress_ = false;
  QStringList calls_;
  bool portal_requested_ = true;
  bool portal_shown_ = false;
};
