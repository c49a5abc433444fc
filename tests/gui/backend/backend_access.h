// The tests' window into the backend's private state (a friend of QmlBackend).
#pragma once

#include <QMap>
#include <QString>
#include <QTimer>

#include <netinet/in.h>

#include <mutex>
#include <optional>

#include "controller.h"
#include "productroad.h"
#include "qmlbackend.h"
#include "streamsession.h"
#include "systemdinhibit.h"
#include "windowswakesleep.h"

class QmlBackendTestAccess {
 public:
  static void attachLog(vexlin_log_t *log) { QmlBackend::setMessageLog(log); }
  static QTimer *autoConnectTimer(QmlBackend &b) { return b.auto_connect_timer; }
  static QTimer *wakeStartTimer(QmlBackend &b) { return b.wake_start_timer; }
  static QThread *gatewayThread(QmlBackend &b) { return b.frames->gateway_frame_thread; }
  static QThread *consolenetThread(QmlBackend &b) { return &b.consolenet->consolenet_connection_thread; }
  static bool hostsUpdating(QmlBackend &b) { return b.consoles->consolenet_hosts_updating; }
  // An account console update was started (a default future reads as canceled).
  static bool hostsUpdateStarted(QmlBackend &b) { return !b.consoles->consolenet_hosts_watcher.future().isCanceled(); }
  static void setAccountConsoles(QmlBackend &b, const QMap<QString, QString> &names_by_duid) {
    b.consoles->consolenet_hosts_by_duid.clear();
    for (auto it = names_by_duid.cbegin(); it != names_by_duid.cend(); ++it)
      b.consoles->consolenet_hosts_by_duid.insert(it.key(), ConsoleNetHost(it.key(), it.value(), true));
  }
  static DiscoveryManager &discovery(QmlBackend &b) { return b.discovery_manager; }
  static void finishAutoRegister(QmlBackend &b, const vexlin_registered_host_t &r) { b.finishAutoRegister(r); }
  static void checkNickname(QmlBackend &b, const QString &n) { b.checkNickname(n); }
  static const StreamSessionConnectInfo &lastConnectInfo(QmlBackend &b) { return b.last_connect_info; }
  static QStringList transitioning(QmlBackend &b) { return b.consoles->transitioning_consoles; }
  static QString wakingConsole(QmlBackend &b) { return b.waking_console; }
  static bool wakeStartPending(QmlBackend &b) { return b.wake_start_pending; }
  // A discovery report of the IPv4 service, through the manager's slot.
  static void report(QmlBackend &b, const QList<DiscoveryHost> &hosts);
  static void setAccountConsolesByName(QmlBackend &b, const QMap<QString, ConsoleNetHost> &by_name,
                                       const QMap<QString, ConsoleNetHost> &by_duid) {
    b.consoles->consolenet_hosts_by_name = by_name;
    b.consoles->consolenet_hosts_by_duid = by_duid;
  }
  static void setTransitioning(QmlBackend &b, const QStringList &names) { b.consoles->transitioning_consoles = names; }
  static std::optional<int> autoConnectIndex(QmlBackend &b) { return b.autoConnectIndex(); }
  static void fireAutoConnect(QmlBackend &b) { b.autoConnectAttempt(); }
  // A stream the backend shows, announced as a started stream is; null withdraws it.
  static void announceSession(QmlBackend &b, StreamSession *stream) {
    b.session = stream;
    emit b.sessionChanged(stream);
  }
  // A created stream that waits for its console to wake, as the stream creation leaves it.
  static void placeWakingStream(QmlBackend &b, StreamSession *stream, const QString &nickname) {
    b.session = stream;
    b.waking_console = nickname;
    b.wake_start_pending = true;
    b.wake_start_timer->start(25000);
    QmlBackend::setMessageLog(stream->GetVexlinLog());
    b.frames->setSession(stream);
  }
  // A created stream waiting for its remote set-up, as the stream creation leaves it.
  static void placeLinkingStream(QmlBackend &b, StreamSession *stream) {
    b.session = stream;
    QmlBackend::setMessageLog(stream->GetVexlinLog());
    b.frames->setSession(stream);
  }
  static void dropSession(QmlBackend &b) {
    if (b.session) b.dropUnannouncedSession();
  }
  static StreamSession *handoff(QmlBackend &b) {
    return b.frames->session();
  }
  static void setLaunch(QmlBackend &b, bool product, bool loading, const QString &text) {
    b.product_mode = product;
    b.product_launch_loading = loading;
    b.product_launch_status_text = text;
    b.recovering = true;
  }
  static bool recovering(QmlBackend &b) { return b.recovering; }
  // The remote connection.
  static void checkConsoleNetConnection(QmlBackend &b, VexlinErrorCode err) { b.checkConsoleNetConnection(err); }
  static void startAccountUpdate(QmlBackend &b) { b.consoles->updateAccountConsoles(); }
  static QStringList accountNames(QmlBackend &b) { return b.consoles->consolenet_hosts_by_name.keys(); }
  static QStringList accountDuids(QmlBackend &b) { return b.consoles->consolenet_hosts_by_duid.keys(); }
  static QTimer *retryTimer(QmlBackend &b) { return b.consolenet->consolenet_retry_timer; }
  static int retryCount(QmlBackend &b) { return b.consolenet->consolenet_retry_count; }
  static void setResumePending(QmlBackend &b, bool on) { b.resume_pending = on; }
  static void setLastConnectInfo(QmlBackend &b, const StreamSessionConnectInfo &info) { b.last_connect_info = info; }

  // Stream creation and the product road.
  static void setRecovering(QmlBackend &b, bool on) { b.recovering = on; }
  static bool transferPending(QmlBackend &b) { return b.transfer_pending; }
  static int returnPhase(QmlBackend &b) { return b.return_phase; }
  static void setReturnPhase(QmlBackend &b, int phase) { b.return_phase = phase; }
  static bool demo(QmlBackend &b) { return b.demo_session; }
  static void setDemo(QmlBackend &b, bool on) { b.demo_session = on; }
  static ProductSessionDeadline &deadline(QmlBackend &b) { return b.road->session_deadline; }
  static QTimer *remainingTimer(QmlBackend &b) { return b.road->remaining_time_timer; }
  static void tick(QmlBackend &b) { b.updateProductRemainingTime(); }
  static const StreamSessionConnectInfo &lastInfo(QmlBackend &b) { return b.last_connect_info; }
  static QString attemptContext(QmlBackend &b) { return b.decoder_attempt_context; }
  static void setWaking(QmlBackend &b, const QString &nickname) { b.waking_console = nickname; }
  static WindowsWakeSleep *wakeWatcher(QmlBackend &b) { return b.wake_watcher; }
  static SystemdInhibit *sleepInhibitor(QmlBackend &b) { return b.sleep_inhibitor; }
  static bool resumePending(QmlBackend &b) { return b.resume_pending; }
  static void setSession(QmlBackend &b, StreamSession *stream) { b.session = stream; }
  static void quit(QmlBackend &b, StreamSession *stream, int reason, const QString &text) {
    b.sessionQuit(stream, reason, text);
  }
  static void ensureClient(QmlBackend &b) { b.ensureSessionClient(); }
  static bool zeroCopyOff(QmlBackend &b) { return b.frames->zeroCopyOff(); }
  static std::atomic<int> &gatewayInFlight(QmlBackend &b) { return b.frames->gateway_capture_in_flight; }
  // Controllers as interface input.
  static QHash<int, QmlController *> controllerObjects(QmlBackend &b) { return b.controller_objects; }
  static QMap<QString, QStringList> pendingGuids(QmlBackend &b) { return b.mapping->pending_mapping_guids; }
  static void setMappingController(QmlBackend &b, Controller *c) {
    b.mapping->mapping_controller = c;
    b.mapping->mapping_device_id = c ? c->GetDeviceID() : -1;
  }
  static int mappingDeviceId(QmlBackend &b) { return b.mapping->mapping_device_id; }
  static void addPendingGuid(QmlBackend &b, const QString &vidpid, const QString &guid) {
    b.mapping->pending_mapping_guids[vidpid].append(guid);
  }
  static QMap<QString, QString> defaultMappings(QmlBackend &b) { return b.mapping->default_mappings_by_guid; }
  static Controller *mappingController(QmlBackend &b) { return b.mapping->mapping_controller; }
  static void setHandoff(QmlBackend &b, StreamSession *stream) {
    b.frames->setSession(stream);
  }
  // What the backend reaches of its window (the real window's own, installed in its init).
  static QmlBackend::WindowHooks &windowHooks(QmlBackend &b) { return b.window_hooks; }
  // The frame hand-off's test seams, in place of the stream's own answers.
  static FrameHandoff::Seams &frameSeams(QmlBackend &b) { return b.frames->seams; }
  // The backend's own test seams (its constructor's), for a backend the main window made.
  static QmlBackend::Seams &seams(QmlBackend &b) { return b.seams; }
  // The product road's port seams, for a backend the main window made (the ports are made at
  // their first use).
  static ProductRoad::Seams &roadSeams(QmlBackend &b) { return b.road->seams; }
  // The frame hand-off of a stream placed by hand; direct runs it on the decoding thread.
  static void connectFrames(QmlBackend &b, StreamSession *stream, bool direct) { b.frames->connectStream(stream, direct); }
};

class DiscoveryManagerTestAccess {
 public:
  static quint64 generation(DiscoveryManager &m) { return m.generation; }
  static int manualServices(DiscoveryManager &m) { return int(m.manual_services.size()); }
  // The IPv4 service's last list, as if it had reported it.
  static void setHostsV4(DiscoveryManager &m, const QList<DiscoveryHost> &hosts) { m.hosts_v4 = hosts; }
};

inline void QmlBackendTestAccess::report(QmlBackend &b, const QList<DiscoveryHost> &hosts) {
  b.discovery_manager.DiscoveryServiceHosts(hosts, AF_INET, DiscoveryManagerTestAccess::generation(b.discovery_manager));
}
