// Shows the service's web portal over the main window: creates the embedded web view in the
// portal host window, loads the portal page, shows it once the page has loaded and the
// interface wants the portal, reports the portal's state to the backend, turns every failure
// into a code and a Portuguese message, and turns the portal keys into signals. A retry
// recreates the whole view; every asynchronous callback carries the generation of the view it
// was made for and is dropped when the view has been recreated since. GUI thread only.
#pragma once

#include <QJsonObject>
#include <QObject>
#include <QString>

#include <functional>

class QWindow;
class ProductPortalBackend;
class ProductTimeSource;
namespace platform {
class WebRuntime;
}

class ProductPortalController : public QObject {
  Q_OBJECT

 public:
  using ChatCallback = std::function<void(const QJsonObject &result)>;

  // Null runtime and time source: Qt WebEngine and the system's timers.
  explicit ProductPortalController(QObject *parent = nullptr, platform::WebRuntime *runtime = nullptr,
                                   ProductTimeSource *time = nullptr);
  ~ProductPortalController() override;

  void initialize(QWindow *mainWindow, ProductPortalBackend *backend);
  void startInitialization();
  void failPortal(const QString &message, const QString &code);
  void requestFocus();
  void setSupportOverlay(QWindow *overlay);
  void openDesktopTips(bool controllerConnected, const QString &cycleShortcut);
  void requestChat(const QJsonObject &request, ChatCallback callback);
  void runChatScript(const QString &script, ChatCallback callback);

  bool eventFilter(QObject *watched, QEvent *event) override;

  struct Impl;

 signals:
  void initializationFailed(const QString &message);
  void fullscreenToggleRequested();
  void settingsRequested();
  void keyboardMappingRequested();
  void inputProfileRequested(int profile);
  void chatRequested();

 private:
  Impl *d;
};
