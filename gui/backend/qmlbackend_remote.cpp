// The remote connection to an account console: the set-up's result, the stream's start after
// it, the connect state with the window's return from the stream, and the cancel (the set-up
// itself and the token retries after a wake are the ConsoleNet flow's). GUI thread.
#include <QRect>
#include <QWindow>

#include "streaming/exception.h"
#include "qmlbackend.h"
#include "settings/settingsprefs.h"
#include "streaming/streamsession.h"

void QmlBackend::checkConsoleNetConnection(const VexlinErrorCode &err) {
  switch (err) {
    case VEXLIN_ERR_SUCCESS:
      connect_state = ConsoleNetConnectState::LinkingConsole;
      emit connectStateChanged();
      consoleNetSessionStart();
      return;
    case VEXLIN_ERR_HOST_DOWN:
      connect_state = ConsoleNetConnectState::ConnectFailedStart;
      emit connectStateChanged();
      break;
    case VEXLIN_ERR_HOST_UNREACH:
      connect_state = ConsoleNetConnectState::ConnectFailedConsoleUnreachable;
      emit connectStateChanged();
      break;
    default:
      setConnectState(ConsoleNetConnectState::ConnectFailed);
      break;
  }
  if (session) dropUnannouncedSession();
  discovery_manager.SetActive(true);
  emit discoveryEnabledChanged();
}

void QmlBackend::consoleNetSessionStart() {
  if (!session) return;
  try {
    session->Start();
  } catch (const VexlinException &e) {
    dropUnannouncedSession();
    emit error(tr("Stream failed"), tr("Failed to start Stream Session: %1").arg(e.what()));
  }
}

void QmlBackend::setConnectState(ConsoleNetConnectState state) {
  connect_state = state;
  if (state == ConsoleNetConnectState::ConnectFailed) {
    // Back from the stream: the stored geometry in a normal window, else maximised.
    if (auto *w = qobject_cast<QWindow *>(window)) {
      const QRect geometry = prefs_->GetGeometry();
      if (geometry.isValid()) {
        w->setGeometry(geometry);
        if (window_hooks.normalTime) window_hooks.normalTime();
      } else {
        w->showMaximized();
      }
    }
  }
  // Announced every time, also without a change (the remote-connection view follows each step).
  emit connectStateChanged();
}

void QmlBackend::consoleNetCancel(bool stop_thread) {
  if (session) session->CancelConsoleNetConnection(stop_thread);
}
