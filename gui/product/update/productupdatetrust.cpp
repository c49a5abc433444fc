// Building the update trust from the values compiled into the program; any thread.
#include "productupdatetrust.h"

#ifndef VANTRO_SERVICE_API_HOST
#error "the build sets VANTRO_SERVICE_API_HOST"
#endif

// Builds the trust value from a key text, origins and a catalog address, and separately the
// production catalog address from the build's host macro.
ProductUpdateTrust ProductUpdateTrustFromValues(const QByteArray &keyText, const QString &origins,
                                                const QString &catalogUrl) {
  ProductUpdateTrust trust;
  // Leaves before any field is set, so origins and address have no effect without a key.
  if (keyText.trimmed().isEmpty()) return trust;
  trust.trustedKeys.insert(QString::fromLatin1(kProductUpdateKeyId), keyText);
  // Empty parts are dropped: "a;;b" gives two origins. Spaces are not trimmed.
  trust.artifactOrigins = origins.split(u';', Qt::SkipEmptyParts);
  trust.catalogUrl = QUrl(catalogUrl, QUrl::TolerantMode);
  trust.channel = QStringLiteral("stable");
  trust.appVersion = QStringLiteral("0.6.17");
  trust.os = QStringLiteral("windows");
  trust.arch = QStringLiteral("x86_64");
  return trust;
}

QUrl ProductUpdateProductionCatalogUrl() {
  return QUrl(QStringLiteral("https://" VANTRO_SERVICE_API_HOST "/api/client/catalogs/stable"),
              QUrl::TolerantMode);
}
