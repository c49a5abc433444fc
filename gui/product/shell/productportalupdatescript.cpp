// The update badge script and the product-area rule; GUI thread.
#include "productportalupdatescript.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

namespace {

QString jsonArrayOf(const QString &text) {
  return QString::fromUtf8(QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact));
}

QUrl originOf(const QUrl &url) {
  return url.adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment);
}

}  // namespace

bool isProductPortalPath(const QUrl &url) {
  const QString path = url.path(QUrl::FullyDecoded);
  return path == QLatin1String("/vantro") || path.startsWith(QLatin1String("/vantro/"));
}

QString productPortalOrigin(const QUrl &url) { return originOf(url).toString(); }

bool IsProductUpdatePortalDocument(const QUrl &document, const QUrl &portal) {
  if (portal.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) != 0) return false;
  if (!document.userInfo().isEmpty()) return false;
  if (originOf(document) != originOf(portal)) return false;
  return isProductPortalPath(document);
}

QString ProductPortalUpdateScript(const QUrl &portal, bool updateAvailable) {
  QFile resource(QStringLiteral(":/vantro/vantro-update.js"));
  if (!resource.open(QIODevice::ReadOnly)) return {};
  const QString badge = QString::fromUtf8(resource.readAll());
  return QStringLiteral("if (location.origin === (%1)[0]) { (%2)(%3, (%4)[0]); }")
      .arg(jsonArrayOf(productPortalOrigin(portal)), badge,
           updateAvailable ? QStringLiteral("true") : QStringLiteral("false"),
           jsonArrayOf(QCoreApplication::applicationVersion()));
}
