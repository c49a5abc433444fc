// Stream creation and end: the decoder choice, the stream session's construction with one
// software retry, its wiring and start; the quit handler with its outcome for product streams;
// the stop, close, sleep and wake operations. GUI thread.
#include <QCoreApplication>
#include <QLoggingCategory>
#include <QSettings>
#include <QVariant>
#include <QWindow>

#include "streaming/clocktimer.h"
#include "streaming/controllermanager.h"
#include "streaming/exception.h"
#include "videosetup/productdecoderruntime.h"
#include "productroad.h"
#include "productsessionport.h"
#include "qmlbackend.h"
#include "settings/settings.h"
#include "settings/settingslog.h"
#include "videosetup/streamdecoderchoice.h"
#include "streamquitoutcome.h"
#include "streaming/streamsession.h"
#include "systemdinhibit.h"
#include "windowswakesleep.h"

namespace {

constexpr uint64_t kResumeAfterQuitMs = 2000;
constexpr int kWakeStartMs = 25000;

QString tr_(const char *text) { return QCoreApplication::translate("QmlBackend", text); }

const char *const kReconnecting = "Verificando estado do console, reconectando automaticamente em instantes...";

}  // namespace

bool QmlBackend::streamConnected(StreamSession *stream) const {
  return seams.stream_connected ? seams.stream_connected(stream) : stream->GetConnected();
}

void QmlBackend::createSleepWatchers() {
  if (sleep_inhibitor) sleep_inhibitor->deleteLater();
  if (wake_watcher) wake_watcher->deleteLater();
  sleep_inhibitor = new SystemdInhibit(QCoreApplication::applicationName(), tr_("Remote Stream session"),
                                       QStringLiteral("sleep"), QStringLiteral("delay"), this);
  connect(sleep_inhibitor, &SystemdInhibit::sleep, this, &QmlBackend::goToSleep);
  connect(sleep_inhibitor, &SystemdInhibit::resume, this, &QmlBackend::resumeFromSleep);
  connect(ControllerManager::GetInstance(), &ControllerManager::ControllerMoved, sleep_inhibitor,
          &SystemdInhibit::simulateUserActivity);
  wake_watcher = new WindowsWakeSleep(this);
  // Queued: the notices arrive in emission order, the echo after its suspend notice.
  connect(wake_watcher, &WindowsWakeSleep::wokeUp, this, &QmlBackend::resumeFromSleep, Qt::QueuedConnection);
  connect(wake_watcher, &WindowsWakeSleep::sleeping, this, &QmlBackend::goToSleep, Qt::QueuedConnection);
}

void QmlBackend::completeDecoderAttempt() {
  if (decoder_attempt_context.isEmpty()) return;
  ProductDecoderRuntime::completeAttempt(*settings->GetAppStore());
  decoder_attempt_context.clear();
}

void QmlBackend::leaveLaunchLoading() {
  emit productPortalVisibilityRequested(false);
  setProductLaunchLoading(false);
  setProductLaunchStatusText(QString());
}

void QmlBackend::recoverAfterFailure() {
  setProductLaunchLoading(true);
  setProductLaunchStatusText(tr_(kReconnecting));
  road->sessionPort()->recoverActiveSession();
}

void QmlBackend::createSession(const StreamSessionConnectInfo &info) {
  // 1.
  frames->clearCarriedRecovered();
  if (!auto_connect_mac.IsNull()) {
    auto_connect_mac = HostMAC();
    emit autoConnectChanged();
  }
  // 2.
  if (session) {
    qWarning("Another session is already active");
    if (product_mode) {
      setProductLaunchLoading(false);
      setProductLaunchStatusText(QString());
    }
    return;
  }
  // 3. and 4.
  last_connect_info = info;
  StreamSessionConnectInfo &ci = last_connect_info;
  frames->setZeroCopyOff(!settings->GetProfileStore()->value(QStringLiteral("settings/use_zero_copy"), true).toBool());
  frames->clearFormatLogs();

  // 5. to 8.
  StreamDecoderInputs in;
  in.configured = ci.hw_decoder;
  if (seams.available_decoders)
    in.available = seams.available_decoders();
  else if (settings_qml)
    in.available = settings_qml->availableDecoders();
  const bool has_window = static_cast<bool>(window_hooks.renderBackend);
  const int backend = has_window ? window_hooks.renderBackend() : 0;
  in.opengl = backend == 1;
  in.nvidia = window_hooks.nvidiaCard && window_hooks.nvidiaCard();
  in.product_policy = product_mode && (!has_window || backend == 0);
  if (in.product_policy) {
    decoder_attempt_context =
        ProductDecoderRuntime::attemptContext(window_hooks.gpuIdentity ? window_hooks.gpuIdentity() : QString());
    in.consume_quarantine = [this] {
      return ProductDecoderRuntime::consumeInterruptedAttempt(*settings->GetAppStore(), decoder_attempt_context);
    };
  }
  in.vulkan_device = [this]() -> AVBufferRef * {
    return window_hooks.vulkanHwDeviceCtx ? window_hooks.vulkanHwDeviceCtx() : nullptr;
  };
  const StreamDecoderChoice choice = chooseStreamDecoder(in);
  for (const QString &line : choice.info_lines) qInfo("%s", qUtf8Printable(line));
  QString hw = choice.hw;
  ci.hw_decoder = hw;
  if (hw == QLatin1String("vulkan")) ci.hw_device_ctx = choice.device;

  // 9.
  const QString attempt_decoder = hw;
  if (product_mode && !decoder_attempt_context.isEmpty())
    ProductDecoderRuntime::beginAttempt(*settings->GetAppStore(), decoder_attempt_context, attempt_decoder);

  // 10. and 11.
  auto quarantine = [&] {
    if (!product_mode || decoder_attempt_context.isEmpty()) return;
    ProductDecoderRuntime::quarantineAttempt(*settings->GetAppStore(), decoder_attempt_context, attempt_decoder);
    decoder_attempt_context.clear();
  };
  StreamSession *stream = nullptr;
  bool retried = false;
  QString failure;
  try {
    stream = new StreamSession(ci, this);
  } catch (const Exception &e) {
    failure = QString::fromUtf8(e.what());
    if (!hw.isEmpty()) {
      hw.clear();
      ci.hw_decoder.clear();
      ci.hw_device_ctx = nullptr;
      try {
        stream = new StreamSession(ci, this);
        retried = true;
        qWarning("Hardware video decoder initialization failed; using software decoder");
        quarantine();
      } catch (const Exception &e2) {
        failure = QString::fromUtf8(e2.what());
      }
    }
  }
  if (!stream) {
    quarantine();
    const QString message = tr_("Failed to initialize Stream Session: %1").arg(failure);
    if (product_mode && recovering && road->sessionPort()) {
      recoverAfterFailure();
    } else if (product_mode) {
      leaveLaunchLoading();
      emit sessionError(tr_("Stream failed"), message);
    } else {
      emit error(tr_("Stream failed"), message);
    }
    return;
  }
  session = stream;
  frames->setSession(stream);

  // 12.
  frames->connectStream(stream, product_mode && (attempt_decoder.isEmpty() || retried));

  // 13.
  connect(stream, &StreamSession::SessionQuit, this,
          [this, stream](VexlinQuitReason reason, const QString &text) { sessionQuit(stream, reason, text); });
  const QString login_pin = ci.initial_login_pin;
  connect(stream, &StreamSession::LoginPINRequested, this, [this, stream, login_pin](bool incorrect) {
    if (incorrect || login_pin.isEmpty())
      emit sessionPinDialogRequested();
    else
      stream->SetLoginPIN(login_pin);
  });
  connect(stream, &StreamSession::NicknameReceived, this, &QmlBackend::checkNickname);
  connect(stream, &StreamSession::DataHolepunchProgress, this, [this, stream](bool finished) {
    if (finished) {
      connect_state = ConsoleNetConnectState::DataConnectionFinished;
      emit connectStateChanged();
      emit sessionChanged(stream);
    } else {
      connect_state = ConsoleNetConnectState::DataConnectionStart;
      emit connectStateChanged();
    }
  });
  if (settings_qml)
    connect(stream, &StreamSession::ProductQualityChanged, settings_qml, &QmlSettings::productStreamPreferencesChanged);
  connect(stream, &StreamSession::AutoRegistSucceeded, this, &QmlBackend::finishAutoRegister);
  connect(stream, &StreamSession::ConnectedChanged, this, [this, stream] { sessionConnectedChanged(stream); });

  // 14.
  setMessageLog(stream->GetVexlinLog());

  // 15.
  if (!ci.duid.isEmpty()) {
    discovery_manager.SetActive(false);
    emit discoveryEnabledChanged();
    emit showConsoleNetView();
    connect_state = ci.auto_regist ? ConsoleNetConnectState::RegisteringConsole
                                   : ConsoleNetConnectState::InitiatingConnection;
    emit connectStateChanged();
    emit consoleNetConnect(stream, ci.duid, ci.target > 999999);
  } else if (!waking_console.isEmpty()) {
    wake_start_pending = true;
    wake_start_timer->start(kWakeStartMs);
    emit wakeupStartInitiated();
    updateDiscoveryHosts();
  } else {
    try {
      stream->Start();
    } catch (const Exception &e) {
      const QString message = tr_("Failed to start Stream Session: %1").arg(QString::fromUtf8(e.what()));
      if (product_mode && recovering && road->sessionPort()) {
        recoverAfterFailure();
      } else if (product_mode) {
        leaveLaunchLoading();
      } else {
        emit error(tr_("Stream failed"), message);
      }
      // A stream that never ran leaves no open attempt behind: the next stream would
      // otherwise quarantine a decoder that never decoded.
      completeDecoderAttempt();
      dropUnannouncedSession();
      emit sessionChanged(nullptr);
      if (product_mode && !recovering) emit sessionError(tr_("Stream failed"), message);
      return;
    }
    emit sessionChanged(stream);
    if (sleep_inhibitor) sleep_inhibitor->inhibit();
  }

  // 16.
  if (!product_mode) resizeWindowForStream();
}

void QmlBackend::resizeWindowForStream() {
  auto *w = qobject_cast<QWindow *>(window);
  if (!w || w->windowStates().testFlag(Qt::WindowFullScreen)) return;
  switch (settings->GetWindowType()) {
    case WindowType::CustomResolution: {
      const QSize size(int(settings->GetCustomResolutionWidth()), int(settings->GetCustomResolutionHeight()));
      w->resize(size);
      w->setMaximumSize(size);
      break;
    }
    case WindowType::AdjustManually: {
      if (window_hooks.normalTime) window_hooks.normalTime();
      const QRect geometry = settings->GetStreamGeometry();
      if (geometry.isValid()) w->setGeometry(geometry);
      break;
    }
    default:
      w->resize(int(last_connect_info.video_profile.width), int(last_connect_info.video_profile.height));
      break;
  }
}

void QmlBackend::sessionConnectedChanged(StreamSession *stream) {
  if (stream != session || !streamConnected(stream)) return;
  discovery_manager.SetActive(false);
  emit discoveryEnabledChanged();
  if (product_mode) {
    if (product_launch_loading) setProductLaunchStatusText(tr_("Iniciando transmissão..."));
    if (road->sessionPort()) road->sessionPort()->confirmConnected();
  }
}

void QmlBackend::sessionQuit(StreamSession *stream, int reason, const QString &reason_text) {
  if (!stream || stream != session) return;
  const char *why = vexlin_quit_reason_string(static_cast<VexlinQuitReason>(reason));
  if (reason_text.isEmpty())
    qCInfo(vantroLog, "Stream ended: %s", why);
  else
    qCInfo(vantroLog, "Stream ended: %s (%s)", why, qUtf8Printable(reason_text));
  // 1.
  completeDecoderAttempt();

  // 2.
  const bool transfer_on_entry = transfer_pending;
  StreamQuitSituation s;
  s.product_mode = product_mode;
  s.return_phase = return_phase;
  s.session_ending = product_session_ending;
  s.transfer_pending = transfer_pending;
  s.demo = demo_session;
  s.deadline_running = road->deadlineRunning();
  s.has_client = road->sessionPort() != nullptr;
  s.recovering = recovering;
  s.unplayable_stream = isUnplayableStream(reason, reason_text);
  const StreamQuitOutcome outcome = chooseStreamQuitOutcome(s, reason);
  if (product_mode && return_phase == 1) {
    return_phase = 2;
    if (demo_session && road->sessionPort()) road->sessionPort()->reportDisconnected();
  }
  const bool portal_return = outcome == StreamQuitOutcome::PortalReturn;
  const bool recover = outcome == StreamQuitOutcome::Recover;
  if (product_mode && outcome != StreamQuitOutcome::Recover && product_launch_loading) {
    leaveLaunchLoading();
  }

  // 3.
  StreamQuitMessage message;
  if (outcome == StreamQuitOutcome::Message) {
    message = streamQuitMessage(product_mode, reason, reason_text);
    if (!product_mode && message.present) emit sessionError(message.title, message.text);
  }

  // 4.
  setMessageLog(nullptr);
  frames->clearCarriedRecovered();
  frames->clearFormatLogs();
  if (portal_return) {
    emit productPortalVisibilityRequested(false);
    setProductPortalLoading();
  }
  clearGatewaySession();
  stream->deleteLater();
  session = nullptr;
  emit sessionChanged(nullptr);
  if (portal_return && transfer_on_entry && road->sessionPort()) road->sessionPort()->confirmTransferOut();
  if (portal_return) {
    emit productPortalReloadRequested();
  } else if (recover) {
    recoverAfterFailure();
    if (reason == VEXLIN_QUIT_REASON_SESSION_REQUEST_RP_IN_USE)
      setProductLaunchStatusText(tr_("Aguardando o console liberar o Remote Stream..."));
  } else if (product_mode) {
    emit productPortalRequested();
  }
  if (product_mode && message.present) emit sessionError(message.title, message.text);
  if (sleep_inhibitor) sleep_inhibitor->release();
  // A network recovery under way keeps discovery off and the stream's resume to itself; a
  // recovery this quit only asks for does not.
  if (!recovering) {
    discovery_manager.SetActive(true);
  }
  emit discoveryEnabledChanged();
  if (!recovering) {
    qInfo("Checking sleep state: ");
    if (!wake_watcher || wake_watcher->getWakeState() == WAKE_STATE_AWAKE)
      ClockSingleShot(this, kResumeAfterQuitMs, [this] { resumeFromSleep(); });
    else
      wake_watcher->setWakeState(WAKE_STATE_STREAM_ENDED_WHILE_SUSPENDING);
  }
}

void QmlBackend::stopSession(bool sleep) {
  if (!session) return;
  if (!last_connect_info.nickname.isEmpty()) consoles->addTransitioning(last_connect_info.nickname);
  if (sleep && !product_mode) session->GoToBed();
  session->Stop();
}

bool QmlBackend::closeRequested() {
  if (!session) return true;
  if (product_mode) {
    stopProductSessionAndReturnToPortal();
  } else if (streamConnected(session)) {
    switch (settings->GetDisconnectAction()) {
      case DisconnectAction::Sleep:
        session->GoToBed();
        session->Stop();
        break;
      case DisconnectAction::Ask:
        emit sessionStopDialogRequested();
        break;
      default:
        session->Stop();
        break;
    }
  } else {
    session->Stop();
  }
  return false;
}

void QmlBackend::goToSleep() {
  qInfo("About to sleep");
  if (!session) return;
  if (settings->GetSuspendAction() == SuspendAction::Sleep) session->GoToBed();
  session->Stop();
  if (!last_connect_info.duid.isEmpty()) session->CancelConsoleNetConnection(true);
  resume_pending = true;
}

void QmlBackend::resumeFromSleep() {
  // 1. The echo of a suspend notice.
  if (wake_watcher && wake_watcher->getWakeState() == WAKE_STATE_SUSPEND_ANNOUNCED) {
    wake_watcher->setWakeState(WAKE_STATE_AWAKE);
    return;
  }
  // 2. and 3.
  if (wake_watcher) wake_watcher->setWakeState(WAKE_STATE_AWAKE);
  if (!resume_pending) return;
  qInfo("Resuming session...");
  resume_pending = false;
  const StreamSessionConnectInfo &last = last_connect_info;
  // 4.
  if (!last.duid.isEmpty()) {
    emit showConsoleNetView();
    connect_state = ConsoleNetConnectState::WaitingForInternet;
    emit connectStateChanged();
    consolenet->startRetries();
    return;
  }
  // 5. A product stream resumes as itself: its product, input and gateway fields, game id and
  // quality profile stay; only the decoder choice runs again.
  if (product_mode) {
    StreamSessionConnectInfo info = last;
    info.hw_device_ctx = nullptr;
    createSession(info);
    return;
  }
  StreamSessionConnectInfo info(last.settings ? last.settings : settings, last.target, last.host, last.nickname,
                                last.regist_key, last.morning, last.initial_login_pin, last.duid, last.auto_regist,
                                last.fullscreen, last.zoom, last.stretch);
  createSession(info);
}
