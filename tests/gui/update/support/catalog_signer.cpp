// The test signer of update catalogs.
#include "catalog_signer.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <memory>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace vtest {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

QByteArray readAll(const QString &path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

Pkey privateKey(const QByteArray &pem) {
  BIO *bio = BIO_new_mem_buf(pem.constData(), static_cast<int>(pem.size()));
  Pkey key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return key;
}

QByteArray rawFromDer(const unsigned char *der, long len) {
  ECDSA_SIG *sig = d2i_ECDSA_SIG(nullptr, &der, len);
  QByteArray raw(64, '\0');
  if (sig) {
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), reinterpret_cast<unsigned char *>(raw.data()), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), reinterpret_cast<unsigned char *>(raw.data()) + 32, 32);
    ECDSA_SIG_free(sig);
  }
  return raw;
}

bool run(const QString &program, const QStringList &args, QByteArray *out = nullptr) {
  QProcess p;
  p.start(program, args);
  if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) return false;
  if (out) *out = p.readAllStandardOutput();
  return true;
}

}  // namespace

QString TimeText(const QDateTime &t) { return t.toUTC().toString(Qt::ISODateWithMs); }

QJsonObject WithUrl(QJsonObject a, const QString &origin) {
  a["url"] = origin + "/versions/stable/" + a["id"].toString() + "/" + a["os"].toString() + "/" +
             a["arch"].toString() + "/" + a["version"].toString() + "/" + a["sha256"].toString() + "." +
             a["format"].toString();
  return a;
}

QJsonObject ArtifactJson(const QString &id, const QString &version, const QByteArray &content, const QString &origin,
                         const QString &os, const QString &arch) {
  QJsonObject a;
  a["id"] = id;
  a["os"] = os;
  a["arch"] = arch;
  a["version"] = version;
  a["minAppVersion"] = "0.6.0";
  a["format"] = id == "lavapipe" ? "zip" : os == "windows" ? "exe" : "tar.gz";
  a["size"] = static_cast<qint64>(content.size());
  a["sha256"] = QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex());
  return WithUrl(a, origin);
}

QJsonObject PayloadJson(qint64 sequence, const QJsonArray &artifacts, const QDateTime &now) {
  QJsonObject p;
  p["schema"] = 1;
  p["sequence"] = sequence;
  p["channel"] = "stable";
  p["issuedAt"] = TimeText(now.addSecs(-3600));
  p["expiresAt"] = TimeText(now.addDays(7));
  p["artifacts"] = artifacts;
  return p;
}

QByteArray Compact(const QJsonObject &object) { return QJsonDocument(object).toJson(QJsonDocument::Compact); }

QByteArray SignRaw(const QByteArray &data, const QByteArray &keyPem) {
  Pkey key = privateKey(keyPem.isEmpty() ? readAll(VANTRO_UPDATE_TEST_KEY_FILE) : keyPem);
  if (!key) return {};
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  size_t len = 0;
  QByteArray der;
  const auto *in = reinterpret_cast<const unsigned char *>(data.constData());
  if (EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
      EVP_DigestSign(ctx, nullptr, &len, in, data.size()) == 1) {
    der.resize(static_cast<qsizetype>(len));
    if (EVP_DigestSign(ctx, reinterpret_cast<unsigned char *>(der.data()), &len, in, data.size()) == 1) {
      der.resize(static_cast<qsizetype>(len));
    } else {
      der.clear();
    }
  }
  EVP_MD_CTX_free(ctx);
  if (der.isEmpty()) return {};
  return rawFromDer(reinterpret_cast<const unsigned char *>(der.constData()), der.size());
}

QByteArray NewPrivateKeyPem(const char *curve) {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve));
  if (!key) return {};
  BIO *bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char *data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  QByteArray pem(data, n);
  BIO_free(bio);
  return pem;
}

QByteArray PublicPemOf(const QByteArray &privatePem) {
  Pkey key = privateKey(privatePem);
  if (!key) return {};
  BIO *bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key.get());
  char *data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  QByteArray pem(data, n);
  BIO_free(bio);
  return pem;
}

QByteArray Envelope(const QByteArray &payload, const QByteArray &signature, const QString &keyId) {
  QJsonObject e;
  e["schema"] = 1;
  e["keyId"] = keyId;
  e["algorithm"] = "ECDSA_P256_SHA256_P1363";
  e["payload"] = QString::fromLatin1(payload.toBase64());
  e["signature"] = QString::fromLatin1(signature.toBase64());
  return QJsonDocument(e).toJson(QJsonDocument::Indented);
}

QByteArray SignedEnvelope(const QByteArray &payload) { return Envelope(payload, SignRaw(payload)); }

QByteArray SignedEnvelope(const QJsonObject &payload) { return SignedEnvelope(Compact(payload)); }

QByteArray OpensslSignedEnvelope(const QJsonObject &payload, const QString &workDir, QByteArray *payloadOut) {
  const QString loose = workDir + "/payload.loose.json";
  const QString sigPath = workDir + "/payload.sig.der";
  QFile f(loose);
  if (!f.open(QIODevice::WriteOnly) || f.write(QJsonDocument(payload).toJson(QJsonDocument::Indented)) < 0) return {};
  f.close();
  QByteArray compact, asn1;
  if (!run("jq", {"-cSj", ".", loose}, &compact)) return {};
  const QString compactPath = workDir + "/payload.json";
  QFile c(compactPath);
  if (!c.open(QIODevice::WriteOnly) || c.write(compact) != compact.size()) return {};
  c.close();
  if (!run("openssl", {"dgst", "-sha256", "-sign", VANTRO_UPDATE_TEST_KEY_FILE, "-out", sigPath, compactPath})) return {};
  if (!run("openssl", {"asn1parse", "-inform", "DER", "-in", sigPath}, &asn1)) return {};
  static const QRegularExpression integer(QStringLiteral("prim: INTEGER\\s*:([0-9A-F]+)"));
  QByteArray raw;
  for (auto it = integer.globalMatch(QString::fromLatin1(asn1)); it.hasNext();) {
    QByteArray hex = it.next().captured(1).toLatin1();
    if (hex.size() > 64) {  // a leading zero byte keeps the integer positive
      if (!hex.startsWith("00")) return {};
      hex = hex.mid(hex.size() - 64);
    }
    raw += QByteArray::fromHex(hex.rightJustified(64, '0'));
  }
  if (raw.size() != 64) return {};
  if (payloadOut) *payloadOut = compact;
  return Envelope(compact, raw);
}

}  // namespace vtest
