// Verification of signed update catalogs: envelope, signature, canonical payload, validity
// window, anti-rollback and artifact rules, in that order. Reentrant; any thread.
#include "productupdatecatalog.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QStringList>
#include <cmath>
#include <memory>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "productupdatefiles.h"

namespace {

// Checks a signed update catalog and reduces it to the artifacts that fit this installation. The
// verify function parses the JSON envelope, checks the signature over the decoded payload bytes
// and only then parses the payload; readArtifact applies the rules to each artifact and
// appliesHere filters those that pass. The first broken rule ends the run with false, and the
// result is filled in only after the last check, so a caller never gets half a catalog. No catalog
// state is kept between calls: the high-water sequence and digest come in from the caller.
constexpr qint64 kPayloadMax = 184320;
constexpr qint64 kSequenceMax = 9007199254740991LL;  // 2^53 - 1
constexpr qint64 kArtifactSizeMax = 17179869184LL;   // 16 GiB
constexpr qint64 kIssuedAheadSeconds = 300;
constexpr qint64 kSpanMaxSeconds = 2678400;  // 31 days
constexpr int kArtifactsMax = 32;
const char kAlgorithm[] = "ECDSA_P256_SHA256_P1363";

// Fixes only the shape, in UTC with three digits of milliseconds; impossible dates are left to
// readTime.
const QRegularExpression &timePattern() {
  static const QRegularExpression pattern(QRegularExpression::anchoredPattern(
      u"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z"));
  return pattern;
}

const QRegularExpression &sha256Pattern() {
  static const QRegularExpression pattern(QRegularExpression::anchoredPattern(u"[0-9a-f]{64}"));
  return pattern;
}

// Compares sorted lists, so a missing name and an extra one both fail, while the order does not
// matter.
bool hasExactly(const QJsonObject &object, QStringList names) {
  QStringList keys = object.keys();
  keys.sort();
  names.sort();
  return keys == names;
}

// A JSON number that is finite, integral and in [1, max].
bool readInteger(const QJsonValue &value, qint64 max, qint64 *out) {
  if (!value.isDouble()) return false;
  const double d = value.toDouble();
  // The range is tested before the cast, because converting a double outside the target's range is
  // undefined. JSON numbers arrive as doubles, which hold each integer exactly only up to 2^53,
  // hence the limit in kSequenceMax.
  if (!std::isfinite(d) || std::floor(d) != d || d < 1 || d > static_cast<double>(max)) return false;
  *out = static_cast<qint64>(d);
  return *out <= max;
}

// Decodes canonical base64: no invalid character, at least one byte, and re-encoding gives
// the text back exactly.
bool decodeCanonical(const QJsonValue &value, QByteArray *out) {
  if (!value.isString()) return false;
  const QByteArray text = value.toString().toLatin1();
  // toLatin1 replaces characters it cannot hold, so the round trip exposes them.
  if (value.toString() != QString::fromLatin1(text)) return false;
  const auto decoded = QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
  // Several texts can decode to the same bytes: QR== yields the same byte as QQ==, but encodes
  // back to QQ== and is refused.
  if (!decoded || decoded.decoded.isEmpty() || decoded.decoded.toBase64() != text) return false;
  *out = decoded.decoded;
  return true;
}

bool readTime(const QJsonValue &value, QDateTime *out) {
  if (!value.isString()) return false;
  const QString text = value.toString();
  if (!timePattern().match(text).hasMatch()) return false;
  const QDateTime parsed = QDateTime::fromString(text, Qt::ISODateWithMs);
  // Formatting back must give the same text, which refuses a value the parser accepts but
  // normalises, such as 24:00:00.000 turning into the next day's midnight.
  if (!parsed.isValid() || parsed.toUTC().toString(Qt::ISODateWithMs) != text) return false;
  *out = parsed.toUTC();
  return true;
}

struct PkeyFree {
  void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};

// Expects raw to hold 64 bytes, r in the first 32 and s in the last 32; the caller checks the
// length. OpenSSL verifies DER signatures, so the pair is rebuilt in that form first.
bool verifySignature(const QByteArray &pem, const QByteArray &payload, const QByteArray &raw) {
  BIO *bio = BIO_new_mem_buf(pem.constData(), static_cast<int>(pem.size()));
  if (!bio) return false;
  std::unique_ptr<EVP_PKEY, PkeyFree> key(PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  if (!key || !EVP_PKEY_is_a(key.get(), "EC")) return false;
  char curve[64] = {};
  size_t curveLen = 0;
  // prime256v1 is OpenSSL's name for P-256; a key on another curve is refused even if it is
  // otherwise valid.
  if (EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve, sizeof curve, &curveLen) != 1 ||
      std::string(curve, curveLen) != "prime256v1") {
    return false;
  }
  ECDSA_SIG *sig = ECDSA_SIG_new();
  BIGNUM *r = BN_bin2bn(reinterpret_cast<const unsigned char *>(raw.constData()), 32, nullptr);
  BIGNUM *s = BN_bin2bn(reinterpret_cast<const unsigned char *>(raw.constData()) + 32, 32, nullptr);
  // On success ECDSA_SIG_set0 takes ownership of r and s, so later only sig is freed. On failure
  // all three are still ours, and the free functions accept null.
  if (!sig || !r || !s || ECDSA_SIG_set0(sig, r, s) != 1) {
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(sig);
    return false;
  }
  // With a null pointer i2d_ECDSA_SIG allocates the buffer itself, which is why OPENSSL_free
  // releases it below.
  unsigned char *der = nullptr;
  const int derLen = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  if (derLen <= 0) return false;
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  // Only 1 means a match; 0 and the negative error codes both fail.
  const bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
                  EVP_DigestVerify(ctx, der, static_cast<size_t>(derLen),
                                   reinterpret_cast<const unsigned char *>(payload.constData()),
                                   static_cast<size_t>(payload.size())) == 1;
  EVP_MD_CTX_free(ctx);
  OPENSSL_free(der);
  return ok;
}

bool oneOf(const QJsonValue &value, std::initializer_list<const char *> allowed) {
  if (!value.isString()) return false;
  const QString text = value.toString();
  for (const char *a : allowed) {
    if (text == QLatin1String(a)) return true;
  }
  return false;
}

// Every rule of one artifact object; *artifact holds it on success.
bool readArtifact(const QJsonValue &value, const ProductUpdateTrust &trust, QSet<QString> *seen,
                  ProductUpdateArtifact *artifact) {
  if (!value.isObject()) return false;
  const QJsonObject o = value.toObject();
  if (!hasExactly(o, {"id", "os", "arch", "version", "minAppVersion", "format", "size", "sha256", "url"})) return false;
  if (!oneOf(o["id"], {"app", "lavapipe"}) || !oneOf(o["os"], {"windows", "linux"}) ||
      !oneOf(o["arch"], {"x86_64", "aarch64"})) {
    return false;
  }
  // toString() turns a value of another type into an empty string, so the types are checked before
  // the values are read.
  for (const char *member : {"version", "minAppVersion", "format", "sha256", "url"}) {
    if (!o[member].isString()) return false;
  }
  ProductUpdateArtifact a;
  a.id = o["id"].toString();
  a.os = o["os"].toString();
  a.arch = o["arch"].toString();
  a.version = o["version"].toString();
  a.minAppVersion = o["minAppVersion"].toString();
  a.format = o["format"].toString();
  a.sha256 = o["sha256"].toString();
  if (!IsProductVersion(a.version) || !IsProductVersion(a.minAppVersion)) return false;
  if (!sha256Pattern().match(a.sha256).hasMatch()) return false;
  if (!readInteger(o["size"], kArtifactSizeMax, &a.size)) return false;
  // This id exists for one platform and format only; the app's format follows from its system
  // instead.
  if (a.id == QLatin1String("lavapipe")) {
    if (a.os != QLatin1String("windows") || a.arch != QLatin1String("x86_64") || a.format != QLatin1String("zip")) {
      return false;
    }
  } else {
    const char *format = a.os == QLatin1String("windows") ? "exe" : "tar.gz";
    if (a.format != QLatin1String(format) || CompareProductVersions(a.minAppVersion, a.version) == 1) return false;
  }
  // The version is not part of the key, so two versions of one artifact for the same platform make
  // the catalog invalid.
  const QString key = a.id + u'/' + a.os + u'/' + a.arch;
  if (seen->contains(key)) return false;
  seen->insert(key);

  const QString text = o["url"].toString();
  const QUrl url(text, QUrl::StrictMode);
  if (!url.isValid() || url.scheme() != QLatin1String("https") || !url.userInfo().isEmpty() || url.hasQuery() ||
      url.hasFragment()) {
    return false;
  }
  // The authority includes an explicit port, so an origin with a port matches only when it is
  // listed with that port.
  if (!trust.artifactOrigins.contains(url.scheme() + QStringLiteral("://") + url.authority())) return false;
  // The path is rebuilt from the checked fields and must match exactly: for a stable Linux app it
  // is /versions/stable/app/linux/x86_64/, then the version, a slash, the hash and .tar.gz.
  const QString path = QStringLiteral("/versions/") + trust.channel + u'/' + a.id + u'/' + a.os + u'/' + a.arch + u'/' +
                       a.version + u'/' + a.sha256 + u'.' + a.format;
  // Comparing the whole text as well refuses other spellings of the same address, such as needless
  // percent escapes.
  if (url.path(QUrl::FullyEncoded) != path || url.toString(QUrl::FullyEncoded) != text) return false;
  a.url = url;
  *artifact = a;
  return true;
}

// Recovery mode skips the version rules but not the platform. Otherwise the running app must reach
// minAppVersion, and an app artifact may not be older than it; an equal version is kept.
bool appliesHere(const ProductUpdateArtifact &a, const ProductUpdateTrust &trust) {
  if (a.os != trust.os || a.arch != trust.arch) return false;
  if (trust.recoveryMode) return true;
  if (CompareProductVersions(trust.appVersion, a.minAppVersion) == -1) return false;
  return a.id != QLatin1String("app") || CompareProductVersions(a.version, trust.appVersion) != -1;
}

bool verify(const QByteArray &envelope, const ProductUpdateTrust &trust, qint64 highWaterSequence,
            const QByteArray &highWaterDigest, const QDateTime &now, ProductUpdateCatalog *out) {
  if (!out || envelope.isEmpty() || envelope.size() > kProductUpdateEnvelopeMax) return false;
  if (!IsProductVersion(trust.appVersion)) return false;

  QJsonParseError parseError;
  const QJsonDocument envelopeDoc = QJsonDocument::fromJson(envelope, &parseError);
  if (parseError.error != QJsonParseError::NoError || !envelopeDoc.isObject()) return false;
  const QJsonObject env = envelopeDoc.object();
  if (!hasExactly(env, {"schema", "keyId", "algorithm", "payload", "signature"})) return false;
  if (!env["schema"].isDouble() || env["schema"].toDouble() != 1.0) return false;
  if (!env["algorithm"].isString() || env["algorithm"].toString() != QLatin1String(kAlgorithm)) return false;
  if (!env["keyId"].isString()) return false;
  const QByteArray key = trust.trustedKeys.value(env["keyId"].toString());
  // An unknown keyId gives an empty key here and ends the check.
  if (key.isEmpty()) return false;
  QByteArray payload, signature;
  if (!decodeCanonical(env["payload"], &payload)) return false;
  // The exact length matters because verifySignature reads 64 bytes without checking.
  if (!decodeCanonical(env["signature"], &signature) || signature.size() != 64) return false;
  if (!verifySignature(key, payload, signature)) return false;

  const QJsonDocument payloadDoc = QJsonDocument::fromJson(payload, &parseError);
  if (parseError.error != QJsonParseError::NoError || !payloadDoc.isObject() || payload.size() > kPayloadMax) {
    return false;
  }
  // The payload must be byte for byte what Qt's compact writer produces, so extra spaces, another
  // key order or a repeated key are refused although the signature matches.
  if (payloadDoc.toJson(QJsonDocument::Compact) != payload) return false;
  for (char c : payload) {
    if (static_cast<unsigned char>(c) >= 128) return false;
  }
  const QJsonObject p = payloadDoc.object();
  if (!hasExactly(p, {"schema", "sequence", "channel", "issuedAt", "expiresAt", "artifacts"})) return false;
  if (!p["schema"].isDouble() || p["schema"].toDouble() != 1.0) return false;
  qint64 sequence = 0;
  if (!readInteger(p["sequence"], kSequenceMax, &sequence)) return false;
  if (!p["channel"].isString() || p["channel"].toString() != trust.channel) return false;
  if (trust.channel != QLatin1String("stable") && trust.channel != QLatin1String("beta")) return false;
  // The digest is lower-case hex, and highWaterDigest must have the same form for the comparison
  // below.
  const QByteArray digest = QCryptographicHash::hash(payload, QCryptographicHash::Sha256).toHex();

  QDateTime issuedAt, expiresAt;
  if (!readTime(p["issuedAt"], &issuedAt) || !readTime(p["expiresAt"], &expiresAt)) return false;
  // An issue time up to 300 s ahead is accepted, which allows for a slow local clock. A catalog
  // that expires exactly now has already expired, and a span of exactly 31 days still passes.
  if (!now.isValid() || issuedAt > now.addSecs(kIssuedAheadSeconds) || expiresAt <= now || expiresAt <= issuedAt ||
      issuedAt.secsTo(expiresAt) > kSpanMaxSeconds) {
    return false;
  }
  // With a high water of 7, sequence 6 is refused and 8 passes; 7 passes only with the same
  // digest, so the same catalog can be read again but not replaced under its number.
  if (sequence < highWaterSequence || (sequence == highWaterSequence && digest != highWaterDigest)) return false;

  if (!p["artifacts"].isArray()) return false;
  const QJsonArray array = p["artifacts"].toArray();
  if (array.isEmpty() || array.size() > kArtifactsMax) return false;
  QSet<QString> seen;
  QList<ProductUpdateArtifact> kept;
  for (const QJsonValue &value : array) {
    ProductUpdateArtifact artifact;
    // One bad artifact refuses the whole catalog, even if it is meant for another platform.
    if (!readArtifact(value, trust, &seen, &artifact)) return false;
    if (appliesHere(artifact, trust)) kept.append(artifact);
  }

  // The list may be empty here: a valid catalog with nothing for this platform is still a success.
  out->sequence = sequence;
  out->digest = digest;
  out->expiresAt = expiresAt;
  out->artifacts = kept;
  return true;
}

}  // namespace

bool VerifyProductUpdateCatalog(const QByteArray &envelope, const ProductUpdateTrust &trust,
                                qint64 highWaterSequence, const QByteArray &highWaterDigest,
                                const QDateTime &now, ProductUpdateCatalog *out, QString *error) {
  if (verify(envelope, trust, highWaterSequence, highWaterDigest, now, out)) return true;
  // The text is the same whichever rule failed, and a null error is allowed.
  if (error) *error = QStringLiteral("Catalogo de atualizacao invalido ou nao confiavel.");
  return false;
}

// Reads the time without checking the signature or any other rule, so the result does not show
// that the catalog is valid. Malformed input becomes an empty value at each step and ends as an
// invalid QDateTime, which the caller must test for.
QDateTime ProductUpdateEnvelopeIssuedAt(const QByteArray &envelope) {
  const QJsonObject env = QJsonDocument::fromJson(envelope).object();
  const QByteArray payload = QByteArray::fromBase64(env["payload"].toString().toLatin1());
  const QString issued = QJsonDocument::fromJson(payload).object()["issuedAt"].toString();
  return QDateTime::fromString(issued, Qt::ISODateWithMs).toUTC();
}
