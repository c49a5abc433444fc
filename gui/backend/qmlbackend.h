// The one object through which the QML interface reaches the program: the singleton "Vexlin"
// of the module "org.brookmill.vexlinox" 1.0. It lives on the GUI thread; only the Qt message
// handler (qmlbackend_log.cpp) runs on whatever thread logs.
//
// Its work is done by objects it owns, each with its own fields: the console list
// (consolelist.h), the ConsoleNet flow (consolenetflow.h), the controller mapping editor
// (controllermappingeditor.h), the frame hand-off (framehandoff.h) and the product road's service
// side (productroad.h); the face forwards to them and relays their signals as its own.
//
// The meta-object's order is fixed (QML binds by name, tools by index): signals 0 to 42, then
// the invokables 43 to 78, properties 0 to 24. Slots of the backend are therefore plain member
// functions connected by pointer, never `slots:`, so that no method lands between the two.
//
// The main window is the QObject parent given to the constructor. Its signals, slots and
// properties are reached by name, and the real QmlMainWindow's accessors through the window
// hooks it hands to the constructor, so that tests can stand a double in its place. The QML settings
// facade's signals are connected by name as well.
//
// Locks: the process-wide log mutex guards the session log attached to the message handler; the
// frame hand-off keeps its own (framehandoff.h). The two are never held together.
#pragma once

#include <QHash>
#include <QJSValue>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUrl>
#include <QVariantList>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "consolelist.h"
#include "consolenetflow.h"
#include "controllermappingeditor.h"
#include "discoverymanager.h"
#include "framehandoff.h"
#include "settings/host.h"
#include "productroad.h"
#include "product/service/productsessioninfo.h"
#include "product/service/productsessionrequest.h"
#include "settings/qmlsettings.h"
#include "settings/settingsenums.h"
#include "streaming/streamsessionconnectinfo.h"
#include "vexlin/ffmpegdecoder.h"

class StreamSession;
class ProductSessionPort;
class ProductDemoPort;
class WindowsWakeSleep;
class SystemdInhibit;
class Controller;
class QmlController;
class SettingsKeyMapStore;
class SettingsPrefs;
Q_MOC_INCLUDE("streamsession.h")

class QmlBackend : public QObject {
  Q_OBJECT
  Q_PROPERTY(QObject *window READ qmlWindow CONSTANT)
  Q_PROPERTY(QmlSettings *settings READ qmlSettings CONSTANT)
  Q_PROPERTY(StreamSession *session READ qmlSession NOTIFY sessionChanged)
  Q_PROPERTY(QList<QObject *> controllers READ qmlControllers NOTIFY controllersChanged)
  Q_PROPERTY(bool discoveryEnabled READ discoveryEnabled WRITE setDiscoveryEnabled NOTIFY discoveryEnabledChanged)
  Q_PROPERTY(QVariantList hosts READ hosts NOTIFY hostsChanged)
  Q_PROPERTY(QVariantList hiddenHosts READ hiddenHosts NOTIFY hiddenHostsChanged)
  Q_PROPERTY(bool autoConnect READ autoConnect NOTIFY autoConnectChanged)
  Q_PROPERTY(ConsoleNetConnectState connectState READ connectState WRITE setConnectState NOTIFY connectStateChanged)
  Q_PROPERTY(QVariantList currentControllerMapping READ currentControllerMapping NOTIFY currentControllerMappingChanged)
  Q_PROPERTY(QString currentControllerType READ currentControllerType NOTIFY currentControllerTypeChanged)
  Q_PROPERTY(bool controllerMappingDefaultMapping READ controllerMappingDefaultMapping NOTIFY controllerMappingDefaultMappingChanged)
  Q_PROPERTY(bool controllerMappingInProgress READ controllerMappingInProgress NOTIFY controllerMappingInProgressChanged)
  Q_PROPERTY(bool controllerMappingAltered READ controllerMappingAltered NOTIFY controllerMappingAlteredChanged)
  Q_PROPERTY(bool enableAnalogStickMapping READ enableAnalogStickMapping WRITE setEnableAnalogStickMapping NOTIFY enableAnalogStickMappingChanged)
  Q_PROPERTY(bool productMode READ productMode NOTIFY productModeChanged)
  Q_PROPERTY(bool productLaunchLoading READ productLaunchLoading NOTIFY productLaunchLoadingChanged)
  Q_PROPERTY(QString productLaunchStatusText READ productLaunchStatusText NOTIFY productLaunchStatusTextChanged)
  Q_PROPERTY(bool productSessionEnding READ productSessionEnding NOTIFY productSessionEndingChanged)
  Q_PROPERTY(int productRemainingSeconds READ productRemainingSeconds NOTIFY productRemainingSecondsChanged)
  Q_PROPERTY(QUrl productPortalUrl READ productPortalUrl CONSTANT)
  Q_PROPERTY(QString productPortalState READ productPortalState NOTIFY productPortalStateChanged)
  Q_PROPERTY(QString productPortalError READ productPortalError NOTIFY productPortalStateChanged)
  Q_PROPERTY(QString productPortalErrorCode READ productPortalErrorCode NOTIFY productPortalStateChanged)
  Q_PROPERTY(bool localGatewayLabMode READ localGatewayLabMode CONSTANT)

 public:
  enum class ConsoleNetConnectState {
    NotStarted,
    WaitingForInternet,
    InitiatingConnection,
    LinkingConsole,
    RegisteringConsole,
    RegistrationFinished,
    DataConnectionStart,
    DataConnectionFinished,
    ConnectFailed,
    ConnectFailedStart,
    ConnectFailedConsoleUnreachable,
  };
  Q_ENUM(ConsoleNetConnectState)

  // One row of the console list (consolelist.h).
  using DisplayServer = ConsoleList::Row;
  DisplayServer displayServerAt(int index) const { return consoles->at(index); }

  // Tests: answers in place of the stream's and the settings facade's own.
  struct Seams {
    // In place of StreamSession::GetConnected for the remaining-time tick, the connected notice
    // and the close request (a test stream cannot connect without a console).
    std::function<bool(StreamSession *)> stream_connected;
    // The decoders this PC offers, in place of the settings facade's list.
    std::function<QStringList()> available_decoders;
    // The product road's session and demo ports.
    ProductRoad::Seams product_ports;
  };

  // The QML module of the singleton and of the types registered with it.
  static constexpr const char *kQmlModule = "org.brookmill.vexlinox";

  struct WindowHooks;
  // window becomes the parent; settings stays the creator's; hooks are the window's accessors
  // (none for a window double); seams are the tests' answers.
  QmlBackend(Settings *settings, QObject *window, WindowHooks hooks = {}, Seams seams = {});
  ~QmlBackend() override;

  QObject *qmlWindow() const { return window; }
  QmlSettings *qmlSettings() const { return settings_qml; }
  StreamSession *qmlSession() const { return session; }
  QList<QObject *> qmlControllers() const;

  bool discoveryEnabled() const { return discovery_manager.IsActive(); }
  void setDiscoveryEnabled(bool enabled);
  QVariantList hosts() { return consoles->hosts(); }
  QVariantList hiddenHosts() { return consoles->hiddenHosts(); }
  bool autoConnect() const { return !auto_connect_mac.IsNull(); }
  ConsoleNetConnectState connectState() const { return connect_state; }
  void setConnectState(ConsoleNetConnectState state);

  // The controller mapping editor's face (controllermappingeditor.h).
  QVariantList currentControllerMapping() const { return mapping->currentMapping(); }
  QString currentControllerType() const { return mapping->controllerType(); }
  bool controllerMappingDefaultMapping() const { return mapping->defaultMapping(); }
  bool controllerMappingInProgress() const { return mapping->inProgress(); }
  bool controllerMappingAltered() const { return mapping->altered(); }
  bool enableAnalogStickMapping() const { return mapping->analogStickMapping(); }
  void setEnableAnalogStickMapping(bool enabled) { mapping->setAnalogStickMapping(enabled); }
  // The mapping flags, each signalled only when it changes.
  void setControllerMappingDefaultMapping(bool on) { mapping->setDefaultMapping(on); }
  void setControllerMappingAltered(bool on) { mapping->setAltered(on); }
  void setControllerMappingInProgress(bool on) { mapping->setInProgress(on); }

  bool productMode() const { return product_mode; }
  void setProductMode(bool on);
  bool productLaunchLoading() const { return product_launch_loading; }
  void setProductLaunchLoading(bool on);
  QString productLaunchStatusText() const { return product_launch_status_text; }
  void setProductLaunchStatusText(const QString &text);
  bool productSessionEnding() const { return product_session_ending; }
  void setProductSessionEnding(bool on);
  int productRemainingSeconds() const { return product_remaining_seconds; }
  void setProductRemainingSeconds(int seconds);
  QUrl productPortalUrl() const;
  QString productPortalState() const { return road->portalState(); }
  QString productPortalError() const { return road->portalError(); }
  QString productPortalErrorCode() const { return road->portalErrorCode(); }
  bool localGatewayLabMode() const { return false; }

  // Written by the start-up code together with productUpdateAvailableChanged.
  bool product_update_available = false;

  // The chord mask of the stream menu for the controllers: bit n-1 for each shortcut n.
  unsigned getStreamShortcut() const;
  void updateStreamShortcut();

  // Game controllers as interface input (qmlbackend_controllers.cpp): follows the controller
  // manager's list, one QmlController per open controller.
  void updateControllers();
  void setIsAppActive();
  void setAllowJoystickBackgroundEvents();
  // The mapping editor's reactions to a controller and the registration of stored mappings.
  void controllerMappingUpdate(Controller *controller) { mapping->controllerChosen(controller); }
  void controllerMappingChangeButton(QString button) { mapping->physicalInput(button); }
  void updateControllerMappings() { mapping->registerStoredMappings(); }
  void updateAudioVolume();

  Q_INVOKABLE void deleteHost(int index) { consoles->deleteHost(index); }
  Q_INVOKABLE void wakeUpHost(int index, QString nickname = QString());
  Q_INVOKABLE void addManualHost(int index, QString address) { consoles->addManualHost(index, address); }
  Q_INVOKABLE void hideHost(QString mac_string, QString host_nickname) { consoles->hideHost(mac_string, host_nickname); }
  Q_INVOKABLE void unhideHost(QString mac_string) { consoles->unhideHost(mac_string); }
  Q_INVOKABLE bool registerHost(QString host, QString consolenet_id, QString pin, QString cpin, bool broadcast,
                                int target, QJSValue callback);
  Q_INVOKABLE void connectToHost(int index, QString nickname = QString());
  Q_INVOKABLE void stopSession(bool sleep);
  Q_INVOKABLE void returnToProductPortal();
  Q_INVOKABLE bool handleProductLaunchUrl(QUrl url, QUrl initiator_url);
  Q_INVOKABLE void setProductPortalVisible(bool visible);
  Q_INVOKABLE void retryProductPortal();
  Q_INVOKABLE void openProductPortalExternally();
  Q_INVOKABLE void sessionGoHome();
  Q_INVOKABLE void enterPin(QString pin);
  Q_INVOKABLE QUrl consoleNetLoginUrl() { return ConsoleNetFlow::loginUrl(); }
  Q_INVOKABLE bool checkConsoleNetRedirectURL(QUrl url) const { return ConsoleNetFlow::checkRedirectUrl(url); }
  Q_INVOKABLE bool handleConsoleNetLoginRedirect(QUrl url) { return consolenet->handleLoginRedirect(url); }
  Q_INVOKABLE void stopAutoConnect();
  Q_INVOKABLE void setConsolePin(int index, QString console_pin);
  Q_INVOKABLE QString openConsoleNetLink() { return consolenet->openLink(); }
  Q_INVOKABLE QString openPlaceboOptionsLink();
  Q_INVOKABLE void initConsoleNetAuth(QUrl url, QJSValue callback) { consolenet->initAuth(url, callback); }
  Q_INVOKABLE void consoleNetCancel(bool stop_thread);
  Q_INVOKABLE void refreshConsoleNetToken() { consolenet->refreshToken(); }
  Q_INVOKABLE void beginControllerMapping(bool reset_mapping) { mapping->begin(reset_mapping); }
  Q_INVOKABLE void creatingControllerMapping(bool creating_controller_mapping) {
    mapping->creating(creating_controller_mapping);
  }
  Q_INVOKABLE void updateButton(int vexlin_button, QString physical_button, int new_index) {
    mapping->updateButton(vexlin_button, physical_button, new_index);
  }
  Q_INVOKABLE void controllerMappingSelectButton() { mapping->selectButton(); }
  Q_INVOKABLE void controllerMappingReset() { mapping->reset(); }
  Q_INVOKABLE void controllerMappingQuit() { mapping->quit(); }
  Q_INVOKABLE void controllerMappingButtonQuit() { mapping->buttonQuit(); }
  Q_INVOKABLE void controllerMappingApply() { mapping->apply(); }
  Q_INVOKABLE void autoRegister();

  // What the backend asks of the main window: a QmlMainWindow parent's own accessors, frame
  // hand-off, normal mode and its settings; the window hands them to the constructor, tests with
  // a window double install them.
  struct WindowHooks {
    std::function<int()> renderBackend;  // 0 Vulkan, 1 OpenGL; unset: no window
    std::function<bool()> nvidiaCard;
    std::function<QString()> gpuIdentity;
    std::function<AVBufferRef *()> vulkanHwDeviceCtx;
    // Takes the frame's picture.
    std::function<void(vexlin_ffmpeg_frame_t frame, int frames_lost)> presentFrame;
    std::function<void()> normalTime;
    std::function<void()> stopSavingNormalGeometry;
    // The profile's new settings object.
    std::function<void(Settings *settings)> setSettings;
  };
  void setWindowHooks(WindowHooks hooks) { window_hooks = std::move(hooks); }
  // The window's first failure to map a Vulkan frame: every later hardware frame is copied.
  void setZeroCopyOff() { frames->setZeroCopyOff(true); }

  // Stream creation and end (qmlbackend_stream.cpp).
  void createSession(const StreamSessionConnectInfo &info);
  bool closeRequested();
  void goToSleep();
  void resumeFromSleep();

  // The product shell, portal state and remaining time (qmlbackend_portal.cpp).
  void prepareProductShell();
  void setProductPortalLoading();
  void setProductPortalReady();
  void setProductPortalFailure(const QString &message, const QString &code);
  void stopProductSessionAndReturnToPortal();

  // The product launch road (qmlbackend_launch.cpp, qmlbackend_product.cpp).
  void startProductSession(const ProductSessionRequest &request);
  void launchProductStream(const ProductSessionInfo &info);

  // Asks the start-up code for the self-update (the portal invokes it queued, by pointer).
  void requestProductUpdate() { emit productUpdateRequested(); }

 signals:
  void sessionChanged(StreamSession *session);
  void consoleNetConnect(StreamSession *session, QString duid, bool gen5);
  void showConsoleNetView();
  void connectStateChanged();
  void controllersChanged();
  void currentControllerMappingChanged();
  void currentControllerTypeChanged();
  void controllerMappingInProgressChanged();
  void controllerMappingDefaultMappingChanged();
  void controllerMappingButtonSelected(QString button);
  void controllerMappingAlteredChanged();
  void controllerMappingSteamControllerSelected();
  void enableAnalogStickMappingChanged();
  void discoveryEnabledChanged();
  void hostsChanged();
  void hiddenHostsChanged();
  void consoleNetTokenChanged();
  void consoleNetCredsExpired();
  void autoConnectChanged();
  void wakeupStartInitiated();
  void wakeupStartFailed();
  void windowTypeUpdated(WindowType type);
  void productModeChanged();
  void productLaunchLoadingChanged();
  void productLaunchStatusTextChanged();
  void productSessionEndingChanged();
  void productRemainingSecondsChanged();
  void productLaunchStarted();
  void productPortalRequested();
  void productPortalVisibilityRequested(bool visible);
  void productSessionPortalRequested(QUrl url);
  void productPortalRetryRequested();
  void productPortalReloadRequested();
  void productPortalStateChanged();
  void productUpdateAvailableChanged();
  void productUpdateRequested();
  void error(QString title, QString text);
  void sessionError(QString title, QString text);
  void sessionPinDialogRequested();
  void sessionStopDialogRequested();
  void registDialogRequested(QString host, bool gen5, QString duid);
  void consoleNetLoginAccountIdDone(QString accountId);
  void consoleNetLoginAccountIdError(QString error);

 private:
  friend class QmlBackendTestAccess;

  static void installMessageHandler();
  void registerQmlTypes();
  void startWorkerThreads();
  void connectSettings();
  void launchEndCheck();
  void launchEndSecondCheck();
  void autoConnectAttempt();
  // The console-list index that the auto-connect attempt passes on, when an account console
  // of the stored nickname exists.
  std::optional<int> autoConnectIndex() const { return consoles->accountIndex(auto_connect_nickname); }
  void profileChanged();
  bool sendWakeup(const DisplayServer &row);
  // Stores the record of an automatic registration (slot of the stream's registration result).
  void finishAutoRegister(const vexlin_registered_host_t &record);
  // Stops a stream whose console nickname no registered console has.
  void checkNickname(QString nickname);
  // The account token check before an account stream: createSession now, after a refresh, or
  // not at all without stored tokens.
  void createSessionWithToken(const StreamSessionConnectInfo &info);
  bool sendWakeup(const QString &host, const QByteArray &regist_key, bool gen5);
  StreamSessionConnectInfo connectInfo(int target, const QString &host, const QString &nickname,
                                       const QByteArray &regist_key, const QByteArray &morning,
                                       const QString &login_pin, const QString &duid) const;
  // Remote connection (qmlbackend_remote.cpp): the worker's result and the stream's start after it.
  void checkConsoleNetConnection(const VexlinErrorCode &err);
  void consoleNetSessionStart();
  // The ConsoleNet flow's calls into the backend: the end of a round of token retries.
  ConsoleNetFlow::Hooks consoleNetHooks();
  void updateDiscoveryHosts();
  void updateProductRemainingTime();
  // Attaches (or with null detaches) a session log to the Qt message handler.
  static void setMessageLog(vexlin_log_t *log);
  // Forgets the stream session after a failed start: log detached, hand-off cleared, deleted later.
  void dropUnannouncedSession();

  // Stream creation and end.
  void sessionConnectedChanged(StreamSession *stream);
  void sessionQuit(StreamSession *stream, int reason, const QString &reason_text);
  void completeDecoderAttempt();
  void recoverAfterFailure();
  // The launch-loading state left: portal hidden, loading off, no status text.
  void leaveLaunchLoading();
  void resizeWindowForStream();
  bool streamConnected(StreamSession *stream) const;
  void createSleepWatchers();

  // Product road.
  void prepareProductSessionLaunch();
  void finishProductSessionReturn();
  void ensureSessionClient();
  void transferHandOff();
  void connectDemoQueue();

  // Frame hand-off (framehandoff.h): the hand-off's calls into the backend.
  FrameHandoff::Hooks frameHooks();
 public:
  bool prepareFrameForPresentation(vexlin_ffmpeg_frame_t &frame, bool) { return frames->prepareFrameForPresentation(frame); }
  void clearGatewaySession() { frames->setSession(nullptr); }
  // Gateway previews: the JPEG of one frame reference (owned), sent to the stream when it is
  // still the hand-off session.
  void gatewayFrameTask(StreamSession *stream, AVFrame *frame) { frames->gatewayFrameTask(stream, frame); }

 private:
  Seams seams;
  Settings *settings = nullptr;
  // The same object's plain preferences and stores, and its key map store (set with settings).
  SettingsPrefs *prefs_ = nullptr;
  SettingsKeyMapStore *key_map_ = nullptr;
  QmlSettings *settings_qml = nullptr;
  QObject *window = nullptr;
  bool demo_session = false;
  StreamSession *session = nullptr;
  // The frame and gateway-frame threads and the frame hand-off (a child, made with the worker
  // threads; stopped in the destructor).
  FrameHandoff *frames = nullptr;
  QTimer *auto_connect_timer = nullptr;
  QTimer *wake_start_timer = nullptr;
  // The ConsoleNet flow with the connection thread (a child, made with the worker threads;
  // stopped in the destructor).
  ConsoleNetFlow *consolenet = nullptr;
  ConsoleNetConnectState connect_state = ConsoleNetConnectState::NotStarted;
  DiscoveryManager discovery_manager;
  QHash<int, QmlController *> controller_objects;
  // The console list (a child, made before the first settings signal is wired).
  ConsoleList *consoles = nullptr;

  // The controller mapping editor (a child; made before the first controller is opened).
  ControllerMappingEditor *mapping = nullptr;
  // Set once the backend made its current Settings object itself (qmlbackend_profiles.cpp); the
  // first one belongs to the start-up code.
  bool settings_owned = false;
  bool product_mode = false;
  bool product_launch_loading = false;
  bool product_session_ending = false;
  bool recovering = false;
  bool transfer_pending = false;
  QString decoder_attempt_context;
  QString product_launch_status_text;
  int return_phase = 0;
  int product_remaining_seconds = -1;
  bool resume_pending = false;
  HostMAC auto_connect_mac;
  QString auto_connect_nickname;
  QString waking_console;
  bool wake_start_pending = false;
  StreamSessionConnectInfo last_connect_info;
  DisplayServer regist_target;

  // Members of the stream creation, the product road and the frame hand-off.
  WindowHooks window_hooks;
  // The product road's service side (a child, made with the console list).
  ProductRoad *road = nullptr;
  WindowsWakeSleep *wake_watcher = nullptr;
  SystemdInhibit *sleep_inhibitor = nullptr;
};
