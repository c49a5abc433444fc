// The backend object's construction and destruction, its threads, and its small accessors and
// setters. GUI thread.
#include "qmlbackend.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QLoggingCategory>
#include <QPointer>
#include <QQmlEngine>
#include <QVariant>

#include <chrono>
#include <memory>

#include "consolenetauth.h"
#include "consolenetconnectionworker.h"
#include "streaming/controllermanager.h"
#include "productroad.h"
#include "productsessionport.h"
#include "qmlclocktimer.h"
#include "settings/settings.h"
#include "settings/settingslog.h"
#include "signalrelay.h"
#include "streaming/streamsession.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace {

constexpr int kAutoConnectDelayMs = 5000;

}  // namespace

// The settings object must not be null: the initialiser list already calls it. The window is both
// the Qt parent and the source of the signals relayed below. The order of the steps matters, since
// later ones use the objects made by earlier ones; the worker threads, for instance, are given the
// console list.
QmlBackend::QmlBackend(Settings *settings_, QObject *window_, WindowHooks hooks, Seams seams_)
    : QObject(window_),
      seams(std::move(seams_)),
      settings(settings_),
      prefs_(settings_),
      key_map_(settings_->GetKeyMapStore()),
      window(window_),
      window_hooks(std::move(hooks)) {
  // 1. The QML facade over the settings; the connection thread and the discovery manager exist
  // as members, not started.
  settings_qml = new QmlSettings(settings, this);

  // 2. Qt's messages go through our handler from here on.
  installMessageHandler();

  // 3.
  registerQmlTypes();

  // The console list; its changes are the backend's hostsChanged.
  consoles = new ConsoleList(settings, discovery_manager, this);
  // Connected signal to signal, so QML only has to know the backend.
  connect(consoles, &ConsoleList::changed, this, &QmlBackend::hostsChanged);
  // The product road's ports, deadline and portal state; its tick and portal state are ours.
  road = new ProductRoad(seams.product_ports, this);
  // The road's timer isn't running yet; this only prepares for the ticks.
  connect(road, &ProductRoad::tick, this, &QmlBackend::updateProductRemainingTime);
  connect(road, &ProductRoad::portalStateChanged, this, &QmlBackend::productPortalStateChanged);

  // 4. to 6.
  startWorkerThreads();
  connect_state = ConsoleNetConnectState::NotStarted;
  emit connectStateChanged();

  // 7. and 8.
  connectSettings();

  // 9.
  connect(&discovery_manager, &DiscoveryManager::HostsUpdated, this, &QmlBackend::updateDiscoveryHosts);
  // The handler is connected and the settings are handed over before discovery is switched on, so
  // the first update already finds both in place.
  discovery_manager.SetSettings(settings);
  discovery_manager.SetActive(true);
  emit discoveryEnabledChanged();

  // 10. Controllers drive the interface as a keyboard; the mapping editor's signals are the
  // backend's own.
  mapping = new ControllerMappingEditor(key_map_, this);
  // These are plain relays: the editor holds the mapping state, and the backend repeats its
  // signals under its own names.
  connect(mapping, &ControllerMappingEditor::currentMappingChanged, this, &QmlBackend::currentControllerMappingChanged);
  connect(mapping, &ControllerMappingEditor::controllerTypeChanged, this, &QmlBackend::currentControllerTypeChanged);
  connect(mapping, &ControllerMappingEditor::inProgressChanged, this, &QmlBackend::controllerMappingInProgressChanged);
  connect(mapping, &ControllerMappingEditor::defaultMappingChanged, this,
          &QmlBackend::controllerMappingDefaultMappingChanged);
  connect(mapping, &ControllerMappingEditor::buttonSelected, this, &QmlBackend::controllerMappingButtonSelected);
  connect(mapping, &ControllerMappingEditor::alteredChanged, this, &QmlBackend::controllerMappingAlteredChanged);
  connect(mapping, &ControllerMappingEditor::steamControllerSelected, this,
          &QmlBackend::controllerMappingSteamControllerSelected);
  connect(mapping, &ControllerMappingEditor::analogStickMappingChanged, this,
          &QmlBackend::enableAnalogStickMappingChanged);
  ControllerManager *controllers = ControllerManager::GetInstance();
  connect(controllers, &ControllerManager::AvailableControllersUpdated, this, &QmlBackend::updateControllers);
  // SignalRelay takes the signal as text. A renamed signal therefore isn't caught by the compiler
  // at these places.
  SignalRelay::Connect(settings_qml, "allowJoystickBackgroundEventsChanged()", this,
                       [this] { setAllowJoystickBackgroundEvents(); });
  SignalRelay::Connect(window, "activeChanged()", this, [this] { setIsAppActive(); });

  // 11. The first presented frame of a product stream ends the launch-loading state.
  SignalRelay::Connect(window, "hasVideoChanged()", this, [this] { launchEndCheck(); });

  // 12.
  setAllowJoystickBackgroundEvents();
  // These direct calls set the starting state, since the signals connected above report only later
  // changes.
  setIsAppActive();
  updateControllers();
  updateControllerMappings();
  connect(settings, &Settings::ControllerMappingsUpdated, this, &QmlBackend::updateControllerMappings);
  // A changed set of controllers also refreshes the mappings, in addition to a change in the
  // settings.
  connect(this, &QmlBackend::controllersChanged, this, &QmlBackend::updateControllerMappings);

  // 13.
  const RegisteredHost auto_connect = settings->GetAutoConnectHost();
  // Copied out once at start-up. Clearing the address in stopAutoConnect() therefore leaves the
  // stored choice in the settings untouched.
  auto_connect_mac = auto_connect.GetServerMAC();
  auto_connect_nickname = auto_connect.GetServerNickname();

  // 14.
  auto_connect_timer = new QTimer(this);
  // Both timers fire once per start; neither repeats an attempt by itself.
  auto_connect_timer->setSingleShot(true);
  wake_start_timer = new QTimer(this);
  wake_start_timer->setSingleShot(true);
  // The remaining-time timer is the product road's (made with the console list).

  // 15.
  if (!auto_connect_mac.IsNull() && !auto_connect_nickname.isEmpty()) {
    // The attempt is connected only when both address and nickname are present.
    connect(auto_connect_timer, &QTimer::timeout, this, &QmlBackend::autoConnectAttempt);
    auto_connect_timer->start(kAutoConnectDelayMs);
  }

  // 16.
  connect(wake_start_timer, &QTimer::timeout, this, &QmlBackend::wakeupStartFailed);

  // 17. Also without a stored console: the timeout then does nothing.
  auto_connect_timer->start(kAutoConnectDelayMs);

  // 18. and 19.
  createSleepWatchers();

  // 20.
  refreshConsoleNetToken();
}

// The order matters: the stream is detached from log and frame hand-off first, then the threads
// stop, then the console list goes, and the settings that it reads go last. Child objects not
// deleted here follow in the QObject destructor.
QmlBackend::~QmlBackend() {
  // 1.
  completeDecoderAttempt();

  // 2. The stream goes later; its log must not receive messages any more.
  if (session) dropUnannouncedSession();

  // 3. to 5. Without a time limit: every thread ends at its event loop.
  frames->stop();
  // Stopped while the console list still exists, because the flow was constructed with a pointer
  // to it.
  consolenet->stop();
  // The account console update reads the settings on a pool thread.
  delete consoles;
  // Cleared so that code running during the rest of the destruction finds null instead of a
  // dangling pointer.
  consoles = nullptr;
  // The object of the last profile switch goes with the backend; the start-up one is not ours.
  if (settings_owned) delete settings;
}

void QmlBackend::registerQmlTypes() {
  // The engine reaches the instance through a guarded pointer and never deletes it.
  qRegisterMetaType<ProductSessionInfo>();
  // QML reaches this very object under the name Vexlin. The two types below can be named in QML
  // but not created there.
  qmlRegisterSingletonInstance(kQmlModule, 1, 0, "Vexlin", this);
  qmlRegisterUncreatableType<QmlSettings>(kQmlModule, 1, 0, "VexlinSettings", QString());
  qmlRegisterUncreatableType<StreamSession>(kQmlModule, 1, 0, "VexlinSession", QString());
  QmlClockTimer::registerQmlType(kQmlModule);
}

// The lambdas capture this object, so the hand-off must be stopped before the backend's members
// go; the destructor does that.
FrameHandoff::Hooks QmlBackend::frameHooks() {
  FrameHandoff::Hooks hooks;
  hooks.frameDecoded = [this] {
    // The road or its port may not exist yet, as the port is made at its first use; such frames
    // leave no time stamp.
    ProductSessionPort *port = road ? road->sessionPort() : nullptr;
    if (!product_mode || !port) return;
    // Steady time, so a change of the wall clock can't make the last frame look older or newer.
    // The store is atomic because the frame thread writes the value.
    port->videoFrameAtMs().store(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
  };
  // The stream whose first picture was announced to the user, with its codec and size.
  auto announced = std::make_shared<QPointer<StreamSession>>();
  // The announced stream is held by a shared pointer, so all copies of this function see the same
  // value. The guarded pointer inside turns null when its stream is deleted; a new stream at the
  // same address is thus still logged.
  hooks.present = [this, announced](StreamSession *stream, vexlin_ffmpeg_frame_t frame, int frames_lost) {
    // A frame from a stream that has been replaced meanwhile is turned down with false, and so is
    // one without a window hook.
    if (!stream || stream != session || !window_hooks.presentFrame) return false;
    if (*announced != stream && frame.frame) {
      *announced = stream;
      // The codec is the requested one from the connect info, with anything other than H.264 shown
      // as H.265; the size is that of the decoded picture.
      qCInfo(vantroLog, "Stream started: %s %dx%d",
             last_connect_info.video_profile.codec == VEXLIN_CODEC_H264 ? "H.264" : "H.265", frame.frame->width,
             frame.frame->height);
    }
    stream->RecordPresentedFrame();
    window_hooks.presentFrame(frame, frames_lost);
    return true;
  };
  return hooks;
}

// Either outcome of the token refresh ends the waiting resume. The flag is cleared first, so the
// code called next no longer sees a resume pending.
ConsoleNetFlow::Hooks QmlBackend::consoleNetHooks() {
  ConsoleNetFlow::Hooks hooks;
  hooks.refreshed = [this] {
    resume_pending = false;
    // Starts again with the connect info of the last attempt, which must therefore stay intact
    // while the refresh runs.
    createSession(last_connect_info);
  };
  hooks.gaveUp = [this] {
    resume_pending = false;
    setConnectState(ConsoleNetConnectState::ConnectFailed);
  };
  return hooks;
}

// Needs the console list, and must run before anything that uses the frame hand-off or the
// connection flow.
void QmlBackend::startWorkerThreads() {
  frames = new FrameHandoff(frameHooks(), {}, this);

  // The remote-connection worker runs the account console's connection set-up.
  consolenet = new ConsoleNetFlow(settings, consoles, consoleNetHooks(), this);
  // Queued in both directions: each side runs its slot from its own event loop, and the set-up
  // never blocks the interface. The argument types must be known to Qt's meta-type system for
  // this.
  connect(this, &QmlBackend::consoleNetConnect, consolenet->worker(),
          &ConsoleNetConnectionWorker::ConnectConsoleNetConnection, Qt::QueuedConnection);
  connect(consolenet->worker(), &ConsoleNetConnectionWorker::resultReady, this, &QmlBackend::checkConsoleNetConnection,
          Qt::QueuedConnection);
  connect(consolenet, &ConsoleNetFlow::tokenChanged, this, &QmlBackend::consoleNetTokenChanged);
  connect(consolenet, &ConsoleNetFlow::credsExpired, this, &QmlBackend::consoleNetCredsExpired);
  connect(consolenet, &ConsoleNetFlow::loginAccountIdDone, this, &QmlBackend::consoleNetLoginAccountIdDone);
  connect(consolenet, &ConsoleNetFlow::loginAccountIdError, this, &QmlBackend::consoleNetLoginAccountIdError);
}

void QmlBackend::connectSettings() {
  SignalRelay::Connect(settings_qml, "audioVolumeChanged()", this, [this] { updateAudioVolume(); });
  // The window is called by method name, so no window type is needed here, but a renamed method
  // would fail only at run time.
  SignalRelay::Connect(settings_qml, "placeboChanged()", this, [this] {
    if (window) QMetaObject::invokeMethod(window, "updatePlacebo");
  });
  SignalRelay::Connect(settings_qml, "vSyncEnabledChanged()", this, [this] {
    if (window) QMetaObject::invokeMethod(window, "updateVSync");
  });
  // The switch and the four keys all lead to the same update, because the shortcut is one combined
  // mask.
  for (const char *sig : {"streamMenuEnabledChanged()", "streamMenuShortcut1Changed()", "streamMenuShortcut2Changed()",
                          "streamMenuShortcut3Changed()", "streamMenuShortcut4Changed()"})
    SignalRelay::Connect(settings_qml, sig, this, [this] { updateStreamShortcut(); });

  connect(settings, &Settings::RegisteredHostsUpdated, this, &QmlBackend::hostsChanged);
  connect(settings, &Settings::HiddenHostsUpdated, this, &QmlBackend::hiddenHostsChanged);
  connect(settings, &Settings::ManualHostsUpdated, this, &QmlBackend::hostsChanged);
  connect(settings, &Settings::CurrentProfileChanged, this, &QmlBackend::profileChanged);
}

// Passes only in product mode, during loading and with video present. The state is then left for
// the next turn of the event loop, so handlers of the same signal finish first.
void QmlBackend::launchEndCheck() {
  if (!window || !window->property("hasVideo").toBool() || !product_mode || !product_launch_loading) return;
  QTimer::singleShot(0, this, &QmlBackend::launchEndSecondCheck);
}

void QmlBackend::launchEndSecondCheck() {
  // All conditions are tested again, since the stream may have ended or the mode changed in
  // between. It also makes a second queued check harmless: the first one has already cleared the
  // loading flag.
  if (!window || !window->property("hasVideo").toBool() || !product_mode || !product_launch_loading) return;
  product_launch_loading = false;
  emit productLaunchLoadingChanged();
  setProductLaunchStatusText(QString());
  recovering = false;
}

void QmlBackend::autoConnectAttempt() {
  std::optional<int> index = autoConnectIndex();
  // No match in the console list ends the attempt with a warning; the single-shot timer doesn't
  // try again.
  if (!index) {
    qWarning("%s", qUtf8Printable(QStringLiteral("Couldn't find ConsoleNet host with the requested nickname: ") +
                                  auto_connect_nickname));
    return;
  }
  connectToHost(*index, QString());
}

// Emits on every call, even if the value stays the same, unlike the setters below.
void QmlBackend::setDiscoveryEnabled(bool enabled) {
  discovery_manager.SetActive(enabled);
  emit discoveryEnabledChanged();
}

// Like the setters that follow, it stores the value before the signal and stays silent without a
// change, so a binding that writes back the same value can't loop.
void QmlBackend::setProductMode(bool on) {
  if (product_mode == on) return;
  product_mode = on;
  emit productModeChanged();
}

void QmlBackend::setProductLaunchLoading(bool on) {
  if (product_launch_loading == on) return;
  product_launch_loading = on;
  emit productLaunchLoadingChanged();
}

void QmlBackend::setProductLaunchStatusText(const QString &text) {
  if (product_launch_status_text == text) return;
  product_launch_status_text = text;
  emit productLaunchStatusTextChanged();
}

void QmlBackend::setProductSessionEnding(bool on) {
  if (product_session_ending == on) return;
  product_session_ending = on;
  emit productSessionEndingChanged();
}

void QmlBackend::setProductRemainingSeconds(int seconds) {
  if (product_remaining_seconds == seconds) return;
  product_remaining_seconds = seconds;
  emit productRemainingSecondsChanged();
}

// Each setting is a button number from 1 to 32 that becomes one bit: 1, 3, 0 and 3 give binary
// 101, which is 5. Zero means unused and duplicates merge. Larger numbers are skipped, as the
// shift would be undefined. With the menu off, the mask is 0.
unsigned QmlBackend::getStreamShortcut() const {
  if (!settings->GetStreamMenuEnabled()) return 0;
  unsigned mask = 0;
  for (unsigned bit : {settings->GetStreamMenuShortcut1(), settings->GetStreamMenuShortcut2(),
                       settings->GetStreamMenuShortcut3(), settings->GetStreamMenuShortcut4()}) {
    if (bit != 0 && bit <= 32) mask |= 1u << (bit - 1);
  }
  return mask;
}

void QmlBackend::updateAudioVolume() {
  if (session) session->SetAudioVolume(settings->GetAudioVolume());
}

// The address is returned whether or not a browser could be opened, so the caller can still show
// it.
QString QmlBackend::openPlaceboOptionsLink() {
  const QUrl url(ConsoleNetAuth::config().placebo_options_url);
  QDesktopServices::openUrl(url);
  return QString::fromLatin1(url.toEncoded(QUrl::FullyEncoded));
}


void QmlBackend::sessionGoHome() {
  if (session) session->GoHome();
}

// The caller must make sure that there is a session. Log and frame hand-off let go of it before
// the deletion is scheduled, so neither can reach a deleted stream. No signal is sent from here.
void QmlBackend::dropUnannouncedSession() {
  setMessageLog(nullptr);
  frames->setSession(nullptr);
  session->deleteLater();
  session = nullptr;
}

// Only the address is cleared, not the nickname. A wake-up in progress is cancelled too, and its
// timer stopped so that wakeupStartFailed doesn't run for it later.
void QmlBackend::stopAutoConnect() {
  auto_connect_mac = HostMAC();
  if (!waking_console.isEmpty()) {
    wake_start_timer->stop();
    waking_console.clear();
    // Set while a stream waits for its console to wake; only then does the session get dropped
    // here, so a running stream isn't touched.
    if (wake_start_pending) {
      wake_start_pending = false;
      if (session) {
        // The stream never started: its decoder attempt must not count as a crash.
        completeDecoderAttempt();
        dropUnannouncedSession();
      }
    }
  }
  // Sent in all cases, even if no automatic connection was planned.
  emit autoConnectChanged();
}
