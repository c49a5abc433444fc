// The product launch road: launch links checked against the portal, the launch-loading entry,
// the session client and the demo queue with their handlers, and the stream parameters of a
// ready service session. GUI thread.
#include <QCoreApplication>
#include <QRegularExpression>
#include <QUrlQuery>
#include <QWindow>

#include "productroad.h"
#include "productsessionport.h"
#include "productstreamprofile.h"
#include "qmlbackend.h"
#include "settings/settingsprefs.h"
#include "streaming/streamsession.h"

namespace {

// Takes a launch from a link or a demo call to a running stream. Both meet in startProductSession,
// which checks the token, resets the launch state and asks the session port for a session; the
// port's signals then drive the rest, with launchProductStream creating the stream. The ensure and
// connect functions wire their handlers only when the port has just been created. return_phase,
// recovering and transfer_pending are shared by these handlers and reset at each launch.
QString tr_(const char *text) { return QCoreApplication::translate("QmlBackend", text); }

const char *const kReconnecting = "Verificando estado do console, reconectando automaticamente em instantes...";

// Built once, kept for the life of the process.
const QRegularExpression &token_pattern() {
  static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9_-]{20,200}$"));
  return pattern;
}

// QUrl reports -1 when no port is written. The default is filled in so that an https address
// without a port equals the same one with 443; any other scheme counts as 80.
int effective_port(const QUrl &url) {
  if (url.port() != -1) return url.port();
  return url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 ? 443 : 80;
}

// Scheme, host and port must all agree, as for a web origin. An empty or relative initiator has no
// origin and is refused.
bool same_origin(const QUrl &initiator, const QUrl &portal) {
  if (!initiator.isValid() || initiator.isRelative()) return false;
  return initiator.scheme().compare(portal.scheme(), Qt::CaseInsensitive) == 0 &&
         initiator.host(QUrl::FullyDecoded).compare(portal.host(QUrl::FullyDecoded), Qt::CaseInsensitive) == 0 &&
         effective_port(initiator) == effective_port(portal);
}

QString query_item(const QUrl &url, const char *name) {
  return QUrlQuery(url).queryItemValue(QString::fromLatin1(name), QUrl::FullyDecoded);
}

}  // namespace

// False means the link was not accepted. True means it was taken up, even if startProductSession
// then ignores it because a launch or stream is already active.
bool QmlBackend::handleProductLaunchUrl(QUrl url, QUrl initiator_url) {
  const QUrl portal = productPortalUrl();
  if (!same_origin(initiator_url, portal)) return false;
  if (url.scheme().compare(QLatin1String("quorvel"), Qt::CaseInsensitive) != 0) return false;
  const QString host = url.host();
  if (host.compare(QLatin1String("iniciar"), Qt::CaseInsensitive) == 0) {
    // Cleared so that a later interruption of the demo queue does not stop this session.
    demo_session = false;
    ProductSessionRequest request{url, query_item(url, "token").trimmed()};
    if (!token_pattern().match(request.token).hasMatch()) return false;
    startProductSession(request);
    return true;
  }
  if (host.compare(QLatin1String("demo"), Qt::CaseInsensitive) == 0) {
    // Must come first, because it creates the demo port that the next line uses.
    connectDemoQueue();
    road->demoPort()->bind(query_item(url, "token"));
    return true;
  }
  return false;
}

void QmlBackend::connectDemoQueue() {
  bool created = false;
  ProductDemoPort *demo = road->ensureDemoPort(created);
  // Connecting again on a second demo link would run each handler twice.
  if (!created) return;
  connect(demo, &ProductDemoPort::activateRequested, this, [this] {
    auto *w = qobject_cast<QWindow *>(window);
    if (!w) return;
    // Raising alone does not restore a minimized window.
    if (w->windowStates().testFlag(Qt::WindowMinimized)) w->showNormal();
    w->raise();
    w->requestActivate();
  });
  connect(demo, &ProductDemoPort::called, this, [this](const QString &token, const QString &) {
    // A queue call never replaces a stream that is already running.
    if (session) return;
    demo_session = true;
    // The empty URL keeps startProductSession out of its demo-link branch; the token alone starts
    // the session.
    startProductSession(ProductSessionRequest{QUrl(), token});
  });
  connect(demo, &ProductDemoPort::interrupted, this, [this](const QString &message) {
    // Only a running demo stream is stopped; a regular session ignores the queue's interruption.
    if (!demo_session || !session) return;
    setProductLaunchStatusText(message);
    stopProductSessionAndReturnToPortal();
  });
  connect(demo, &ProductDemoPort::failed, this,
          [this](const QString &message) { emit sessionError(tr_("Teste gratuito"), message); });
}

void QmlBackend::startProductSession(const ProductSessionRequest &request) {
  if (request.url.scheme().compare(QLatin1String("quorvel"), Qt::CaseInsensitive) == 0 &&
      request.url.host().compare(QLatin1String("demo"), Qt::CaseInsensitive) == 0) {
    // The portal is passed as its own initiator, so the origin check succeeds. This does not loop,
    // since the demo branch binds the token and does not call back here.
    handleProductLaunchUrl(request.url, productPortalUrl());
    return;
  }
  // prepareProductSessionLaunch sets the loading flag, so a second request during a launch ends
  // here without disturbing the first.
  if (product_launch_loading || session) return;
  // Requests from the command line and from a second instance reach here without the link
  // check: the token goes to the service only in the form a portal link may carry.
  if (!token_pattern().match(request.token).hasMatch()) {
    emit sessionError(tr_("Link invalido"), tr_("O link de acesso e invalido."));
    return;
  }
  prepareProductSessionLaunch();
  emit productLaunchStarted();
  // The port and its handlers must exist before the request, or its answer would find nobody
  // listening.
  ensureSessionClient();
  road->sessionPort()->requestSession(request);
}

void QmlBackend::prepareProductSessionLaunch() {
  return_phase = 0;
  setProductSessionEnding(false);
  recovering = false;
  transfer_pending = false;
  setProductMode(true);
  setProductLaunchLoading(true);
  setProductLaunchStatusText(tr_("Validando acesso..."));
  setProductRemainingSeconds(-1);
  // Discovery is switched off for the launch, and the signal lets the interface follow.
  discovery_manager.SetActive(false);
  emit discoveryEnabledChanged();
}

void QmlBackend::ensureSessionClient() {
  bool created = false;
  ProductSessionPort *port = road->ensureSessionPort(created);
  if (!created) return;
  // The activity events carry the running stream's controllers; nothing without a stream.
  port->setControllerProvider([this]() -> QJsonObject {
    return session ? session->ControllerObservation() : QJsonObject();
  });
  connect(port, &ProductSessionPort::sessionReady, this, &QmlBackend::launchProductStream);
  connect(port, &ProductSessionPort::sessionProgress, this, &QmlBackend::setProductLaunchStatusText);
  connect(port, &ProductSessionPort::sessionDeadlineChanged, this, [this](qlonglong remaining_ms) {
    // The countdown restarts from the time the service reports, replacing the earlier deadline.
    road->deadline().startForDuration(remaining_ms);
    updateProductRemainingTime();
  });
  connect(port, &ProductSessionPort::sessionNetworkRecoveryStarted, this, [this] {
    // Set before the stream is stopped, so code that reacts to the stop can already see that a
    // recovery is under way.
    recovering = true;
    if (session) session->Stop();
    setProductLaunchLoading(true);
    setProductLaunchStatusText(tr_(kReconnecting));
  });
  connect(port, &ProductSessionPort::sessionNetworkRecovered, this, [this](const ProductSessionInfo &info) {
    if (!session) launchProductStream(info);
  });
  connect(port, &ProductSessionPort::sessionNetworkRecoveryFailed, this,
          [this](const QString &, const QString &text) {
            recovering = false;
            setProductLaunchLoading(false);
            setProductLaunchStatusText(QString());
            emit sessionError(tr_("Falha ao recuperar a conexão"), text);
            stopProductSessionAndReturnToPortal();
          });
  connect(port, &ProductSessionPort::sessionTransferOutRequested, this, &QmlBackend::transferHandOff);
  connect(port, &ProductSessionPort::sessionTransferredOut, this, [this] {
    transfer_pending = false;
    setProductLaunchLoading(false);
    setProductLaunchStatusText(QString());
    // The portal is requested here only when no stream is left and no return has begun; otherwise
    // the return in progress is not disturbed.
    if (!session && return_phase == 0) {
      setProductSessionEnding(false);
      emit productPortalRequested();
    }
  });
  connect(port, &ProductSessionPort::sessionFailed, this, [this](const QString &title, const QString &text) {
    leaveLaunchLoading();
    emit sessionError(title, text);
  });
  connect(port, &ProductSessionPort::sessionEnded, this, [this](const QString &title, const QString &text) {
    // Ticks and deadline are stopped before the remaining time becomes 0, so no late tick
    // overwrites it.
    road->stopTicks();
    road->deadline().clear();
    setProductRemainingSeconds(0);
    setProductLaunchLoading(false);
    setProductLaunchStatusText(QString());
    emit sessionError(title, text);
    stopProductSessionAndReturnToPortal();
  });
}

void QmlBackend::transferHandOff() {
  // Repeated requests are ignored until the transfer completes or a new launch clears the flag.
  if (transfer_pending) return;
  recovering = false;
  transfer_pending = true;
  road->stopTicks();
  road->deadline().clear();
  setProductRemainingSeconds(-1);
  setProductLaunchLoading(true);
  setProductLaunchStatusText(tr_("Transferindo sessão para o outro dispositivo..."));
  // The phase only moves forward: 0 becomes 1 here and 1 becomes 2 below, so a return that is
  // already further along is not set back.
  if (return_phase == 0) return_phase = 1;
  setProductSessionEnding(true);
  emit productPortalVisibilityRequested(false);
  // With a running stream this function stops it and leaves without confirming. Without one there
  // is nothing to wait for, and the transfer is confirmed at once.
  if (session) {
    stopSession(false);
    return;
  }
  if (return_phase == 1) return_phase = 2;
  setProductPortalLoading();
  road->sessionPort()->confirmTransferOut();
  emit productPortalReloadRequested();
}

void QmlBackend::launchProductStream(const ProductSessionInfo &info) {
  // 1. and 2.
  setProductLaunchStatusText(tr_("Conectando ao console..."));
  // The deadline starts before the stream is created, so the time spent connecting counts against
  // the session.
  road->deadline().startForDuration(info.remainingMilliseconds);
  updateProductRemainingTime();
  road->startTicks();
  // 3.
  if (info.controlPort != 0 || info.streamPort != 0 || info.senkushaPort != 0)
    qWarning("quorvel custom ports were returned by the API, but the current core still uses default Remote Stream "
             "ports");
  // 4. to 9.
  StreamSessionConnectInfo connect_info(settings, static_cast<VexlinTarget>(info.target), info.host,
                                        QStringLiteral("Quorvel"), info.registKey, info.morning, QString(), QString(),
                                        false, false, false, false);
  // The profile is applied to the finished connect info and must precede createSession, which
  // receives the result.
  applyProductStreamProfile(connect_info, info, demo_session, *prefs_->GetAppStore());
  // 10.
  createSession(connect_info);
}
