// The facade's product stream preferences: the manual test, the effective values, the setters'
// accepted sets and the recommendation from the per-PC cap, on stores in a private folder.
#include <gtest/gtest.h>

#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <memory>

#include "productdevicequalitycap.h"
#include "qmlsettings.h"
#include "settings.h"
#include "stream_fixture.h"

namespace {

// Runs the QML facade over real settings files in a temporary folder and checks what it reports,
// stores and announces. Tests write keys through a QSettings of their own, behind the facade's
// back, and then ask the facade, so its getters have to read the store afresh. ConfigHome must
// redirect the user paths before Settings is created, and teardown goes in reverse because the
// facade holds a raw pointer to Settings.
class ProductStreamPrefs : public ::testing::Test {
 protected:
  void SetUp() override {
    streamtest::EnsureApp();
    ASSERT_TRUE(dir_.isValid());
    home_ = std::make_unique<streamtest::ConfigHome>(dir_.path());
    settings_ = std::make_unique<Settings>();
    qml_ = std::make_unique<QmlSettings>(settings_.get());
  }
  void TearDown() override {
    qml_.reset();
    settings_.reset();
    home_.reset();
  }
  void Store(const QString &key, const QVariant &v) {
    QSettings s;
    s.setValue(key, v);
  }
  // The keys come back relative to the group, nested ones included, so a count taken here covers
  // everything under "product".
  QStringList ProductKeys() {
    QSettings s;
    s.beginGroup(QStringLiteral("product"));
    return s.allKeys();
  }

  QTemporaryDir dir_;
  std::unique_ptr<streamtest::ConfigHome> home_;
  std::unique_ptr<Settings> settings_;
  std::unique_ptr<QmlSettings> qml_;
};

TEST_F(ProductStreamPrefs, EffectiveBitrateFromTheProfile) {
  // The profiles hold kbit/s and the result is Mbit/s held to 10..30: 9000 gives 10 and 50000
  // gives 30. Zero means not set, so all zeros give 30, and with 12000 and 20000 set the answer is
  // 20.
  const struct {
    unsigned a, b, c, d;
    int mbps;
  } cases[] = {{15000, 0, 0, 0, 15}, {50000, 0, 0, 0, 30}, {9000, 0, 0, 0, 10}, {0, 0, 0, 0, 30}, {0, 12000, 0, 20000, 20}};
  for (const auto &c : cases) {
    settings_->SetBitrateLocalGen4(c.a);
    settings_->SetBitrateRemoteGen4(c.b);
    settings_->SetBitrateLocalGen5(c.c);
    settings_->SetBitrateRemoteGen5(c.d);
    EXPECT_EQ(qml_->productStreamBitrate(), c.mbps) << c.a << "," << c.b << "," << c.c << "," << c.d;
  }
  // Profile bitrates alone do not make the stream manual.
  EXPECT_FALSE(qml_->productStreamManual());
}

TEST_F(ProductStreamPrefs, StoredValuesAndTheManualTest) {
  Store(QStringLiteral("product/stream_height"), 360);
  EXPECT_EQ(qml_->productStreamHeight(), 540);
  EXPECT_FALSE(qml_->productStreamManual());
  Store(QStringLiteral("product/stream_bitrate_mbps"), 5);
  EXPECT_EQ(qml_->productStreamBitrate(), 10);
  EXPECT_FALSE(qml_->productStreamManual());
  Store(QStringLiteral("product/stream_bitrate_mbps"), 31);
  EXPECT_EQ(qml_->productStreamBitrate(), 30);  // ignored: the profile's (all 0) gives 30
  Store(QStringLiteral("product/stream_fps"), QStringLiteral("sixty"));
  EXPECT_EQ(qml_->productStreamFps(), static_cast<int>(settings_->GetVideoProfileLocalGen5().max_fps));
  EXPECT_FALSE(qml_->productStreamManual());
  // Values left from above would spoil the empty-store check after the refused setters.
  QSettings().remove(QStringLiteral("product"));

  QSignalSpy changed(qml_.get(), &QmlSettings::productStreamPreferencesChanged);
  // All three values are outside what the setters accept, so nothing is stored and no signal goes
  // out.
  qml_->setProductStreamHeight(360);
  qml_->setProductStreamFps(45);
  qml_->setProductStreamBitrate(9);
  EXPECT_EQ(changed.count(), 0);
  EXPECT_TRUE(ProductKeys().isEmpty());
  // Turning manual on writes the three effective values into the store but announces them with a
  // single signal.
  qml_->setProductStreamManual(true);
  EXPECT_EQ(changed.count(), 1);
  EXPECT_EQ(ProductKeys().size(), 3);
  {
    QSettings s;
    EXPECT_EQ(s.value(QStringLiteral("product/stream_height")).toInt(), qml_->productStreamHeight());
    EXPECT_EQ(s.value(QStringLiteral("product/stream_bitrate_mbps")).toInt(), 30);
  }
  qml_->setProductStreamBitrate(20);
  EXPECT_EQ(changed.count(), 2);
  QSettings().remove(QStringLiteral("product/stream_height"));
  qml_->setProductStreamManual(true);  // the test holds (bitrate 20): nothing written, but announced
  EXPECT_EQ(changed.count(), 3);
  // The removed height was not written back, which leaves the frame rate and the bitrate.
  EXPECT_EQ(ProductKeys().size(), 2);
  qml_->setProductStreamManual(false);
  EXPECT_EQ(changed.count(), 4);
  EXPECT_TRUE(ProductKeys().isEmpty());
}

TEST_F(ProductStreamPrefs, TheRecommendation) {
  EXPECT_EQ(qml_->productRecommendedLabel(), QStringLiteral("Automático · Avaliando seu dispositivo"));
  EXPECT_EQ(qml_->productRecommendedHeight(), 720);
  EXPECT_EQ(qml_->productRecommendedFps(), 30);
  const QString f = QStringLiteral("pc-9");
  // This key names the PC whose cap the recommendation uses; without it the defaults above apply.
  Store(QStringLiteral("product/last_quality_decoder"), f);
  const QString p = productCapPrefix(f);
  // The recommendation is the lower of the cap and the rung in last_stable, where 0 is 1080, 1 is
  // 720 and 2 is 540. Rungs outside 0..2 are pulled to the nearest end: 7 lowers a 720 cap to 540,
  // while -4 leaves it at 720.
  const struct {
    int cap;
    int last_stable;
    qint64 confirmed;
    int height;
  } cases[] = {{1080, 1, 5, 720}, {540, 0, 5, 540}, {1080, 0, 5, 1080}, {720, 7, 5, 540}, {720, -4, 5, 720}};
  for (const auto &c : cases) {
    {
      QSettings s;
      saveProductDeviceQualityCap(s, {c.cap, 30, f, 99, 0});
      // Set after the save, so that the row's own values are the ones read.
      s.setValue(p + QStringLiteral("last_stable_v2"), c.last_stable);
      s.setValue(p + QStringLiteral("confirmed_ms"), c.confirmed);
    }
    EXPECT_EQ(qml_->productRecommendedHeight(), c.height) << c.cap << "/" << c.last_stable;
    EXPECT_EQ(qml_->productRecommendedLabel(),
              QStringLiteral("Qualidade recomendada · %1p · 30 FPS").arg(c.height));
  }
  // Manual against a recommended 720 at 30.
  {
    QSettings s;
    saveProductDeviceQualityCap(s, {720, 30, f, 99, 0});
    s.setValue(p + QStringLiteral("last_stable_v2"), 1);
  }
  EXPECT_FALSE(qml_->productManualAboveRecommended());  // not manual
  // Height decides first and the frame rate only breaks a tie. 540 at 60 is therefore not above
  // 720 at 30, although it carries more pixels per second.
  const struct {
    int height, fps;
    bool above;
  } manual[] = {{720, 60, true}, {720, 30, false}, {540, 60, false}, {1080, 30, true}};
  for (const auto &m : manual) {
    qml_->setProductStreamHeight(m.height);
    qml_->setProductStreamFps(m.fps);
    EXPECT_EQ(qml_->productManualAboveRecommended(), m.above) << m.height << "@" << m.fps;
  }
}

}  // namespace
