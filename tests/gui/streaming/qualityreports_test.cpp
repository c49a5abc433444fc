// The gateway reports against their layouts, and the per-PC quality cap's stored form.
#include <gtest/gtest.h>

#include <QSettings>
#include <QTemporaryDir>

#include <cmath>

#include "productdevicequalitycap.h"
#include "qualityreports.h"

namespace {

// Compares the gateway reports byte by byte with expected hex, then checks how a stored quality
// cap is read back. Each report starts with the same 16-byte header, whose last four bytes are the
// tag, followed by big-endian fields that begin with a 32-bit number from the caller. The cap
// tests use an INI file of their own and rewrite its keys for each case, so what load returns
// depends only on those keys and on the time passed in.
QByteArray Hex(const char *hex) { return QByteArray::fromHex(hex); }

QByteArray Header(const char *tag) { return QByteArray("ZTFRAME1") + QByteArray(4, '\0') + QByteArray(tag); }

}  // namespace

TEST(QualityReports, LayoutsAndSizes) {
  const QByteArray qp = BuildQP02({7, 720, 30, 10000, 1, 720, 0});
  ASSERT_EQ(qp.size(), 33);
  EXPECT_EQ(qp.left(16), Header("QP02"));
  EXPECT_EQ(qp.mid(16, 4), Hex("00000007"));
  EXPECT_EQ(qp.mid(20), Hex("02d0001e0000271001010" "2d000"));

  // An absent value fills its 16-bit field with ones. The size is 16 + 4 + 1 + 2 + 2 = 25.
  const QByteArray manual = BuildQD01(7, 1, std::nullopt, std::nullopt);
  ASSERT_EQ(manual.size(), 25);
  EXPECT_EQ(manual.left(16), Header("QD01"));
  EXPECT_EQ(manual.mid(16), Hex("0000000701ffffffff"));
  // Only the low 16 bits of a present value are sent: 0x12345 goes out as 2345.
  EXPECT_EQ(BuildQD01(8, 0, 0x12345u, 250u).mid(16), Hex("0000000800234500fa"));

  uint32_t words[kVideoWords];
  for (int i = 0; i < kVideoWords; ++i) words[i] = static_cast<uint32_t>(i + 1);
  // The loop left 6 here, which already has bit 1 set, so the inactive flag would change nothing.
  // With 4 the flag shows as 6.
  words[5] = 4;
  const QByteArray qv = BuildQV01(9, 1000, words, true);
  ASSERT_EQ(qv.size(), 84);
  EXPECT_EQ(qv.left(16), Header("QV01"));
  EXPECT_EQ(qv.mid(16, 8), Hex("00000009000003e8"));
  EXPECT_EQ(qv.mid(24, 4), Hex("00000001"));
  EXPECT_EQ(qv.mid(24 + 20, 4), Hex("00000006"));  // word 5 with bit 1: inactive
  EXPECT_EQ(qv.mid(80, 4), Hex("0000000f"));
  EXPECT_EQ(BuildQV01(9, 1000, words, false).mid(44, 4), Hex("00000004"));

  const QByteArray q1 = BuildQOS(3, {29.5, 29.0, 9000.004, 0.25, 30.0}, std::nullopt);
  ASSERT_EQ(q1.size(), 44);
  EXPECT_EQ(q1.left(16), Header("QOS1"));
  // Values go out in hundredths, rounded: 29.5 becomes 2950 (0b86) and 9000.004 becomes 900000
  // (0dbba0). An empty slot stands between the fourth and fifth values.
  EXPECT_EQ(q1.mid(16), Hex("00000003" "00000b86" "00000b54" "000dbba0" "00000019" "ffffffff" "00000bb8"));
  const QByteArray q2 = BuildQOS(3, {29.5, 29.0, 9000.004, 0.25, 30.0}, 12.345);
  ASSERT_EQ(q2.size(), 52);
  EXPECT_EQ(q2.left(16), Header("QOS2"));
  // The extra value adds two words to the report; 12.345 rounds up to 1235 (04d3).
  EXPECT_EQ(q2.mid(44), Hex("000004d3ffffffff"));
}

TEST(QualityReports, ValuesBeyondTheRangeAreNone) {
  EXPECT_EQ(QualityReportValue(200000, false), 20000000u);
  EXPECT_EQ(QualityReportValue(200000.01, false), 0xFFFFFFFFu);
  EXPECT_EQ(QualityReportValue(-0.5, true), 0xFFFFFFFFu);
  EXPECT_EQ(QualityReportValue(NAN, false), 0xFFFFFFFFu);
  // The range has to be checked before the conversion, as converting a double this large to an
  // integer is undefined.
  EXPECT_EQ(QualityReportValue(1e30, false), 0xFFFFFFFFu);
  EXPECT_EQ(QualityReportValue(0.004, false), 0u);
  EXPECT_EQ(QualityReportValue(0.005, false), 1u);
}

TEST(ProductQualityCap, StoredFormsAsTheyLoad) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  QSettings s(dir.filePath(QStringLiteral("app.conf")), QSettings::IniFormat);
  const QString f = QStringLiteral("pc-1");
  const QString p = productCapPrefix(f);
  EXPECT_EQ(p, QStringLiteral("product/quality_v2/pc-1/"));
  auto stored = [&](QVariant height, QVariant fps, QVariant fingerprint = QStringLiteral("pc-1")) {
    // Clearing the group also drops the confirmation keys that an earlier case may have set.
    s.remove(QStringLiteral("product"));
    s.setValue(p + QStringLiteral("height"), height);
    s.setValue(p + QStringLiteral("fps"), fps);
    s.setValue(p + QStringLiteral("fingerprint"), fingerprint);
    s.setValue(p + QStringLiteral("updated_ms"), 55);
    s.setValue(p + QStringLiteral("stable_sessions"), 4);
  };
  ProductDeviceQualityCap c = loadProductDeviceQualityCap(s, f, 1234);
  EXPECT_EQ(c.height, 720);
  EXPECT_EQ(c.fps, 30);
  EXPECT_EQ(c.fingerprint, f);
  EXPECT_EQ(c.updated_ms, 1234);
  EXPECT_EQ(c.stable_sessions, 0);
  EXPECT_EQ(s.allKeys().size(), 0);  // a read writes nothing

  // updated_ms tells the outcomes apart: 55 means the stored entry was used, 1234 that it was
  // rejected and the defaults took the caller's time. So 360 is raised to 540 within a kept entry,
  // while a rate of 45 discards the whole entry.
  const struct {
    const char *name;
    QVariant height, fps, fingerprint;
    int want_height;
    qint64 want_updated;
  } cases[] = {
      {"360/60", 360, 60, QStringLiteral("pc-1"), 540, 55},
      {"720/45", 720, 45, QStringLiteral("pc-1"), 720, 1234},
      {"other fingerprint", 540, 30, QStringLiteral("pc-2"), 720, 1234},
      {"text height", QStringLiteral("tall"), 30, QStringLiteral("pc-1"), 720, 1234},
      {"540/30", 540, 30, QStringLiteral("pc-1"), 540, 55},
      {"1080 without confirmation", 1080, 30, QStringLiteral("pc-1"), 720, 55},
  };
  for (const auto &k : cases) {
    stored(k.height, k.fps, k.fingerprint);
    c = loadProductDeviceQualityCap(s, f, 1234);
    EXPECT_EQ(c.height, k.want_height) << k.name;
    EXPECT_EQ(c.fps, 30) << k.name;
    EXPECT_EQ(c.updated_ms, k.want_updated) << k.name;
  }
  // 1080 needs "last_stable_v2" 0 and a positive "confirmed_ms".
  const struct {
    int last_stable;
    qint64 confirmed;
    int height, stable;
  } high[] = {{1, 99, 720, 0}, {0, 0, 720, 0}, {0, 99, 1080, 4}, {7, 99, 720, 0}};
  // An unconfirmed 1080 is lowered to 720 and also loses its count of stable sessions; only the
  // confirmed row keeps the 4.
  for (const auto &h : high) {
    stored(1080, 60);
    s.setValue(p + QStringLiteral("last_stable_v2"), h.last_stable);
    s.setValue(p + QStringLiteral("confirmed_ms"), h.confirmed);
    c = loadProductDeviceQualityCap(s, f, 0);
    EXPECT_EQ(c.height, h.height) << h.last_stable << "/" << h.confirmed;
    EXPECT_EQ(c.stable_sessions, h.stable) << h.last_stable << "/" << h.confirmed;
  }
  stored(720, 30);
  s.setValue(p + QStringLiteral("stable_sessions"), -3);
  EXPECT_EQ(loadProductDeviceQualityCap(s, f, 0).stable_sessions, 0);
  // Save then load.
  s.remove(QStringLiteral("product"));
  saveProductDeviceQualityCap(s, {540, 30, f, 777, 2});
  // The time passed is 0, so 777 can only have come from the store.
  c = loadProductDeviceQualityCap(s, f, 0);
  EXPECT_EQ(c.height, 540);
  EXPECT_EQ(c.updated_ms, 777);
  EXPECT_EQ(c.stable_sessions, 2);
  EXPECT_EQ(ProductLadderIndex(1080), 0);
  // 899 lies just under 900, halfway between 1080 and 720, and 629 just under 630, halfway between
  // 720 and 540; each falls to the lower rung.
  EXPECT_EQ(ProductLadderIndex(899), 1);
  EXPECT_EQ(ProductLadderIndex(629), 2);
}
