// The ConsoleNet account flow: the login address and its redirect, the account-id flows that
// store the account's tokens, the token refresh, the remote-connection worker on its own
// "ConsoleNet connection" thread, and the token retries after a wake that bring a remote stream
// back once the network is. The backend owns it and forwards its account invokables here; each
// signal is relayed as the backend's own, and the backend wires its remote-connection request
// and the worker's result to the worker directly.
//
// GUI thread; the worker runs on the connection thread, which starts with the flow and ends in
// stop().
#pragma once

#include <QJSValue>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <functional>

class ConsoleList;
class ConsoleNetAccountID;
class ConsoleNetConnectionWorker;
class SettingsPrefs;

class ConsoleNetFlow : public QObject {
  Q_OBJECT

 public:
  // What a round of token retries ends in: the refresh came through, or the round gave up.
  struct Hooks {
    std::function<void()> refreshed;
    std::function<void()> gaveUp;
  };

  // settings stays the caller's (setSettings follows a profile switch); consoles gets the
  // account consoles updated after each token. Starts the connection thread.
  ConsoleNetFlow(SettingsPrefs *settings, ConsoleList *consoles, Hooks hooks, QObject *parent);
  ~ConsoleNetFlow() override { stop(); }
  // Quits and joins the connection thread (it ends at its event loop).
  void stop();
  void setSettings(SettingsPrefs *next) { settings = next; }

  ConsoleNetConnectionWorker *worker() const { return connection_worker; }

  static QUrl loginUrl();
  QString openLink();
  static bool checkRedirectUrl(const QUrl &url);
  bool handleLoginRedirect(const QUrl &url);
  void initAuth(const QUrl &url, QJSValue callback);
  // The stored token's expiry decides: the account consoles now, or a refresh first.
  void refreshToken();

  // Token retries every 5 s until the refresh comes through or fails too often.
  void startRetries();
  // A new round: a refresh answer of the old one counts no more.
  void restartRetries();

 signals:
  void tokenChanged();
  void credsExpired();
  void loginAccountIdDone(QString accountId);
  void loginAccountIdError(QString error);

 private:
  friend class QmlBackendTestAccess;

  // The refresh grant with the stored refresh token.
  void refreshAuth();
  // An account-id flow that updates the account consoles on success and deletes itself.
  ConsoleNetAccountID *newAccountIdFlow();
  void retryTick();
  // Ends the retries (counter and timer).
  void endRetries();

  SettingsPrefs *settings = nullptr;
  ConsoleList *consoles = nullptr;
  Hooks hooks;
  QThread consolenet_connection_thread;
  ConsoleNetConnectionWorker *connection_worker = nullptr;  // lives on the connection thread
  QTimer *consolenet_retry_timer = nullptr;
  int consolenet_retry_count = 0;
};
