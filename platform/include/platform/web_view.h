// The embedded web view of the portal, in place of the WebView2 runtime and its COM interfaces:
// a runtime that creates an environment for a user data folder, an environment that creates a
// controller inside a host widget, the controller (bounds, visibility, focus, keys, background,
// close) and its view (settings, user agent, navigation, scripts, web messages, events).
// Completions of the environment and controller requests arrive on later event-loop turns.
// Everything runs on the GUI thread. Two implementations: Qt WebEngine (qtWebEngineRuntime)
// and the tests' scripted fake.
#pragma once

#include <QColor>
#include <QRect>
#include <QString>
#include <QUrl>
#include <QtGlobal>

#include <functional>
#include <memory>

class QWidget;

namespace platform {

// The runtime's web error statuses of a failed navigation.
enum WebErrorStatus : int {
  kWebErrorUnknown = 0,
  kWebErrorCertificateCommonName = 1,
  kWebErrorCertificateExpired = 2,
  kWebErrorClientCertificate = 3,
  kWebErrorCertificateRevoked = 4,
  kWebErrorCertificateInvalid = 5,
  kWebErrorServerUnreachable = 6,
  kWebErrorTimeout = 7,
  kWebErrorInvalidServerResponse = 8,
  kWebErrorConnectionAborted = 9,
  kWebErrorConnectionReset = 10,
  kWebErrorDisconnected = 11,
  kWebErrorCannotConnect = 12,
  kWebErrorHostNameNotResolved = 13,
  kWebErrorOperationCanceled = 14,
};

struct WebViewSettings {
  bool scriptsEnabled = true;
  bool devToolsEnabled = false;
  bool defaultContextMenusEnabled = false;
  bool statusBarEnabled = false;
  bool browserAcceleratorKeysEnabled = false;
};

struct WebNavigationStart {
  quint64 id = 0;
  QUrl target;
  bool userInitiated = false;
  bool redirect = false;
  // False for a frame inside the page; no completion is reported for those.
  bool mainFrame = true;
};

struct WebKeyEvent {
  enum Kind { KeyDown, KeyUp, SystemKeyDown, SystemKeyUp };
  Kind kind = KeyDown;
  int key = 0;          // Qt::Key
  bool wasDown = false;  // auto-repeat
  Qt::KeyboardModifiers modifiers;
};

// The view's events; each is optional.
struct WebViewHandlers {
  // Returns true to cancel the navigation; its completion then reports status 14.
  std::function<bool(const WebNavigationStart &)> navigationStarting;
  std::function<void(quint64 id, bool success, int webErrorStatus)> navigationCompleted;
  std::function<void()> sourceChanged;
  // The page asked for a new window; none is ever opened by the view itself.
  std::function<void(const QUrl &target)> newWindowRequested;
  // A permission request (notifications, camera, ...); true grants it.
  std::function<bool()> permissionRequested;
  std::function<void()> processFailed;
};

class WebView {
 public:
  virtual ~WebView() = default;
  virtual bool applySettings(const WebViewSettings &settings) = 0;
  // The runtime's own user agent; empty when the view offers none.
  virtual QString userAgent() const = 0;
  virtual bool setUserAgent(const QString &userAgent) = 0;
  virtual void setHandlers(WebViewHandlers handlers) = 0;
  virtual void clearHandlers() = 0;
  virtual bool navigate(const QUrl &url) = 0;
  virtual bool reload() = 0;
  // The current document's address; false when it cannot be read.
  virtual bool source(QUrl *url) const = 0;
  // Runs script in the page; done gets the result as JSON text, or false on an error. Never
  // called after the view is closed.
  virtual bool executeScript(const QString &script, std::function<void(bool ok, const QString &json)> done) = 0;
  virtual bool postWebMessageAsJson(const QString &json) = 0;
};

class WebController {
 public:
  virtual ~WebController() = default;
  // Null when the controller has no view.
  virtual WebView *view() = 0;
  virtual void setDefaultBackground(const QColor &color) = 0;
  // Keys before the page sees them; the handler returns true to hide a key from page and browser.
  virtual bool setAcceleratorKeyHandler(std::function<bool(const WebKeyEvent &)> handler) = 0;
  virtual void clearAcceleratorKeyHandler() = 0;
  virtual void setBounds(const QRect &bounds) = 0;
  virtual void setVisible(bool visible) = 0;
  virtual bool moveFocus() = 0;
  virtual void close() = 0;
};

class WebEnvironment {
 public:
  virtual ~WebEnvironment() = default;
  // False when the request cannot be made; otherwise done runs on a later loop turn.
  virtual bool createController(QWidget *host,
                                std::function<void(bool ok, std::shared_ptr<WebController> controller)> done) = 0;
};

class WebRuntime {
 public:
  enum class Apartment { Entered, ChangedMode, Failed };
  virtual ~WebRuntime() = default;
  virtual Apartment enterApartment() = 0;
  virtual void leaveApartment() = 0;
  virtual bool loadLoader() = 0;
  virtual bool hasEnvironmentExport() = 0;
  virtual void unloadLoader() = 0;
  // False when the call fails; otherwise done runs on a later loop turn.
  virtual bool createEnvironment(const QString &userDataFolder,
                                 std::function<void(bool ok, std::shared_ptr<WebEnvironment> environment)> done) = 0;
};

// The process's Qt WebEngine runtime.
WebRuntime *qtWebEngineRuntime();

}  // namespace platform
