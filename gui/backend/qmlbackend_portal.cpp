// The product shell entry, the portal's load state and address, the remaining-time tick with
// its extension offer, and the return from a stream to the portal. GUI thread.
#include <QCoreApplication>
#include <QDesktopServices>
#include <QUrlQuery>

#include "productportaladdress.h"
#include "product/shell/productportalpolicy.h"
#include "productroad.h"
#include "productsessionport.h"
#include "qmlbackend.h"
#include "streaming/streamsession.h"

namespace {

QString tr_(const char *text) { return QCoreApplication::translate("QmlBackend", text); }

constexpr int kExtensionOfferFromSeconds = 121;
constexpr int kExtensionOfferToSeconds = 900;

}  // namespace

void QmlBackend::prepareProductShell() {
  return_phase = 0;
  setProductSessionEnding(false);
  transfer_pending = false;
  setProductMode(true);
  setProductLaunchLoading(false);
  setProductLaunchStatusText(QString());
  setProductRemainingSeconds(-1);
  discovery_manager.SetActive(false);
  emit discoveryEnabledChanged();
}

void QmlBackend::setProductPortalLoading() { road->storePortalState(QStringLiteral("LOADING"), QString(), QString()); }

void QmlBackend::setProductPortalReady() {
  road->storePortalState(QStringLiteral("READY"), QString(), QString());
  finishProductSessionReturn();
}

void QmlBackend::setProductPortalFailure(const QString &message, const QString &code) {
  road->storePortalState(QStringLiteral("ERROR"), message, code);
  finishProductSessionReturn();
}

void QmlBackend::finishProductSessionReturn() {
  if (return_phase != 2 || road->portalState() == QLatin1String("LOADING")) return;
  return_phase = 0;
  setProductSessionEnding(false);
  emit productPortalVisibilityRequested(true);
  emit productPortalRequested();
}

QUrl QmlBackend::productPortalUrl() const {
  const QByteArray override_value = qgetenv("VANTRO_LOCAL_PORTAL_URL");
  QUrl builtin;
  builtin.setScheme(QStringLiteral("https"));
  builtin.setHost(QString::fromLatin1(kProductPortalHost));
  builtin.setPath(QString::fromLatin1(kProductPortalPath));
  QUrl url = resolveProductPortalUrl(builtin, ProductNetworkMode::WireGuardTunnel, override_value);
  if (demo_session) {
    url.setPath(QString::fromLatin1(kProductDemoPortalPath));
    url.setQuery(QString());
  }
  return url;
}

void QmlBackend::openProductPortalExternally() {
  const QUrl url = productPortalUrl();
  if (url.isValid() && url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0)
    QDesktopServices::openUrl(url);
}

void QmlBackend::retryProductPortal() {
  if (!product_mode) return;
  setProductPortalLoading();
  emit productPortalRetryRequested();
}

void QmlBackend::setProductPortalVisible(bool visible) {
  if (product_mode) emit productPortalVisibilityRequested(visible);
}

void QmlBackend::returnToProductPortal() {
  if (product_mode) stopProductSessionAndReturnToPortal();
}

void QmlBackend::stopProductSessionAndReturnToPortal() {
  if (product_mode && road->sessionPort())
    road->sessionPort()->reportConnectionEvent(QStringLiteral("USER_DISCONNECT"), QStringLiteral("USER_DISCONNECT"));
  if (demo_session && road->sessionPort()) road->sessionPort()->reportDisconnected();
  if (return_phase != 0) return;
  road->stopTicks();
  road->deadline().clear();
  setProductRemainingSeconds(-1);
  setProductLaunchLoading(false);
  setProductLaunchStatusText(QString());
  if (session) {
    return_phase = 1;
    setProductSessionEnding(true);
    emit productPortalVisibilityRequested(false);
    stopSession(false);
  } else {
    return_phase = 0;
    setProductSessionEnding(false);
    emit productPortalRequested();
  }
}

void QmlBackend::updateProductRemainingTime() {
  if (!product_mode || !road->deadline().isValid()) {
    setProductRemainingSeconds(-1);
    return;
  }
  const int s = road->deadline().remainingSeconds();
  setProductRemainingSeconds(s);
  if (s >= kExtensionOfferFromSeconds && s <= kExtensionOfferToSeconds && !demo_session && !product_launch_loading &&
      session && streamConnected(session) && road->sessionPort()) {
    const QString id = road->sessionPort()->activeSessionId();
    if (road->offerExtensionOnce(id)) {
      QUrl url = productPortalUrl();
      url.setPath(QString::fromLatin1(kProductExtensionPath));
      QUrlQuery query;
      query.addQueryItem(QStringLiteral("session"), id);
      url.setQuery(query);
      emit productSessionPortalRequested(url);
    }
  }
  if (road->deadline().hasExpired()) {
    road->stopTicks();
    emit sessionError(tr_("Tempo esgotado"), tr_("Sua sessao terminou."));
    stopProductSessionAndReturnToPortal();
  }
}
