// The trust anchor of the self-update: signing keys, artifact origins, catalog address,
// channel and what the running program is. A plain value, built once per use from the values
// compiled into the program; any thread.
#pragma once
#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QUrl>

struct ProductUpdateTrust {
  QMap<QString, QByteArray> trustedKeys;  // "keyId" -> PEM SubjectPublicKeyInfo text
  QStringList artifactOrigins;            // scheme "://" authority, compared case-sensitively
  QString channel;
  QString os;
  QString arch;
  QString appVersion;
  QUrl catalogUrl;
  bool recoveryMode = false;  // only the recovery-baseline check's copy sets it

  bool operator==(const ProductUpdateTrust &) const = default;
};

// The key identifier under which the compiled-in key is trusted.
inline constexpr const char kProductUpdateKeyId[] = "vantro-production-release-v1";

// The trust as the program is built: ConfiguredProductUpdateTrust is defined by the trust
// library the program links (the production one, or the test one in test builds).
ProductUpdateTrust ConfiguredProductUpdateTrust();

// The steps that build a trust from a key text, an origins string (";"-separated) and a
// catalog address: a blank key gives the empty trust.
ProductUpdateTrust ProductUpdateTrustFromValues(const QByteArray &keyText, const QString &origins,
                                                const QString &catalogUrl);

// The production catalog address of this build (the service API host, the stable catalog path),
// whatever trust library the program links.
QUrl ProductUpdateProductionCatalogUrl();
