// The test signer of update catalogs: payloads in the compact form the verifier demands,
// signed with the build's test key (DER turned into r||s), envelopes around them, and a second
// signer through the openssl and jq programs to check the verifier against an outside
// implementation. Signing with another key (any curve) is possible for the refusal rows.
#pragma once
#include <QByteArray>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include "productupdatetrust.h"

namespace vtest {

// The key identifier of the build's trust.
inline const QString kKeyId = QStringLiteral("vantro-production-release-v1");

// Times in the catalog's text form.
QString TimeText(const QDateTime &t);

// An artifact object with every member; url built for origin from the members unless given.
QJsonObject ArtifactJson(const QString &id, const QString &version, const QByteArray &content,
                         const QString &origin = QStringLiteral(VANTRO_UPDATE_TEST_ORIGIN),
                         const QString &os = QStringLiteral("windows"), const QString &arch = QStringLiteral("x86_64"));
// Rebuilds "url" from the other members (after a test changed them).
QJsonObject WithUrl(QJsonObject artifact, const QString &origin = QStringLiteral(VANTRO_UPDATE_TEST_ORIGIN));

// A payload object valid at now: sequence, "stable", issued an hour ago, expiring in a week.
QJsonObject PayloadJson(qint64 sequence, const QJsonArray &artifacts, const QDateTime &now);
QByteArray Compact(const QJsonObject &object);

// r||s over data with the build's test key, or with the PEM private key in keyPem.
QByteArray SignRaw(const QByteArray &data, const QByteArray &keyPem = {});
// A private key on curve ("P-256", "P-384", ...) in PEM, and its public half.
QByteArray NewPrivateKeyPem(const char *curve);
QByteArray PublicPemOf(const QByteArray &privatePem);

// The envelope text for the given payload bytes and signature (both base64-encoded here).
QByteArray Envelope(const QByteArray &payload, const QByteArray &signature, const QString &keyId = kKeyId);
// Signed with the test key.
QByteArray SignedEnvelope(const QByteArray &payload);
QByteArray SignedEnvelope(const QJsonObject &payload);

// The same through the command line: jq -cSj for the compact payload, openssl dgst -sha256
// -sign for the signature and openssl asn1parse for r and s. Empty when a program failed.
QByteArray OpensslSignedEnvelope(const QJsonObject &payload, const QString &workDir, QByteArray *payloadOut = nullptr);

}  // namespace vtest
