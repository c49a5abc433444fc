// Console registration from the registration page, and the automatic registration through a
// stream session. GUI thread.
#include <QLoggingCategory>

#include <cstring>

#include "qmlbackend.h"
#include "qmlregist.h"
#include "settings/settings.h"
#include "streaming/streamsession.h"

namespace {

// A decimal PIN; 0 when the text is not a number or does not fit 32 bits.
uint32_t pin_value(const QString &text) {
  bool ok = false;
  const uint value = text.toUInt(&ok, 10);
  return ok ? value : 0;
}

void call_back(QJSValue &callback, const QString &message, bool ok, bool done) {
  if (callback.isCallable()) callback.call({QJSValue(message), QJSValue(ok), QJSValue(done)});
}

}  // namespace

bool QmlBackend::registerHost(QString host, QString consolenet_id, QString pin, QString cpin, bool broadcast,
                              int target, QJSValue callback) {
  const QByteArray host_utf8 = host.toUtf8();
  const QByteArray online_id = consolenet_id.toUtf8();
  vexlin_regist_info_t info{};
  info.target = static_cast<VexlinTarget>(target);
  info.host = host_utf8.constData();
  info.broadcast = broadcast;
  if (target == VEXLIN_TARGET_GEN4_8) {
    info.consolenet_online_id = online_id.constData();
  } else {
    const QByteArray account_id = QByteArray::fromBase64(online_id);
    if (account_id.size() != VEXLIN_CONSOLENET_ACCOUNT_ID_BYTES) {
      emit error(tr("Invalid Account-ID"),
                 tr("The ConsoleNet Account-ID must be exactly %1 bytes encoded as base64.")
                     .arg(VEXLIN_CONSOLENET_ACCOUNT_ID_BYTES));
      return false;
    }
    memcpy(info.consolenet_account_id, account_id.constData(), VEXLIN_CONSOLENET_ACCOUNT_ID_BYTES);
  }
  info.pin = pin_value(pin);
  info.console_pin = pin_value(cpin);

  VexlinErrorCode start_error = VEXLIN_ERR_SUCCESS;
  auto *regist = new QmlRegist(info, static_cast<uint32_t>(settings->GetLogLevelMask()), this, &start_error);
  info.pin = 0;
  if (start_error != VEXLIN_ERR_SUCCESS) {
    // Without a run no result would ever come and the page would wait forever.
    call_back(callback, QStringLiteral("[E] ") + QString::fromUtf8(vexlin_error_string(start_error)), false, true);
    delete regist;
    return false;
  }
  connect(regist, &QmlRegist::log, this, [callback](VexlinLogLevel level, QString msg) mutable {
    call_back(callback, QStringLiteral("[%1] %2").arg(QChar::fromLatin1(vexlin_log_level_char(level)), msg), true, false);
  });
  connect(regist, &QmlRegist::failed, this, [this, callback]() mutable {
    call_back(callback, QString(), false, true);
    regist_target = DisplayServer();
  });
  connect(regist, &QmlRegist::success, this, [this, callback, host](RegisteredHost registered) mutable {
    call_back(callback, QString(), true, true);
    settings->AddRegisteredHost(registered);
    if (regist_target.discovered) return;
    ManualHost manual = regist_target.manual_host;
    if (manual.GetHost().isEmpty()) manual.SetHost(host);
    settings->SetManualHost(ManualHost(manual.GetID(), manual.GetHost(), true, registered.GetServerMAC()));
  });
  return true;
}

void QmlBackend::autoRegister() {
  resume_pending = false;
  StreamSessionConnectInfo info = connectInfo(regist_target.discovery_host.target, QString(), QString(), QByteArray(),
                                              QByteArray(), QString(), regist_target.duid);
  info.auto_regist = true;
  info.fullscreen = info.zoom = info.stretch = false;
  createSessionWithToken(info);
}

void QmlBackend::finishAutoRegister(const vexlin_registered_host_t &record) {
  const QString nickname =
      QString::fromUtf8(record.server_nickname, static_cast<qsizetype>(strnlen(record.server_nickname, sizeof(record.server_nickname))));
  if (!regist_target.discovery_host.gen5 && nickname != regist_target.discovery_host.host_name) {
    emit error(tr("Gen4 Console Not Main"),
               tr("Can't proceed...%1 is not your main Gen4 console in ConsoleNet").arg(regist_target.discovery_host.host_name));
    return;
  }
  settings->AddRegisteredHost(RegisteredHost(record));
  connect_state = ConsoleNetConnectState::RegistrationFinished;
  emit connectStateChanged();
  consoles->updateAccountConsoles();
}

void QmlBackend::checkNickname(QString nickname) {
  if (!session) return;
  if (settings->HasRegisteredNickname(nickname)) return;
  emit error(tr("Gen4 Console Unregistered"), tr("Can't proceed...please register your Gen4 console locally"));
  session->Stop();
}
