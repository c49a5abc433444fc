/*
 * Feeds session records as JSON bytes to `parseSessionInfo` and checks the resulting record or the
 * error text. Most cases start from one valid fixture, change it through a small mutation,
 * serialise it and parse the bytes again, so each row differs from a good record just where its
 * name says. Separate tests pin down the integer and date helpers that work on a JSON object
 * directly. The last test throws damaged and random bodies at the parser with a fixed seed.
 */
#include "productsessioninfo.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>

#include <functional>

#include "productsession_internal.h"

using namespace product_session;

namespace {

const QString kNoAuth = kRecordNoAuthorization;
const QString kKeyText = kRecordBadRegistKey;
const QString kMorningText = kRecordBadMorning;
const QString kDeadlineText = kRecordNoDeadline;
// Sixteen bytes, the one length that the rows below accept for this field; 15 and 17 are refused.
const QByteArray kMorning = QByteArray("0123456789abcdef");

// A block that passes verification for a Gen5 target. Rows take a copy and spoil one member, which
// is enough to make the whole block count as unverified.
QJsonObject gen5Capabilities() {
  return {{"version", 1},   {"consoleClass", "Gen5"}, {"maxHeight", 1080},
          {"maxFps", 60},   {"verifiedAt", "2026-04-30T10:00:00.000Z"},
          {"codecs", QJsonArray{"hevc", "h264"}}};
}

// The baseline that parses without error. Its server time and expiry lie one hour apart, one
// written with milliseconds and one without, so both forms get parsed. There is no `inputPolicy`
// and no `sessionMode` here, which lets the tests see the defaults.
QJsonObject validSession() {
  return {{"sessionId", "6F1C2B9E-3A4D-4E5F-8A7B-1C2D3E4F5A6B"},
          {"host", "10.20.0.2"},
          {"controlPort", 9295},
          {"streamPort", 9296},
          {"senkushaPort", 9297},
          {"target", "gen5"},
          {"gameId", 77},
          {"visualState", QJsonObject{{"generation", 4}, {"phase", "RESUMING"}}},
          {"registKey", "0a1b2c3d4e5f6071"},
          {"morning", QString::fromLatin1(kMorning.toBase64())},
          {"serverTime", "2026-05-01T12:00:00.000Z"},
          {"expiresAt", "2026-05-01T13:00:00Z"},
          {"streamCapabilities", gen5Capabilities()},
          {"tunnelAuthorization", QJsonObject{{"payload", "cGF5bG9hZA"}, {"signature", "c2ln"}}},
          {"networkRevision", "rev-3"}};
}

struct Parsed {
  bool ok;
  QString error;
  ProductSessionInfo info;
};

// Each call parses into a new record, so nothing carries over from one row to the next. When `ok`
// is false the tests look at `error` and leave `info` alone.
Parsed parse(const QByteArray &body) {
  Parsed out;
  out.ok = parseSessionInfo(body, &out.info, &out.error);
  return out;
}

// Goes through real bytes, so object-based tests use the same entry point as those with malformed
// text.
Parsed parse(const QJsonObject &object) { return parse(QJsonDocument(object).toJson(QJsonDocument::Compact)); }

QDateTime utc(int h, int m = 0) { return QDateTime(QDate(2026, 5, 1), QTime(h, m), Qt::UTC); }

TEST(SessionRecord, ValidFixture) {
  const Parsed p = parse(validSession());
  ASSERT_TRUE(p.ok) << p.error.toStdString();
  const ProductSessionInfo &i = p.info;
  EXPECT_EQ(i.sessionId, "6F1C2B9E-3A4D-4E5F-8A7B-1C2D3E4F5A6B");
  EXPECT_EQ(i.host, "10.20.0.2");
  EXPECT_EQ(i.controlPort, 9295);
  EXPECT_EQ(i.streamPort, 9296);
  EXPECT_EQ(i.senkushaPort, 9297);
  EXPECT_EQ(i.target, kProductTargetGen5);
  EXPECT_EQ(i.gameId, 77);
  EXPECT_EQ(i.generation, 4);
  EXPECT_TRUE(i.resuming);
  EXPECT_FALSE(i.demo);
  // The fixture has no `inputPolicy`; 2 is the default for a session that is not a demo.
  EXPECT_EQ(i.inputPolicy, 2);
  // The registration key stays as its 16 text characters and is not decoded from hex, whereas
  // `morning` is decoded from base64.
  EXPECT_EQ(i.registKey, QByteArray("0a1b2c3d4e5f6071"));
  EXPECT_EQ(i.morning, kMorning);
  EXPECT_EQ(i.serverTime, utc(12));
  EXPECT_EQ(i.expiresAt, utc(13));
  // Comparing two QDateTime values compares instants, so a local time for the same moment would
  // pass the checks above. The time spec therefore needs its own check.
  EXPECT_EQ(i.serverTime.timeSpec(), Qt::UTC);
  EXPECT_EQ(i.tunnelAuthorizationPayload, "cGF5bG9hZA");
  EXPECT_EQ(i.tunnelAuthorizationSignature, "c2ln");
  EXPECT_EQ(i.networkRevision, "rev-3");
  // The class name becomes a number: "Gen5" gives 2, "Gen4_PRO" gives 1 in a row below, and an
  // unverified block gives -1.
  EXPECT_EQ(i.streamCapabilities.consoleClass, 2);
  EXPECT_EQ(i.streamCapabilities.maxHeight, 1080);
  EXPECT_EQ(i.streamCapabilities.maxFps, 60);
  EXPECT_EQ(i.streamCapabilities.verifiedAt, "2026-04-30T10:00:00.000Z");
  EXPECT_TRUE(QMetaType::fromType<ProductSessionInfo>().isValid());
}

using Mutation = std::function<void(QJsonObject &)>;

// Builds a mutation that stores a value under a key, or removes the key when the value is
// undefined. The lambda copies the pointer and not the characters, so the key must outlive the
// mutation; the string literals used here do.
Mutation set(const char *key, const QJsonValue &value) {
  return [=](QJsonObject &o) {
    if (value.isUndefined())
      o.remove(key);
    else
      o.insert(key, value);
  };
}

// Runs `a` and then `b` on the same object, so `b` sees what `a` changed and wins if both touch
// one key. Nest it for three changes, as the row without a server time does.
Mutation both(Mutation a, Mutation b) {
  return [=](QJsonObject &o) {
    a(o);
    b(o);
  };
}

// Every edge case of the record, one row each: a mutation of the valid fixture, the outcome,
// and what must hold of the record when it parses.
TEST(SessionRecord, Mutations) {
  // Passed to `set`, this removes the member, which is a different case from a present but blank
  // or null value.
  const QJsonValue kGone = QJsonValue::Undefined;
  // For text fields, a missing or blank value sends the search on to the next accepted name: a
  // blank `registKey` falls through to `rp_regist_key`, and a blank `host` to `public_ip`. A row
  // that expects success may leave `check` empty, and then just the outcome is tested.
  const struct Row {
    const char *what;
    // Receives a new copy of the fixture. The wrapper rows assign a new object built from `o`
    // itself; the right side is complete before the assignment, so the old record ends up nested
    // inside. An empty `data` object does not hide a record under `session`, and a wrapper name
    // holding an array or a string leaves the outer object as the record.
    Mutation mutate;
    // Compared in full with the parser's text. With several faults at once the first one decides:
    // without host and key, the host text is reported.
    QString error;  // empty: parses
    // For the ports, a number ends the search even if it is unusable: 9295.5 gives 0 although
    // `port` holds 9295. Text that is no number lets the search go on, so "abc" yields the 9300
    // from `port`. Out-of-range values such as 70000 become 0 without failing the record.
    std::function<void(const ProductSessionInfo &)> check;
  } rows[] = {
      {"wrapped in data", [](QJsonObject &o) { o = {{"data", o}}; }, {}, {}},
      {"wrapped in session before data", [](QJsonObject &o) { o = {{"data", QJsonObject{}}, {"session", o}}; }, {}, {}},
      {"wrapped in result", [](QJsonObject &o) { o = {{"result", o}}; }, {}, {}},
      {"wrapper holds an array", [](QJsonObject &o) { o.insert("data", QJsonArray{1}); }, {}, {}},
      {"wrapper holds a string", [](QJsonObject &o) { o.insert("session", "x"); }, {}, {}},
      {"target GEN4", set("target", "GEN4"), {},
       [](const ProductSessionInfo &i) {
         // Case is ignored when the target is matched. Gen4 is preferred when both names occur in
         // the text, and Gen5 is the result when neither does or the member is missing.
         EXPECT_EQ(i.target, kProductTargetGen4);
         EXPECT_EQ(i.streamCapabilities.consoleClass, -1);  // Gen5 capabilities for a Gen4: unverified
       }},
      {"target Gen4 and gen5", set("target", "Gen4 and gen5"), {},
       [](const ProductSessionInfo &i) { EXPECT_EQ(i.target, kProductTargetGen4); }},
      {"target gen5 in console", both(set("target", kGone), set("console", "GEN5 pro")), {},
       [](const ProductSessionInfo &i) { EXPECT_EQ(i.target, kProductTargetGen5); }},
      {"no target", set("target", kGone), {}, [](const ProductSessionInfo &i) { EXPECT_EQ(i.target, kProductTargetGen5); }},
      {"target neither", set("target", "other"), {},
       [](const ProductSessionInfo &i) { EXPECT_EQ(i.target, kProductTargetGen5); }},
      {"controlPort 0", set("controlPort", 0), {}, [](const ProductSessionInfo &i) { EXPECT_EQ(i.controlPort, 0); }},
      {"controlPort 70000", set("controlPort", 70000), {},
       [](const ProductSessionInfo &i) { EXPECT_EQ(i.controlPort, 0); }},
      {"controlPort text", set("controlPort", " 9295 "), {},
       [](const ProductSessionInfo &i) { EXPECT_EQ(i.controlPort, 9295); }},
      {"controlPort fraction ends the search", both(set("controlPort", 9295.5), set("port", 9295)), {},
       [](const ProductSessionInfo &i) { EXPECT_EQ(i.controlPort, 0); }},
      {"controlPort garbage text goes on", both(set("controlPort", "abc"), set("port", 9300)), {},
       [](const ProductSessionInfo &i) { EXPECT_EQ(i.controlPort, 9300); }},
      {"controlPort beyond 32 bits", both(set("controlPort", 4294967296.0), set("port", 9300)), {},
       [](const ProductSessionInfo &i) { EXPECT_EQ(i.controlPort, 0); }},
      {"registKey of 8", set("registKey", "abcdefgh"), {},
       [](const ProductSessionInfo &i) { EXPECT_EQ(i.registKey, QByteArray("abcdefgh") + QByteArray(8, '\0')); }},
      {"registKey of 17", set("registKey", "abcdefghijklmnopq"), kKeyText, {}},
      {"registKey missing", set("registKey", kGone), kKeyText, {}},
      {"registKey blank, next name", both(set("registKey", "  "), set("rp_regist_key", "k")), {},
       [](const ProductSessionInfo &i) { EXPECT_EQ(i.registKey.left(1), QByteArray("k")); }},
      {"morning of 15", set("morning", QString::fromLatin1(QByteArray(15, 'm').toBase64())), kMorningText, {}},
      {"morning of 16 in rpKey", both(set("morning", kGone), set("rpKey", QString::fromLatin1(kMorning.toBase64()))),
       {}, [](const ProductSessionInfo &i) { EXPECT_EQ(i.morning, kMorning); }},
      {"morning of 17", set("morning", QString::fromLatin1(QByteArray(17, 'm').toBase64())), kMorningText, {}},
      {"morning with stray characters", set("morning", "MDEy*MzQ1\n" + QString::fromLatin1(kMorning.toBase64()).mid(8)),
       {}, [](const ProductSessionInfo &i) { EXPECT_EQ(i.morning, kMorning); }},
      {"session id no uuid", set("sessionId", "session-1"), kNoAuth, {}},
      {"session id null uuid", set("sessionId", "00000000-0000-0000-0000-000000000000"), kNoAuth, {}},
      {"session id braces in session_id", both(set("sessionId", kGone),
                                               set("session_id", "{6f1c2b9e-3a4d-4e5f-8a7b-1c2d3e4f5a6b}")),
       {}, {}},
      {"signature missing", set("tunnelAuthorization", QJsonObject{{"payload", "p"}}), kNoAuth, {}},
      {"host missing", set("host", kGone), QString(kRecordNoHost), {}},
      {"host in public_ip", both(set("host", " "), set("public_ip", "203.0.113.9")), {},
       [](const ProductSessionInfo &i) { EXPECT_EQ(i.host, "203.0.113.9"); }},
      {"absolute wins over relative", set("expiresIn", 60), {},
       [](const ProductSessionInfo &i) { EXPECT_EQ(i.expiresAt, utc(13)); }},
      {"expiresIn with server time", both(set("expiresAt", kGone), set("expiresIn", 3600)), {},
       [](const ProductSessionInfo &i) { EXPECT_EQ(i.expiresAt, utc(13)); }},
      {"expiresIn without server time",
       both(both(set("expiresAt", kGone), set("expiresIn", 3600)), set("serverTime", kGone)), kDeadlineText, {}},
      {"expiresIn 0", both(set("expiresAt", kGone), set("expiresIn", 0)), kDeadlineText, {}},
      {"server time unparsable", set("serverTime", "yesterday"), kDeadlineText, {}},
      {"inputPolicy absent", set("inputPolicy", kGone), {},
       [](const ProductSessionInfo &i) { EXPECT_EQ(i.inputPolicy, 2); }},
      {"inputPolicy absent for a demo", set("sessionMode", "DEMO"), {},
       [](const ProductSessionInfo &i) {
         // The mode is matched with its case: "DEMO" makes a demo, while "demo" in a later row
         // does not.
         EXPECT_TRUE(i.demo);
         // A demo gets policy 1 whether the member is absent or 0. Outside a demo an explicit 3 is
         // kept as given.
         EXPECT_EQ(i.inputPolicy, 1);
       }},
      {"inputPolicy 0 for a demo", both(set("sessionMode", "DEMO"), set("inputPolicy", 0)), {},
       [](const ProductSessionInfo &i) { EXPECT_EQ(i.inputPolicy, 1); }},
      {"sessionMode demo in lower case", set("sessionMode", "demo"), {},
       [](const ProductSessionInfo &i) { EXPECT_FALSE(i.demo); }},
      {"inputPolicy 3", set("inputPolicy", 3), {}, [](const ProductSessionInfo &i) { EXPECT_EQ(i.inputPolicy, 3); }},
      {"generation fraction", set("visualState", QJsonObject{{"generation", 1.5}, {"phase", "resuming"}}), {},
       [](const ProductSessionInfo &i) {
         // 1.5 is not an integer, so the generation falls back to 0 instead of being cut to 1.
         EXPECT_EQ(i.generation, 0);
         // The phase is compared with its case: the fixture's "RESUMING" counts and "resuming"
         // does not.
         EXPECT_FALSE(i.resuming);
       }},
      {"visualState missing", set("visualState", kGone), {},
       [](const ProductSessionInfo &i) { EXPECT_EQ(i.generation, 0); }},
      {"gameId text", set("gameId", "77"), {}, [](const ProductSessionInfo &i) { EXPECT_EQ(i.gameId, 0); }},
      {"capabilities only h264",
       set("streamCapabilities", [] { auto c = gen5Capabilities(); c["codecs"] = QJsonArray{"h264"}; return c; }()), {},
       [](const ProductSessionInfo &i) { EXPECT_EQ(i.streamCapabilities.consoleClass, -1); }},
      {"capabilities version 2",
       set("streamCapabilities", [] { auto c = gen5Capabilities(); c["version"] = 2; return c; }()), {},
       [](const ProductSessionInfo &i) {
         // An unknown version discards the whole block. Height and rate fall back to 720 and 30
         // although the block says 1080 and 60, so no part of an unverified block leaks into the
         // record.
         EXPECT_EQ(i.streamCapabilities.consoleClass, -1);
         EXPECT_EQ(i.streamCapabilities.maxHeight, 720);
         EXPECT_EQ(i.streamCapabilities.maxFps, 30);
         EXPECT_TRUE(i.streamCapabilities.verifiedAt.isEmpty());
       }},
      {"capabilities maxFps missing",
       set("streamCapabilities", [] { auto c = gen5Capabilities(); c.remove("maxFps"); return c; }()), {},
       [](const ProductSessionInfo &i) { EXPECT_EQ(i.streamCapabilities.consoleClass, -1); }},
      {"capabilities codec case",
       set("streamCapabilities", [] { auto c = gen5Capabilities(); c["codecs"] = QJsonArray{"H264", "hevc"}; return c; }()),
       {}, [](const ProductSessionInfo &i) { EXPECT_EQ(i.streamCapabilities.consoleClass, -1); }},
      {"Gen4 pro capabilities for a Gen4",
       both(set("target", "gen4"), set("streamCapabilities", QJsonObject{{"version", 1},
                                                                          {"consoleClass", "Gen4_PRO"},
                                                                          {"maxHeight", 1080},
                                                                          {"maxFps", 60},
                                                                          {"verifiedAt", "2026-04-30T10:00:00Z"},
                                                                          {"codecs", QJsonArray{"h264"}}})),
       {}, [](const ProductSessionInfo &i) { EXPECT_EQ(i.streamCapabilities.consoleClass, 1); }},
      {"first failing text only", both(set("host", kGone), set("registKey", kGone)), QString(kRecordNoHost), {}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    // Built anew for each row because the mutation changes it in place.
    QJsonObject object = validSession();
    row.mutate(object);
    const Parsed p = parse(object);
    // Success must also leave the error text empty, which the comparison on the next line covers
    // for passing rows.
    EXPECT_EQ(p.ok, row.error.isEmpty());
    EXPECT_EQ(p.error, row.error);
    // Calling an empty std::function throws, so rows without a check must be skipped here.
    if (p.ok && row.check)
      row.check(p.info);
  }
}

TEST(SessionRecord, BodiesThatAreNotObjects) {
  // The array, the string and null are well-formed JSON, but none of them is an object, so they
  // end in the same text as garbage, truncated input and an empty body.
  for (const QByteArray &body : {QByteArray(), QByteArray("not json"), QByteArray("[1,2]"), QByteArray("\"s\""),
                                QByteArray("{\"sessionId\":"), QByteArray("null")}) {
    SCOPED_TRACE(body.toStdString());
    const Parsed p = parse(body);
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.error, QString(kRecordNotJson));
  }
}

TEST(SessionRecord, FirstIntRules) {
  // Each member stands for one way a value can fail or pass as an integer. The calls below list a
  // doubtful name first and a good one after it, so the result shows whether the search stopped or
  // went on.
  const QJsonObject o{{"frac", 2.5}, {"big", 3e9}, {"text", " 42 "}, {"bad", "4x"}, {"neg", -7}, {"arr", QJsonArray{1}}};
  EXPECT_EQ(firstInt(o, {"frac", "neg"}), 0);
  // 3e9 is whole but above 2,147,483,647. As a number it still ends the search, giving 0 and not
  // the -7 behind it.
  EXPECT_EQ(firstInt(o, {"big", "neg"}), 0);
  // "4x" and the array are passed over, and " 42 " is trimmed before it is read.
  EXPECT_EQ(firstInt(o, {"bad", "arr", "text"}), 42);
  EXPECT_EQ(firstInt(o, {"missing", "neg"}), -7);
  EXPECT_EQ(firstInt(o, {"missing"}), 0);
  // Text that overflows counts as unreadable and the search goes on to 5, unlike the oversized
  // number above, which stops it.
  EXPECT_EQ(firstInt(QJsonObject{{"t", "99999999999"}, {"n", 5}}, {"t", "n"}), 5);
}

// Times: these rows run again under TZ=America/Sao_Paulo (see CMakeLists.txt).
TEST(SessionTime, ZonesAndLocalTime) {
  const QJsonObject o{{"z", "2026-05-01T12:00:00.250Z"},
                      {"offset", "2026-05-01T09:00:00-03:00"},
                      {"local", "2026-05-01T12:00:00"},
                      {"bad", "2026-13-01T00:00:00Z"}};
  // The fraction of a second survives: the result is 12:00:00.250 and not the full second.
  EXPECT_EQ(parseIsoDateTime(o, {"z"}), utc(12).addMSecs(250));
  EXPECT_EQ(parseIsoDateTime(o, {"offset"}), utc(12));
  EXPECT_EQ(parseIsoDateTime(o, {"offset"}).timeSpec(), Qt::UTC);
  // A time without a zone is taken as local to the machine and then converted to UTC, so the
  // expected value is built by the same route and holds in any zone.
  const QDateTime local = parseIsoDateTime(o, {"local"});
  EXPECT_EQ(local, QDateTime(QDate(2026, 5, 1), QTime(12, 0), Qt::LocalTime).toUTC());
  // São Paulo is three hours behind UTC on this date, so 12:00 local must be 15:00Z. The fixed
  // value catches an error that the zone-neutral comparison above could miss where local time
  // equals UTC.
  if (qgetenv("TZ") == "America/Sao_Paulo") {
    EXPECT_EQ(local, utc(15));
  }
  // Month 13 and a missing name both give an invalid QDateTime, which callers have to test for.
  EXPECT_FALSE(parseIsoDateTime(o, {"bad"}).isValid());
  EXPECT_FALSE(parseIsoDateTime(o, {"missing"}).isValid());

  QJsonObject session = validSession();
  // The relative expiry must count from the converted server time. Were the zone lost on the way,
  // the result would be off by the local offset.
  session.insert("serverTime", "2026-05-01T12:00:00");
  session.remove("expiresAt");
  session.insert("expiresIn", 3600);
  const Parsed p = parse(session);
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.info.expiresAt, local.addSecs(3600));
}

// Bounded random JSON and random byte mutations of the valid fixture: never a crash, always
// a bool and, on false, one of the six texts.
TEST(SessionRecord, RandomInputNeverCrashes) {
  const QStringList texts{kRecordNotJson, kRecordNoAuthorization, kRecordNoHost,
                          kRecordBadRegistKey, kRecordBadMorning, kRecordNoDeadline};
  // The fixed seed gives the same sequence on each run, so a failing body can be reproduced.
  QRandomGenerator rng(0x5e55);
  const QByteArray fixture = QJsonDocument(validSession()).toJson(QJsonDocument::Compact);
  const QByteArray alphabet = "{}[]\":,0123456789.-eE truefalsnl\\u";
  // Held in a std::function so that the lambda can call itself through the captured name. The
  // capture is by reference, so it must not be used after this test returns.
  std::function<QJsonValue(int)> randomValue = [&](int depth) -> QJsonValue {
    // Beyond depth 3 the draw is limited to the four plain kinds, which ends the recursion:
    // containers occur at depths 0 to 3, and values at depth 4 are leaves.
    switch (rng.bounded(depth > 3 ? 4 : 6)) {
      // Gives values from -2,000,000,000 to 2,294,967,295, so some exceed what a signed 32-bit
      // integer holds.
      case 0: return double(rng.generate()) - 2e9;
      // Numbers as text up to 69999, a little past the highest port, 65535.
      case 1: return QString::number(rng.bounded(70000));
      case 2: return rng.bounded(2) == 1;
      case 3: return QJsonValue::Null;
      case 4: {
        QJsonArray a;
        for (int i = 0, n = rng.bounded(4); i < n; ++i) a.append(randomValue(depth + 1));
        return a;
      }
      default: {
        QJsonObject o;
        // Draws from the record's own member names plus wrapper and nested names, so that random
        // objects reach the field checks instead of being ignored as unknown.
        const QStringList keys = validSession().keys() + QStringList{"data", "session", "payload", "signature"};
        // The count is drawn once, before the loop. A name drawn twice replaces its earlier value,
        // so an object can end up with fewer members than drawn.
        for (int i = 0, n = rng.bounded(8); i < n; ++i) o.insert(keys[rng.bounded(keys.size())], randomValue(depth + 1));
        return o;
      }
    }
  };
  for (int round = 0; round < 3000; ++round) {
    QByteArray body;
    // Even rounds damage the valid text, which stays close to a good record and often breaks the
    // syntax. Odd rounds serialise random objects, which are well-formed but have the wrong
    // content.
    if (round % 2 == 0) {
      body = fixture;
      // One to six edits. Each removes at most 8 bytes, so at most 48 go in total and the far
      // longer fixture never becomes empty, which keeps the range for `bounded` above zero.
      for (int i = 0, n = 1 + rng.bounded(6); i < n; ++i) {
        const int at = rng.bounded(body.size());
        switch (rng.bounded(3)) {
          case 0: body[at] = alphabet[rng.bounded(alphabet.size())]; break;
          case 1: body.remove(at, 1 + rng.bounded(8)); break;
          default: body.insert(at, alphabet.mid(rng.bounded(alphabet.size()), 3));
        }
      }
    } else {
      // A drawn value that is not an object turns into an empty one here, so these rounds test the
      // bare "{}" many times as well.
      body = QJsonDocument(randomValue(0).toObject()).toJson(QJsonDocument::Compact);
    }
    ProductSessionInfo info;
    QString error;
    // Success is allowed, since an edit may hit a part that does not matter. A refusal has to name
    // one of the known texts.
    if (!parseSessionInfo(body, &info, &error)) {
      ASSERT_TRUE(texts.contains(error)) << body.toStdString();
    }
  }
}

}  // namespace
