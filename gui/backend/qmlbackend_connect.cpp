// From a row of the console list to a stream: registration request, wake-up, the account
// token check, the connect info; the watch over discovery reports that starts a woken
// console's stream and performs the auto-connection; the console PIN and the login PIN.
// GUI thread.
#include <QDateTime>
#include <QLoggingCategory>
#include <QTimer>

#include "consolenettoken.h"
#include "streaming/exception.h"
#include "qmlbackend.h"
#include "settings/settings.h"
#include "streaming/streamsession.h"
#include "systemdinhibit.h"

namespace {

Q_LOGGING_CATEGORY(lcConnect, "vexlin.gui")

constexpr int kRefreshMarginSeconds = 60;

struct WindowFlags {
  bool fullscreen = false;
  bool zoom = false;
  bool stretch = false;
};

WindowFlags window_flags(WindowType type) {
  WindowFlags f;
  f.fullscreen = type == WindowType::Fullscreen;
  f.zoom = type == WindowType::Zoom;
  f.stretch = type == WindowType::Stretch;
  return f;
}

bool is_gen5_target(int target) { return target > 999999; }

QString row_address(const QmlBackend::DisplayServer &row) {
  return row.discovered ? row.discovery_host.host_addr : row.manual_host.GetHost();
}

}  // namespace

StreamSessionConnectInfo QmlBackend::connectInfo(int target, const QString &host, const QString &nickname,
                                                 const QByteArray &regist_key, const QByteArray &morning,
                                                 const QString &login_pin, const QString &duid) const {
  StreamSessionConnectInfo info;
  info.settings = settings;
  info.target = static_cast<VexlinTarget>(target);
  info.host = host;
  info.nickname = nickname;
  info.regist_key = regist_key;
  info.morning = morning;
  info.initial_login_pin = login_pin;
  info.duid = duid;
  info.auto_regist = false;
  const WindowFlags flags = window_flags(settings->GetWindowType());
  info.fullscreen = flags.fullscreen;
  info.zoom = flags.zoom;
  info.stretch = flags.stretch;
  return info;
}

void QmlBackend::connectToHost(int index, QString nickname) {
  // 1. The stream's moves and resizes must not become the window's normal geometry.
  if (window_hooks.stopSavingNormalGeometry) window_hooks.stopSavingNormalGeometry();
  const DisplayServer row = displayServerAt(index);
  if (!row.valid) return;
  if (!row.registered) {
    regist_target = row;
    emit registDialogRequested(row_address(row), row.discovered ? row.discovery_host.gen5 : true, row.duid);
    return;
  }
  if (row.discovered && row.discovery_host.state == VEXLIN_DISCOVERY_HOST_STATE_STANDBY) {
    if (!sendWakeup(row)) {
      qCWarning(lcConnect) << "Couldn't wakeup server";
      return;
    }
    if (nickname.isEmpty()) {
      qCWarning(lcConnect) << "No nickname given for registered connection, not connecting...";
      return;
    }
    consoles->addTransitioning(nickname);
    waking_console = nickname;
  }
  emit windowTypeUpdated(settings->GetWindowType());
  resume_pending = false;

  const RegisteredHost &reg = row.registered_host;
  if (!row.duid.isEmpty()) {
    const StreamSessionConnectInfo info = connectInfo(row.consolenet_host.GetTarget(), QString(), QString(),
                                                      QByteArray(), QByteArray(), reg.GetConsolePin(), row.duid);
    createSessionWithToken(info);
    return;
  }
  createSession(connectInfo(reg.GetTarget(), row_address(row), nickname, reg.GetRPRegistKey(), reg.GetRPKey(),
                            reg.GetConsolePin(), row.duid));
}

void QmlBackend::createSessionWithToken(const StreamSessionConnectInfo &info) {
  const QString expiry_text = settings->GetConsoleNetAuthTokenExpiry();
  const QString refresh_token = settings->GetConsoleNetRefreshToken();
  if (expiry_text.isEmpty() || refresh_token.isEmpty()) return;
  const QDateTime expiry = QDateTime::fromString(expiry_text, settings->GetTimeFormat());
  if (QDateTime::currentDateTime().addSecs(kRefreshMarginSeconds) < expiry) {
    createSession(info);
    return;
  }
  auto *token = new ConsoleNetToken(settings, this);
  connect(token, &ConsoleNetToken::ConsoleNetTokenError, this, [](QString error) {
    qCWarning(lcConnect).noquote() << "Could not refresh token. Automatic ConsoleNet Connection Unavailable!" << error;
  });
  connect(token, &ConsoleNetToken::UnauthorizedError, this, &QmlBackend::consoleNetCredsExpired);
  connect(token, &ConsoleNetToken::ConsoleNetTokenSuccess, this, [this, info] {
    qCWarning(lcConnect) << "ConsoleNet Remote Connection Tokens Refreshed.";
    createSession(info);
  });
  connect(token, &ConsoleNetToken::Finished, token, &QObject::deleteLater);
  token->RefreshConsoleNetToken(refresh_token);
}

void QmlBackend::updateDiscoveryHosts() {
  const QList<DiscoveryHost> hosts = discovery_manager.GetHosts();
  for (const DiscoveryHost &p : hosts) {
    if (p.host_addr != last_connect_info.host || p.gen5 != is_gen5_target(last_connect_info.target)) continue;
    const HostMAC mac = p.GetHostMAC();
    if (!settings->HasRegisteredHost(mac)) continue;
    const QByteArray key = settings->FindRegisteredHost(mac).GetRPRegistKey();
    if (key != last_connect_info.regist_key) continue;

    bool wake = false;
    if (wake_start_pending) {
      if (!session) continue;
      if (p.host_name == waking_console && p.state == VEXLIN_DISCOVERY_HOST_STATE_READY) {
        waking_console.clear();
        wake_start_pending = false;
        wake_start_timer->stop();
        try {
          session->Start();
          emit sessionChanged(session);
          if (sleep_inhibitor) sleep_inhibitor->inhibit();
        } catch (const Exception &e) {
          emit error(tr("Stream failed"), tr("Failed to start Stream Session: %1").arg(QString::fromLocal8Bit(e.what())));
          dropUnannouncedSession();
        }
        continue;
      }
      wake = p.state == VEXLIN_DISCOVERY_HOST_STATE_STANDBY;
    } else {
      wake = p.state == VEXLIN_DISCOVERY_HOST_STATE_STANDBY && session && session->GetStarted() &&
             !session->GetConnected();
    }
    if (!wake) continue;
    sendWakeup(p.host_addr, key, p.gen5);
    waking_console = p.host_name;
    consoles->addTransitioning(p.host_name);
    break;  // at most one console per report
  }

  if (!auto_connect_mac.IsNull()) {
    for (int i = 0; i < discovery_manager.GetHosts().size(); i++) {
      const DiscoveryHost p = discovery_manager.GetHosts().at(i);
      if (p.GetHostMAC() != auto_connect_mac) continue;
      auto_connect_timer->stop();
      connectToHost(i, p.host_name);
      break;
    }
  }
  emit hostsChanged();
}

void QmlBackend::wakeUpHost(int index, QString nickname) {
  const DisplayServer row = displayServerAt(index);
  if (!row.valid) return;
  if (!nickname.isEmpty()) consoles->addTransitioning(nickname);
  sendWakeup(row);
}

bool QmlBackend::sendWakeup(const DisplayServer &row) {
  if (!row.registered) return false;
  const bool gen5 = row.discovered ? row.discovery_host.gen5 : is_gen5_target(row.registered_host.GetTarget());
  return sendWakeup(row_address(row), row.registered_host.GetRPRegistKey(), gen5);
}

bool QmlBackend::sendWakeup(const QString &host, const QByteArray &regist_key, bool gen5) {
  try {
    discovery_manager.SendWakeup(host, regist_key, gen5);
    return true;
  } catch (const Exception &e) {
    emit error(tr("Wakeup failed"), tr("Failed to send Wakeup packet:\n%1").arg(QString::fromLocal8Bit(e.what())));
    return false;
  }
}

void QmlBackend::enterPin(QString pin) {
  qCInfo(lcConnect) << "Set login pin";
  if (session) session->SetLoginPIN(pin);
}

void QmlBackend::setConsolePin(int index, QString console_pin) {
  const DisplayServer row = displayServerAt(index);
  if (!row.valid) return;
  RegisteredHost host = row.registered_host;
  // A row without a registration record would store the zero MAC.
  if (host.GetServerMAC().IsNull()) {
    qCWarning(lcConnect) << "Not setting a console PIN: the console is not registered";
    return;
  }
  host.SetConsolePin(host, console_pin);
  settings->AddRegisteredHost(host);
}
