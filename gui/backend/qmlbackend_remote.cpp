// The remote connection to an account console: the set-up's result, the stream's start after
// it, the connect state with the window's return from the stream, the cancel, and the token
// retries after a wake. GUI thread.
#include <QLoggingCategory>
#include <QPointer>
#include <QRect>
#include <QTimer>
#include <QWindow>

#include "consolenetconnectionworker.h"
#include "consolenettoken.h"
#include "exception.h"
#include "qmlbackend.h"
#include "settings.h"
#include "streamsession.h"

namespace {

Q_LOGGING_CATEGORY(lcRemote, "vexlin.gui")

constexpr int kConsoleNetRetryMaxFailures = 5;

}  // namespace

void QmlBackend::startConsoleNetWorker() {
  qRegisterMetaType<VexlinErrorCode>("VexlinErrorCode");
  auto *worker = new ConsoleNetConnectionWorker();
  worker->moveToThread(&consolenet_connection_thread);
  connect(&consolenet_connection_thread, &QThread::finished, worker, &QObject::deleteLater);
  connect(this, &QmlBackend::consoleNetConnect, worker, &ConsoleNetConnectionWorker::ConnectConsoleNetConnection,
          Qt::QueuedConnection);
  connect(worker, &ConsoleNetConnectionWorker::resultReady, this, &QmlBackend::checkConsoleNetConnection,
          Qt::QueuedConnection);
}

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
      const QRect geometry = settings->GetGeometry();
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

void QmlBackend::consoleNetRetryTick() {
  auto give_up = [this] {
    resume_pending = false;
    consolenet_retry_count = 0;
    consolenet_retry_timer->stop();
    setConnectState(ConsoleNetConnectState::ConnectFailed);
  };
  if (settings->GetConsoleNetRefreshToken().isEmpty()) {
    qCWarning(lcRemote) << "No refresh token found, can't refresh ConsoleNet token to use ConsoleNet remote connection";
    give_up();
    return;
  }
  // A refresh can outlast the next tick. Its answer counts only while the round that asked is
  // still running: once the retries gave up, succeeded or were replaced at a profile switch,
  // a late answer neither starts a second stream nor counts a failure into another round.
  auto *token = new ConsoleNetToken(settings, this);
  QPointer<QTimer> round = consolenet_retry_timer;
  auto round_running = [this, round] { return round && round == consolenet_retry_timer && round->isActive(); };
  connect(token, &ConsoleNetToken::ConsoleNetTokenError, this, [this, give_up, round_running](QString error) {
    if (!round_running()) return;
    qCWarning(lcRemote).noquote() << "Internet is currently down...waiting 5 seconds" << error;
    if (++consolenet_retry_count > kConsoleNetRetryMaxFailures) give_up();
  });
  connect(token, &ConsoleNetToken::UnauthorizedError, this, &QmlBackend::consoleNetCredsExpired);
  connect(token, &ConsoleNetToken::ConsoleNetTokenSuccess, this, [this, round_running] {
    if (!round_running()) return;
    qCWarning(lcRemote) << "ConsoleNet Remote Connection Tokens Refreshed. Internet is back up";
    resume_pending = false;
    consolenet_retry_count = 0;
    consolenet_retry_timer->stop();
    createSession(last_connect_info);
  });
  connect(token, &ConsoleNetToken::Finished, token, &QObject::deleteLater);
  token->RefreshConsoleNetToken(settings->GetConsoleNetRefreshToken());
}
