// Stream creation, in its first form: the connect info kept, the stream session built (its
// refusal reported), its log attached to the message handler, then started, or left waiting
// for its console to wake, or handed to the remote connection. The decoder choice, the frame
// hand-off and the quit handling join it with the stream-session work. GUI thread.
#include "exception.h"
#include "qmlbackend.h"
#include "streamsession.h"

namespace {
constexpr int kWakeStartMs = 25000;
}

void QmlBackend::createSession(const StreamSessionConnectInfo &info) {
  if (!auto_connect_mac.IsNull()) {
    auto_connect_mac = HostMAC();
    emit autoConnectChanged();
  }
  if (session) {
    qWarning("Another session is already active");
    if (product_mode) {
      setProductLaunchLoading(false);
      setProductLaunchStatusText(QString());
    }
    return;
  }
  last_connect_info = info;

  StreamSession *created = nullptr;
  try {
    created = new StreamSession(last_connect_info, this);
  } catch (const Exception &e) {
    const QString message = tr("Failed to initialize Stream Session: %1").arg(QString::fromLocal8Bit(e.what()));
    if (product_mode) {
      emit productPortalVisibilityRequested(false);
      setProductLaunchLoading(false);
      setProductLaunchStatusText(QString());
      emit sessionError(tr("Stream failed"), message);
    } else {
      emit error(tr("Stream failed"), message);
    }
    return;
  }
  session = created;
  {
    std::lock_guard<std::mutex> lock(frame_lock);
    handoff_session = created;
  }
  const QString login_pin = last_connect_info.initial_login_pin;
  connect(created, &StreamSession::LoginPINRequested, this, [this, created, login_pin](bool incorrect) {
    if (incorrect || login_pin.isEmpty())
      emit sessionPinDialogRequested();
    else
      created->SetLoginPIN(login_pin);
  });
  connect(created, &StreamSession::NicknameReceived, this, &QmlBackend::checkNickname);
  setMessageLog(created->GetVexlinLog());

  if (!last_connect_info.duid.isEmpty()) {
    discovery_manager.SetActive(false);
    emit discoveryEnabledChanged();
    emit showConsoleNetView();
    connect_state = last_connect_info.auto_regist ? ConsoleNetConnectState::RegisteringConsole
                                                  : ConsoleNetConnectState::InitiatingConnection;
    emit connectStateChanged();
    emit consoleNetConnect(created, last_connect_info.duid, last_connect_info.target > 999999);
    return;
  }
  if (!waking_console.isEmpty()) {
    wake_start_pending = true;
    wake_start_timer->start(kWakeStartMs);
    emit wakeupStartInitiated();
    updateDiscoveryHosts();
    return;
  }
  try {
    created->Start();
  } catch (const Exception &e) {
    emit error(tr("Stream failed"), tr("Failed to start Stream Session: %1").arg(QString::fromLocal8Bit(e.what())));
    dropUnannouncedSession();
    emit sessionChanged(nullptr);
    return;
  }
  emit sessionChanged(created);
}
