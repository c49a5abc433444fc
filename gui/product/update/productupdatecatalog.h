// The signed update catalog: the accepted artifacts and catalog as plain values, and the one
// gate every catalog passes before anything in it is used. Reentrant; any thread.
#pragma once
#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QUrl>

#include "productupdatetrust.h"

struct ProductUpdateArtifact {
  QString id;  // empty: none
  QString os;
  QString arch;
  QString version;
  QString minAppVersion;
  QString format;
  QString sha256;
  QUrl url;
  qint64 size = 0;

  bool operator==(const ProductUpdateArtifact &) const = default;
};

struct ProductUpdateCatalog {
  qint64 sequence = 0;
  QByteArray digest;  // SHA-256 of the payload, 64 lower-case hexadecimal characters
  QDateTime expiresAt;
  QList<ProductUpdateArtifact> artifacts;  // payload order, only those for this installation

  bool operator==(const ProductUpdateCatalog &) const = default;
};

inline constexpr qint64 kProductUpdateEnvelopeMax = 262144;

// Checks envelope against trust, the high water (sequence, digest) and now; on success replaces
// *out and returns true. On any failure *out is untouched and *error (when given) receives the
// one message of this check. Writes no file and logs nothing.
bool VerifyProductUpdateCatalog(const QByteArray &envelope, const ProductUpdateTrust &trust,
                                qint64 highWaterSequence, const QByteArray &highWaterDigest,
                                const QDateTime &now, ProductUpdateCatalog *out, QString *error = nullptr);

// The "issuedAt" of an envelope's payload, read without the canonical-form checks (an invalid
// date-time when there is none): the instant as of which an expired catalog is checked again.
QDateTime ProductUpdateEnvelopeIssuedAt(const QByteArray &envelope);
