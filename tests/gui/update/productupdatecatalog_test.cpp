// The signed catalog gate: envelopes signed in the test (and once through the openssl program)
// against the update framework's threats, the order of the checks and their edge cases.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <functional>

#include "catalog_signer.h"
#include "productupdatecatalog.h"
#include "update_env.h"

namespace {

// The gate gets the time as an argument, so the tests pass this fixed instant and do not depend on
// the day they run.
const QDateTime kNow = QDateTime::fromString("2026-12-31T12:00:00.000Z", Qt::ISODateWithMs);
const QString kOrigin = QStringLiteral(VANTRO_UPDATE_TEST_ORIGIN);

// A sentinel catalog: a refusal must leave it exactly as it was.
ProductUpdateCatalog Sentinel() {
  // Built anew with the same values on each call, so a catalog filled from one call can be
  // compared with the result of another.
  ProductUpdateCatalog c;
  c.sequence = 424242;
  c.digest = "sentinel";
  c.expiresAt = kNow.addYears(5);
  ProductUpdateArtifact a;
  a.id = "sentinel";
  c.artifacts.append(a);
  return c;
}

QJsonObject App(const QString &version = "0.6.18") { return vtest::ArtifactJson("app", version, "installer " + version.toUtf8()); }
QJsonObject Lavapipe() { return vtest::ArtifactJson("lavapipe", "1.0.0", "component archive"); }

QJsonObject Payload(qint64 sequence = 9, QJsonArray artifacts = {}) {
  // An empty list means "the usual two artifacts". A payload that really has an empty array must
  // therefore be made with With(), as CountsAndAllDropped does.
  if (artifacts.isEmpty()) artifacts = {App(), Lavapipe()};
  return vtest::PayloadJson(sequence, artifacts, kNow);
}

// Works on a copy, so the caller's object stays as it was. The url is not adapted: after changing
// a field that the url repeats, pass the result through vtest::WithUrl.
QJsonObject With(QJsonObject o, const QString &key, const QJsonValue &value) {
  o[key] = value;
  return o;
}

// The app artifact for linux (its format then "tar.gz"), url rebuilt.
QJsonObject LinuxApp(const QString &version = "0.6.18") {
  // The url comes last because it is rebuilt from the fields already changed.
  return vtest::WithUrl(With(With(App(version), "os", "linux"), "format", "tar.gz"));
}

QJsonObject Without(QJsonObject o, const QString &key) {
  o.remove(key);
  return o;
}

QByteArray Signed(const QJsonObject &payload) { return vtest::SignedEnvelope(payload); }

// A signed payload given as raw text (for forms the JSON writer never makes).
QByteArray SignedText(const QByteArray &payload) { return vtest::SignedEnvelope(payload); }

// The envelope with one member's text replaced.
QByteArray EnvelopeMember(const QByteArray &envelope, const QString &key, const QJsonValue &value) {
  // Changes only the outer object: payload and signature keep their text, so the signature still
  // matches and a refusal comes from the changed member. Writing the envelope out again may alter
  // its spacing, which is not signed.
  QJsonObject e = QJsonDocument::fromJson(envelope).object();
  // Undefined asks for removal; a JSON null would be stored as a value.
  if (value.isUndefined()) {
    e.remove(key);
  } else {
    e[key] = value;
  }
  return QJsonDocument(e).toJson(QJsonDocument::Compact);
}

QByteArray PayloadOf(const QByteArray &envelope) {
  // Gives the exact bytes that were signed, which are also the bytes the digest is taken over.
  return QByteArray::fromBase64(QJsonDocument::fromJson(envelope).object()["payload"].toString().toLatin1());
}
QByteArray SignatureOf(const QByteArray &envelope) {
  return QByteArray::fromBase64(QJsonDocument::fromJson(envelope).object()["signature"].toString().toLatin1());
}

// The defaults describe a first check: the configured trust, no sequence seen yet and the fixed
// time. A row spells out only what differs from that.
struct Row {
  const char *name;
  QByteArray envelope;
  bool accepted;
  ProductUpdateTrust trust = ConfiguredProductUpdateTrust();
  qint64 highWater = 0;
  QByteArray highWaterDigest = {};
  QDateTime now = kNow;
};

// Log capture: the gate must never write a message.
QStringList *gLog = nullptr;
// Qt takes a plain function as message handler, which cannot carry state, so the list is reached
// through gLog.
void Capture(QtMsgType, const QMessageLogContext &, const QString &text) {
  if (gLog) gLog->append(text);
}

// Runs each row against a fresh sentinel and checks the whole contract: on success a digest and no
// error text, on refusal an unchanged catalog and the one fixed message. That message is the same
// for all reasons, so a row has to be wrong in just the point it names.
void RunRows(const std::vector<Row> &rows) {
  QStringList log;
  gLog = &log;
  // The handler is in place until the end of the loop. The checks inside are EXPECT, not ASSERT,
  // because an early return would leave the handler installed and gLog pointing at a dead local.
  QtMessageHandler previous = qInstallMessageHandler(Capture);
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    ProductUpdateCatalog out = Sentinel();
    QString error;
    const bool ok = VerifyProductUpdateCatalog(row.envelope, row.trust, row.highWater, row.highWaterDigest, row.now, &out, &error);
    EXPECT_EQ(ok, row.accepted);
    if (ok) {
      // The digest covers the decoded payload, not the envelope around it.
      EXPECT_EQ(out.digest, vtest::Sha256Hex(PayloadOf(row.envelope)));
      EXPECT_TRUE(error.isEmpty());
    } else {
      EXPECT_EQ(out, Sentinel());
      EXPECT_EQ(error, "Catalogo de atualizacao invalido ou nao confiavel.");
    }
  }
  // Restored before gLog is cleared and before the log is checked, so later messages take their
  // normal way again.
  qInstallMessageHandler(previous);
  gLog = nullptr;
  EXPECT_TRUE(log.isEmpty()) << log.join('\n').toStdString();
}

ProductUpdateTrust TrustWithOrigin(const QString &origin) {
  ProductUpdateTrust t = ConfiguredProductUpdateTrust();
  // Replaces the list instead of adding to it, so the configured origin no longer counts.
  t.artifactOrigins = {origin};
  return t;
}

QJsonObject AppWithUrl(const QString &url) { return With(App(), "url", url); }

TEST(ProductUpdateCatalog, ArbitraryPackageThreats) {
  const QByteArray good = Signed(Payload());
  QByteArray flippedPayload = PayloadOf(good);
  // One bit in the payload, and below one bit in the first half of the signature; lengths and
  // encoding stay right, so only the signature check can notice.
  flippedPayload[40] = flippedPayload[40] ^ 0x01;
  QByteArray flippedSignature = SignatureOf(good);
  flippedSignature[10] = flippedSignature[10] ^ 0x20;

  // A key on secp256k1 makes genuine 64-byte signatures; only the curve rule refuses it.
  const QByteArray k1 = vtest::NewPrivateKeyPem("secp256k1");
  // The new key is stored under the usual key id, so the lookup succeeds and the check gets as far
  // as the key itself.
  ProductUpdateTrust k1Trust = ConfiguredProductUpdateTrust();
  k1Trust.trustedKeys[vtest::kKeyId] = vtest::PublicPemOf(k1);
  const QByteArray k1Payload = vtest::Compact(Payload());

  const QString host = "https://artifacts.example.test";
  // What follows the origin in the url. The next url keeps it up to the last slash and puts 64
  // times "b" as the file name, while the sha256 member keeps its value: the two must agree.
  const QString path = App()["url"].toString().mid(kOrigin.size());
  QJsonObject otherSha = App();
  otherSha["url"] = kOrigin + path.left(path.lastIndexOf('/') + 1) + QString(64, 'b') + ".exe";
  QJsonObject otherFormat = App();
  otherFormat["url"] = App()["url"].toString().replace(".exe", ".zip");

  // The host rows list their own origin, so the good spelling passes and its variants fail on
  // their difference alone. Host names ignore case, yet the capitalised one is refused: the url
  // has to be spelled as listed. A bare "?" or "#" adds nothing to the address and is refused as
  // well.
  RunRows({
      {"the signed catalog", good, true},
      {"flipped payload bit", vtest::Envelope(flippedPayload, SignatureOf(good)), false},
      {"flipped signature bit", vtest::Envelope(PayloadOf(good), flippedSignature), false},
      {"unknown keyId", vtest::Envelope(PayloadOf(good), SignatureOf(good), "vantro-other-key"), false},
      {"key on secp256k1", vtest::Envelope(k1Payload, vtest::SignRaw(k1Payload, k1)), false, k1Trust},
      {"url on another origin", Signed(Payload(9, {vtest::WithUrl(App(), "https://127.0.0.2:443")})), false},
      {"url with an unlisted port", Signed(Payload(9, {vtest::WithUrl(App(), host + ":8443")})), false, TrustWithOrigin(host)},
      {"url with the listed host", Signed(Payload(9, {vtest::WithUrl(App(), host)})), true, TrustWithOrigin(host)},
      {"capitalised host", Signed(Payload(9, {vtest::WithUrl(App(), "https://Artifacts.example.test")})), false, TrustWithOrigin(host)},
      {"bare ?", Signed(Payload(9, {AppWithUrl(App()["url"].toString() + "?")})), false},
      {"bare #", Signed(Payload(9, {AppWithUrl(App()["url"].toString() + "#")})), false},
      {"user name", Signed(Payload(9, {vtest::WithUrl(App(), "https://user@artifacts.example.test")})), false, TrustWithOrigin(host)},
      {"path with another sha256", Signed(Payload(9, {otherSha})), false},
      {"path with another format", Signed(Payload(9, {otherFormat})), false},
  });
}

TEST(ProductUpdateCatalog, RollbackAndFreeze) {
  const QByteArray seven = Signed(Payload(7));
  // Stands for the last accepted catalog, together with sequence 7. The same sequence passes again
  // only with this digest; a higher one passes with new content, and a lower one is refused
  // although it is signed and current.
  const QByteArray d = vtest::Sha256Hex(PayloadOf(seven));
  const QByteArray otherSeven = Signed(With(Payload(7), "artifacts", QJsonArray{App("0.6.19")}));
  QJsonObject ahead = Payload();
  // The issue time may lie up to 300 s ahead of the local clock, both ends included; one
  // millisecond more is refused.
  ahead["issuedAt"] = vtest::TimeText(kNow.addSecs(300));
  QJsonObject aheadMore = Payload();
  aheadMore["issuedAt"] = vtest::TimeText(kNow.addMSecs(300001));
  QJsonObject expiresNow = Payload();
  // Expiry is exclusive: a catalog that expires at this very instant is already too old.
  expiresNow["expiresAt"] = vtest::TimeText(kNow);
  QJsonObject fullSpan = Payload();
  // 2678400 s are 31 days. Issue lies 100 s in the past so that only the distance between the two
  // times is tested.
  fullSpan["issuedAt"] = vtest::TimeText(kNow.addSecs(-100));
  fullSpan["expiresAt"] = vtest::TimeText(kNow.addSecs(-100 + 2678400));
  QJsonObject longSpan = fullSpan;
  longSpan["expiresAt"] = vtest::TimeText(kNow.addSecs(-100 + 2678401));
  QJsonObject spanWithMs = fullSpan;  // milliseconds beyond the span are dropped
  // The span is 2678400.999 s and counts as 2678400, so it passes, while the full second more in
  // longSpan does not.
  spanWithMs["expiresAt"] = vtest::TimeText(kNow.addMSecs(-100000 + 2678400999LL));
  QJsonObject reversed = Payload();
  // 200 s ahead is within the tolerated 300 and the expiry is still to come, so only the order of
  // the two times is wrong.
  reversed["issuedAt"] = vtest::TimeText(kNow.addSecs(200));
  reversed["expiresAt"] = vtest::TimeText(kNow.addSecs(100));
  Row rows[] = {
      {"sequence 7 with D", seven, true, ConfiguredProductUpdateTrust(), 7, d},
      {"sequence 8", Signed(Payload(8)), true, ConfiguredProductUpdateTrust(), 7, d},
      {"sequence 7 with another digest", otherSeven, false, ConfiguredProductUpdateTrust(), 7, d},
      {"sequence 6", Signed(Payload(6)), false, ConfiguredProductUpdateTrust(), 7, d},
      {"issued 300 s ahead", Signed(ahead), true},
      {"issued 300.001 s ahead", Signed(aheadMore), false},
      {"expires now", Signed(expiresNow), false},
      {"span 2678400 s", Signed(fullSpan), true},
      {"span 2678400.999 s", Signed(spanWithMs), true},
      {"span 2678401 s", Signed(longSpan), false},
      {"expires before issued", Signed(reversed), false},
  };
  RunRows(std::vector<Row>(std::begin(rows), std::end(rows)));
}

TEST(ProductUpdateCatalog, OrderOfChecks) {
  ProductUpdateTrust badVersion = ConfiguredProductUpdateTrust();
  // The trust itself is checked too: a perfect catalog is refused when the running version cannot
  // be read as one.
  badVersion.appVersion = "0.6";
  ProductUpdateTrust alpha = ConfiguredProductUpdateTrust();
  alpha.channel = "alpha";
  ProductUpdateTrust emptyKey = ConfiguredProductUpdateTrust();
  // The key id is listed but has no key behind it, which must end in a refusal like an unknown id.
  emptyKey.trustedKeys["empty"] = QByteArray();
  const QByteArray good = Signed(Payload());
  QJsonObject alphaPayload = With(Payload(), "channel", "alpha");
  QJsonArray alphaArtifacts;
  // The channel also appears in the url path, so it is changed there as well. Trust and catalog
  // then agree in full, and the refusal shows that agreement on an unknown channel is not enough.
  for (QJsonObject a : {App(), Lavapipe()}) {
    a["url"] = a["url"].toString().replace("/stable/", "/alpha/");
    alphaArtifacts.append(a);
  }
  alphaPayload["artifacts"] = alphaArtifacts;

  // Envelope rows alter the unsigned outer members, payload rows are signed again after the
  // change, so neither fails on the signature. The sequence stops at 2^53-1 because a double, the
  // usual form of a JSON number, no longer holds each whole number above 2^53.
  Row rows[] = {
      {"trust version not a version", good, false, badVersion},
      {"trust and catalog on alpha", Signed(alphaPayload), false, alpha},
      {"algorithm in lower case", EnvelopeMember(good, "algorithm", "ecdsa_p256_sha256_p1363"), false},
      {"sixth envelope member", EnvelopeMember(good, "note", "x"), false},
      {"envelope member missing", EnvelopeMember(good, "schema", QJsonValue::Undefined), false},
      {"unknown keyId", EnvelopeMember(good, "keyId", "nobody"), false},
      {"empty-keyed keyId", EnvelopeMember(good, "keyId", "empty"), false, emptyKey},
      {"keyId not a string", EnvelopeMember(good, "keyId", 5), false},
      {"seventh payload member", Signed(With(Payload(), "note", "x")), false},
      {"payload member missing", Signed(Without(Payload(), "channel")), false},
      {"sequence 0", Signed(Payload(0)), false},
      {"sequence 2^53", Signed(With(Payload(), "sequence", 9007199254740992.0)), false},
      {"sequence 2^53-1", Signed(With(Payload(), "sequence", 9007199254740991LL)), true},
      {"channel beta for a stable trust", Signed(With(Payload(), "channel", "beta")), false},
  };
  RunRows(std::vector<Row>(std::begin(rows), std::end(rows)));
}

TEST(ProductUpdateCatalog, ArtifactRules) {
  // Rebuilds the url after the change by default; otherwise a new os or format would be refused
  // for a url that disagrees, not for the rule named. The url rows pass false to keep their own
  // spelling.
  auto one = [](QJsonObject a, bool rebuildUrl = true) { return Signed(Payload(9, {rebuildUrl ? vtest::WithUrl(a) : a})); };
  QJsonObject upperSha = App();
  upperSha["sha256"] = upperSha["sha256"].toString().toUpper();
  QJsonObject stAble = App();
  // %61 is the encoded "a", so both spellings name the same path.
  stAble["url"] = stAble["url"].toString().replace("/stable/", "/st%61ble/");
  QJsonObject http = App();
  http["url"] = http["url"].toString().replace("https://", "http://");
  // Several limits come in pairs: minAppVersion 0.6.18 for version 0.6.18 passes and 0.6.19 does
  // not; 2^34 = 17179869184 bytes pass and one more does not. Two windows apps clash even with
  // different versions, while the same id for another os is a separate artifact.
  Row rows[] = {
      {"unknown id", one(With(App(), "id", "game")), false},
      {"unknown os", one(With(App(), "os", "macos")), false},
      {"unknown arch", one(With(App(), "arch", "arm64")), false},
      {"sha256 in capitals", one(upperSha), false},
      {"lavapipe for linux", one(With(Lavapipe(), "os", "linux")), false},
      {"lavapipe for aarch64", one(With(Lavapipe(), "arch", "aarch64")), false},
      {"lavapipe as tar.gz", one(With(Lavapipe(), "format", "tar.gz")), false},
      {"windows app as zip", one(With(App(), "format", "zip")), false},
      {"linux app as exe", one(With(With(App(), "os", "linux"), "format", "exe")), false},
      {"linux app as tar.gz", one(LinuxApp()), true},
      {"app minAppVersion above version", one(With(App(), "minAppVersion", "0.6.19")), false},
      {"app minAppVersion equal to version", one(With(App(), "minAppVersion", "0.6.18")), true},
      {"version not a version", one(With(App(), "version", "0.6.18.1")), false},
      {"url with http", one(http, false), false},
      {"url with a query", one(With(App(), "url", App()["url"].toString() + "?a=1"), false), false},
      {"url spelling stable as st%61ble", one(stAble, false), false},
      {"size 16 GiB", one(With(App(), "size", 17179869184LL)), true},
      {"size 0", one(With(App(), "size", 0)), false},
      {"size 1.5", one(With(App(), "size", 1.5)), false},
      {"size 16 GiB + 1", one(With(App(), "size", 17179869185LL)), false},
      {"size as a string", one(With(App(), "size", "100")), false},
      {"tenth artifact member", one(With(App(), "note", "x")), false},
      {"two windows apps", Signed(Payload(9, {App("0.6.18"), App("0.6.19")})), false},
      {"app for windows and for linux", Signed(Payload(9, {App(), LinuxApp()})), true},
  };
  RunRows(std::vector<Row>(std::begin(rows), std::end(rows)));

  // Measured once: only the round trip of the whole text tells "st%61ble" apart.
  const QUrl url(stAble["url"].toString(), QUrl::StrictMode);
  // Parsing turns %61 back into "a", so both paths compare equal and a check on parsed parts would
  // accept the odd spelling.
  EXPECT_EQ(url.path(QUrl::FullyEncoded), QUrl(App()["url"].toString()).path(QUrl::FullyEncoded));
}

TEST(ProductUpdateCatalog, CountsAndAllDropped) {
  QJsonArray none, many33, many32;
  for (int i = 0; i < 33; ++i) many33.append(App());
  for (int i = 0; i < 32; ++i) many32.append(App());
  // Both artifacts are valid but meant for another platform than the trust describes, so the
  // filter drops them after the catalog has been accepted.
  const QJsonObject linuxOnly = Payload(12, {LinuxApp(), vtest::WithUrl(With(LinuxApp(), "arch", "aarch64"))});
  // The first row holds a single null. The array is not empty, so Payload() does not swap in its
  // default artifacts.
  RunRows({
      {"no artifacts", Signed(Payload(9, QJsonArray{QJsonValue()})), false},
      {"empty array", Signed(With(Payload(), "artifacts", none)), false},
      {"33 artifacts", Signed(With(Payload(), "artifacts", many33)), false},
      // Only five id/os/arch pairs exist, so 32 artifacts always hold a repeated pair.
      {"32 artifacts", Signed(With(Payload(), "artifacts", many32)), false},
      {"artifacts not an array", Signed(With(Payload(), "artifacts", App())), false},
  });
  ProductUpdateCatalog out;
  const QByteArray envelope = Signed(linuxOnly);
  ASSERT_TRUE(VerifyProductUpdateCatalog(envelope, ConfiguredProductUpdateTrust(), 0, {}, kNow, &out));
  // A catalog with nothing left for this machine still counts as verified: sequence, digest and
  // expiry are filled in, so the caller can record them.
  EXPECT_TRUE(out.artifacts.isEmpty());
  EXPECT_EQ(out.sequence, 12);
  EXPECT_EQ(out.digest, vtest::Sha256Hex(PayloadOf(envelope)));
  EXPECT_EQ(out.expiresAt, kNow.addDays(7));
  EXPECT_EQ(out.expiresAt.timeSpec(), Qt::UTC);
}

TEST(ProductUpdateCatalog, EnvelopeAndPayloadForms) {
  const QByteArray good = Signed(Payload());
  const QByteArray payload = PayloadOf(good);
  const QByteArray signature = SignatureOf(good);
  QByteArray exact = good;
  // JSON allows blanks at the end, so padding brings a good envelope to exactly the limit without
  // changing its meaning. One blank more is refused.
  exact.append(QByteArray(kProductUpdateEnvelopeMax - good.size(), ' '));
  QByteArray over = exact + " ";
  QByteArray envelopeSchemaString = good;
  // The envelope text has a blank after the colon and the compact payload has none, which is why
  // the patterns here and below differ.
  envelopeSchemaString.replace("\"schema\": 1", "\"schema\": \"1\"");
  QByteArray envelopeSchemaFloat = good;
  envelopeSchemaFloat.replace("\"schema\": 1", "\"schema\": 1.0");
  // This row is expected to pass, so a replacement that found nothing would go unnoticed without
  // the check. In the refused rows an unchanged text would be accepted and fail the row by itself.
  ASSERT_NE(envelopeSchemaFloat, good);
  QByteArray payloadSchemaFloat = payload;
  // 1.0 equals 1 as a number and is accepted in the envelope, but the payload must be written in
  // exactly one form, so there it is refused.
  payloadSchemaFloat.replace("\"schema\":1", "\"schema\":1.0");
  QByteArray payloadSchemaString = payload;
  payloadSchemaString.replace("\"schema\":1", "\"schema\":\"1\"");
  QByteArray spaced = payload;
  spaced.replace("\"channel\":", "\"channel\": ");
  // "artifacts" sorts first; moving "channel" in front of it breaks the name order.
  QByteArray outOfOrder = payload;
  // The first step puts "channel" in front; the second removes the old one, which it finds by its
  // leading comma. The new one follows a brace and is left alone.
  outOfOrder.replace("{\"artifacts\":", "{\"channel\":\"stable\",\"artifacts\":").replace(",\"channel\":\"stable\"", "");
  QByteArray duplicate = payload;
  // Both copies hold the same value, so the parsed object looks normal; only the text shows the
  // repetition.
  duplicate.replace("\"channel\":\"stable\"", "\"channel\":\"stable\",\"channel\":\"stable\"");
  QByteArray escapedSlash = payload;
  // JSON reads \/ and / as the same character, so here again only the written form differs.
  escapedSlash.replace("https://", "https:\\/\\/");
  QByteArray nonAscii = payload;
  nonAscii.replace("\"channel\":\"stable\"", "\"channel\":\"stable\",\"note\":\"\xc3\xa9\"");
  QByteArray escapedNonAscii = payload;
  escapedNonAscii.replace("\"channel\":\"stable\"", "\"channel\":\"stable\",\"note\":\"\\u00e9\"");
  QByteArray broken = good;
  const QByteArray b64 = payload.toBase64();
  // The text receives a JSON escape, which the parser turns into a real line break inside the
  // base64. Qt's default decoder skips such characters, so the gate has to be stricter than that.
  broken.replace(b64, b64.left(8) + "\\n" + b64.mid(8));
  ASSERT_NE(broken, good);
  QByteArray unpadded = good;
  const QByteArray sig64 = signature.toBase64();
  // 64 bytes are 21 groups of three and one left over, so their base64 always ends in two padding
  // signs. The check makes sure that the cut below removes only those.
  ASSERT_TRUE(sig64.endsWith("=="));
  unpadded.replace(sig64, sig64.left(sig64.size() - 2));
  QJsonObject feb30 = Payload();
  feb30["issuedAt"] = "2026-02-30T00:00:00.000Z";
  QJsonObject hour24 = Payload();
  // Some readers take this as midnight of December 31, twelve hours before the test's time, so the
  // range would be fine and the notation is what gets refused.
  hour24["issuedAt"] = "2026-12-30T24:00:00.000Z";
  QJsonObject shortMs = Payload();
  shortMs["issuedAt"] = "2026-12-31T11:00:00.00Z";
  QJsonObject offset = Payload();
  // Names the same instant as a "Z" would, but only the one spelling is allowed.
  offset["issuedAt"] = "2026-12-31T11:00:00.000+00:00";

  RunRows({
      {"envelope of 262144 bytes", exact, true},
      {"envelope of 262145 bytes", over, false},
      {"empty envelope", QByteArray(), false},
      {"envelope schema \"1\"", envelopeSchemaString, false},
      {"envelope schema 1.0", envelopeSchemaFloat, true},
      {"payload schema 1.0", SignedText(payloadSchemaFloat), false},
      {"payload schema \"1\"", SignedText(payloadSchemaString), false},
      {"space after a colon", SignedText(spaced), false},
      {"members out of order", SignedText(outOfOrder), false},
      {"duplicate member", SignedText(duplicate), false},
      {"escaped /", SignedText(escapedSlash), false},
      {"non-ASCII character", SignedText(nonAscii), false},
      {"escaped non-ASCII character", SignedText(escapedNonAscii), false},
      {"signature of 63 bytes", vtest::Envelope(payload, signature.left(63)), false},
      {"signature of 65 bytes", vtest::Envelope(payload, signature + '\0'), false},
      {"base64 with a line break", broken, false},
      {"base64 without padding", unpadded, false},
      {"not JSON", "{\"schema\":1", false},
      {"an array", "[1,2,3]", false},
      {"February 30", Signed(feb30), false},
      {"hour 24", Signed(hour24), false},
      {"two millisecond digits", Signed(shortMs), false},
      {"an offset instead of Z", Signed(offset), false},
  });
}

TEST(ProductUpdateCatalog, FilterForTheRunningVersion) {
  // The two flags give the expected outcome outside and in recovery mode. Recovery lifts both
  // version rules, so an older app such as 0.6.16 is kept, but another os or arch is dropped in
  // either mode.
  struct FilterRow {
    const char *name;
    QJsonObject artifact;
    bool kept;
    bool keptInRecovery;
  } rows[] = {
      {"app 0.6.16", App("0.6.16"), false, true},
      {"app 0.6.17", App("0.6.17"), true, true},
      {"app 0.7.0", App("0.7.0"), true, true},
      {"minAppVersion 0.7.0", vtest::WithUrl(With(Lavapipe(), "minAppVersion", "0.7.0")), false, true},
      {"minAppVersion 0.6.17", vtest::WithUrl(With(Lavapipe(), "minAppVersion", "0.6.17")), true, true},
      {"linux", LinuxApp(), false, false},
      {"aarch64", vtest::WithUrl(With(App(), "arch", "aarch64")), false, false},
  };
  for (const FilterRow &row : rows) {
    SCOPED_TRACE(row.name);
    const QByteArray envelope = Signed(Payload(9, {row.artifact}));
    ProductUpdateTrust trust = ConfiguredProductUpdateTrust();
    for (bool recovery : {false, true}) {
      trust.recoveryMode = recovery;
      ProductUpdateCatalog out;
      // Verification has to succeed even when the artifact is then dropped: not being offered here
      // does not make a catalog invalid.
      ASSERT_TRUE(VerifyProductUpdateCatalog(envelope, trust, 0, {}, kNow, &out));
      EXPECT_EQ(out.artifacts.size(), (recovery ? row.keptInRecovery : row.kept) ? 1 : 0) << recovery;
      if (!out.artifacts.isEmpty()) {
        const ProductUpdateArtifact &a = out.artifacts.front();
        EXPECT_EQ(a.version, row.artifact["version"].toString());
        EXPECT_EQ(a.url.toString(QUrl::FullyEncoded), row.artifact["url"].toString());
        EXPECT_EQ(a.size, row.artifact["size"].toInteger());
      }
    }
  }
}

TEST(ProductUpdateCatalog, OutsideSignerAndExactNumbers) {
  QTemporaryDir dir;
  QByteArray payload;
  // Uses the largest allowed sequence and size, where a detour through rounded or exponent
  // notation would change the digits.
  const QJsonObject p = Payload(9007199254740991LL, {With(App(), "size", 17179869184LL), Lavapipe()});
  const QByteArray envelope = vtest::OpensslSignedEnvelope(p, dir.path(), &payload);
  ASSERT_FALSE(envelope.isEmpty()) << "jq or openssl failed";
  // The outside tools and the Qt writer must agree byte for byte, since the gate accepts only one
  // form of the payload.
  EXPECT_EQ(payload, vtest::Compact(p));
  ProductUpdateCatalog out;
  ASSERT_TRUE(VerifyProductUpdateCatalog(envelope, ConfiguredProductUpdateTrust(), 0, {}, kNow, &out));
  EXPECT_EQ(out.sequence, 9007199254740991LL);
  ASSERT_EQ(out.artifacts.size(), 2);
  EXPECT_EQ(out.artifacts[0].size, 17179869184LL);
  QByteArray sum;
  // An independent digest over the file the outside signer left in the directory. The output
  // begins with 64 hex digits, followed by the file name, hence the cut below.
  ASSERT_EQ(vtest::Run("sha256sum", {dir.path() + "/payload.json"}, &sum), 0);
  EXPECT_EQ(out.digest, sum.left(64));

  QByteArray changed = payload;
  // Replaces one letter by another, so the payload keeps its length and stays readable JSON, while
  // the old signature no longer fits.
  changed[changed.indexOf("stable")] = 'S';
  const QByteArray tampered = vtest::Envelope(changed, SignatureOf(envelope));
  ProductUpdateCatalog untouched = Sentinel();
  EXPECT_FALSE(VerifyProductUpdateCatalog(tampered, ConfiguredProductUpdateTrust(), 0, {}, kNow, &untouched));
  EXPECT_EQ(untouched, Sentinel());
}

TEST(ProductUpdateCatalog, NoCatalogPointer) {
  QString error;
  // Without a place for the result the call must refuse even a valid catalog, and still explain
  // itself through the error text.
  EXPECT_FALSE(VerifyProductUpdateCatalog(Signed(Payload()), ConfiguredProductUpdateTrust(), 0, {}, kNow, nullptr, &error));
  EXPECT_FALSE(error.isEmpty());
}

// Bounded random envelopes and mutations of a valid one: no crash, no sanitizer report, and
// the catalog untouched on every refusal.
TEST(ProductUpdateCatalog, RandomAndMutatedEnvelopes) {
  // The fixed seed gives the same inputs on each run, so the index printed on a failure is enough
  // to find the case again.
  QRandomGenerator rng(20261231);
  const QByteArray good = Signed(Payload());
  const QByteArray payload = PayloadOf(good);
  const ProductUpdateTrust trust = ConfiguredProductUpdateTrust();
  int accepted = 0;
  for (int i = 0; i < 3000; ++i) {
    QByteArray input;
    // Of 3000 rounds, 750 are random bytes, 750 damage the envelope and 1500 (remainders 2 and 3)
    // damage the payload before signing.
    switch (i % 4) {
      case 0: {  // random bytes
        input.resize(rng.bounded(600));
        for (char &c : input) c = static_cast<char>(rng.bounded(256));
        break;
      }
      case 1: {  // the valid envelope with bytes changed, dropped or repeated
        input = good;
        for (int n = 1 + rng.bounded(4); n > 0; --n) {
          // bounded() needs a positive limit. Up to four removals of at most 8 bytes take 32 bytes
          // away, far less than the envelope has, so the input cannot become empty.
          const int at = rng.bounded(input.size());
          switch (rng.bounded(3)) {
            case 0: input[at] = static_cast<char>(rng.bounded(256)); break;
            case 1: input.remove(at, 1 + rng.bounded(8)); break;
            // mid() makes its copy before the insertion, so the bytes repeated are the old ones at
            // this place.
            default: input.insert(at, input.mid(at, 1 + rng.bounded(8)));
          }
        }
        break;
      }
      default: {  // a mutated payload, signed, so the checks after the signature run too
        QByteArray p = payload;
        const int at = rng.bounded(p.size());
        // The 21 characters are digits, JSON punctuation and a few others, chosen by index 0 to
        // 20, so the terminating zero is not picked. They tend to produce text that is almost
        // right.
        p[at] = "0123456789:,{}[]\"aZ.-"[rng.bounded(21)];
        input = vtest::SignedEnvelope(p);
      }
    }
    ProductUpdateCatalog out = Sentinel();
    if (VerifyProductUpdateCatalog(input, trust, 0, {}, kNow, &out)) {
      ++accepted;
    } else {
      ASSERT_EQ(out, Sentinel()) << i;
    }
  }
  // Some changes are harmless, for example a character replaced by itself or one digit of the
  // sequence by another, so zero cannot be demanded; a tenth of the rounds is the bound.
  EXPECT_LT(accepted, 300);
}

}  // namespace
