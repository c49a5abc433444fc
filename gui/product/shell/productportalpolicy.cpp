// The portal address, checkout and navigation policies; GUI thread.
#include "productportalpolicy.h"

#include "productportalconstants.h"

#include <QString>

namespace {

bool isLoopbackHost(const QUrl &url) {
  const QString host = url.host(QUrl::FullyDecoded).toLower();
  return host == QLatin1String("localhost") || host == QLatin1String("127.0.0.1") || host == QLatin1String("::1");
}

bool isProductPath(const QUrl &url) {
  const QString path = url.path(QUrl::FullyDecoded);
  return path == QLatin1String("/vantro") || path.startsWith(QLatin1String("/vantro/"));
}

bool isCheckoutHost(const QString &host) {
  for (std::string_view domain : product_portal::kCheckoutDomains) {
    const QString name = QString::fromLatin1(domain.data(), static_cast<qsizetype>(domain.size()));
    if (host == name || host.endsWith(QLatin1Char('.') + name)) return true;
  }
  return false;
}

}  // namespace

QUrl resolveProductPortalUrl(const QUrl &defaultUrl, ProductNetworkMode mode, const QByteArray &overrideValue) {
  if (mode != ProductNetworkMode::LocalGatewayLab) return defaultUrl;
  if (overrideValue.trimmed().isEmpty()) return defaultUrl;
  const QUrl url(QString::fromUtf8(overrideValue).trimmed(), QUrl::TolerantMode);
  const bool usable = url.isValid() && url.scheme().compare(QLatin1String("http"), Qt::CaseInsensitive) == 0 &&
                      isLoopbackHost(url) && url.port() >= 1 && url.userInfo().isEmpty() && !url.hasQuery() &&
                      !url.hasFragment() && isProductPath(url);
  return usable ? url : defaultUrl;
}

bool isProductPortalExternalCheckoutUrlAllowed(const QUrl &url) {
  if (!url.isValid()) return false;
  if (url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) != 0) return false;
  if (!url.userName(QUrl::FullyDecoded).isEmpty() || !url.password(QUrl::FullyDecoded).isEmpty()) return false;
  if (url.port() != -1 && url.port() != 443) return false;
  if (!isCheckoutHost(url.host(QUrl::FullyDecoded).toLower())) return false;
  return url.path(QUrl::FullyDecoded).contains(QLatin1String("/checkout/"), Qt::CaseInsensitive);
}

void ProductPortalNavigationPolicy::expectCancellation(quint64 navigationId) { expected.insert(navigationId); }

ProductPortalNavigationOutcome ProductPortalNavigationPolicy::complete(quint64 navigationId, bool succeeded,
                                                                        bool cancelled) {
  const bool announced = expected.remove(navigationId);
  if (succeeded) return ProductPortalNavigationOutcome::Succeeded;
  if (announced && cancelled) return ProductPortalNavigationOutcome::ExpectedCancellation;
  return ProductPortalNavigationOutcome::Failed;
}

void ProductPortalNavigationPolicy::clear() { expected = QSet<quint64>(); }
