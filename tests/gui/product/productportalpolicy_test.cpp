#include "productportalconstants.h"
#include "productportalpolicy.h"

#include <gtest/gtest.h>

#include <QString>

#include <vector>

namespace {

const QUrl kDefault("https://portal.vantro.invalid/vantro");

QUrl resolve(ProductNetworkMode mode, const char *value) {
  return resolveProductPortalUrl(kDefault, mode, QByteArray(value));
}

TEST(PortalUrl, TunnelModeNeverTakesAnOverride) {
  for (const char *value : {"http://localhost:8080/vantro", "http://127.0.0.1:1/vantro/x", "", "junk"}) {
    EXPECT_EQ(resolve(ProductNetworkMode::WireGuardTunnel, value), kDefault) << value;
  }
}

TEST(PortalUrl, LabModeOverrides) {
  struct Row {
    const char *value;
    const char *expected;  // null: the default address
  };
  const std::vector<Row> rows = {
      {"  http://LocalHost:8080/vantro \t", "http://localhost:8080/vantro"},
      {"http://[::1]:9000/vantro/x", "http://[::1]:9000/vantro/x"},
      {"HTTP://127.0.0.1:5/vantro/", "http://127.0.0.1:5/vantro/"},
      {"http://localhost:8080/Vantro", nullptr},
      {"http://localhost:8080/vantrox", nullptr},
      {"http://localhost:8080/vantro?x=1", nullptr},
      {"http://localhost:8080/vantro#top", nullptr},
      {"http://user@localhost:8080/vantro", nullptr},
      {"http://192.168.0.2:8080/vantro", nullptr},
      {"http://localhost/vantro", nullptr},
      {"http://localhost:0/vantro", nullptr},
      {"https://localhost:8443/vantro", nullptr},
      {"   \t ", nullptr},
      {"http://localhost.example:8080/vantro", nullptr},
  };
  for (const Row &row : rows) {
    const QUrl got = resolve(ProductNetworkMode::LocalGatewayLab, row.value);
    EXPECT_EQ(got, row.expected ? QUrl(row.expected) : kDefault) << row.value;
  }
}

TEST(CheckoutUrl, TableOfAddresses) {
  const QString main = QString::fromLatin1(product_portal::kCheckoutDomains[0].data());
  const QString country = QString::fromLatin1(product_portal::kCheckoutDomains[1].data());
  struct Row {
    QString url;
    bool allowed;
  };
  const std::vector<Row> rows = {
      {"https://pay." + main + "/CheckOut/abc", true},
      {"https://a.b.c." + country + "/x/checkout/1", true},
      {"https://" + main + ":443/checkout/", true},
      {"HTTPS://" + main + "/checkout/?q=1", true},
      {"https://" + main + ":8443/checkout/", false},
      {"https://user@" + main + "/checkout/", false},
      {"https://:pw@" + main + "/checkout/", false},
      {"http://" + main + "/checkout/", false},
      {"https://evil" + main + "/checkout/", false},
      {"https://" + main + ".evil.invalid/checkout/", false},
      {"https://" + main + "/checkout", false},
      {"https://" + main + "/checkoutx/", false},
      {"not a url at all", false},
  };
  for (const Row &row : rows) {
    EXPECT_EQ(isProductPortalExternalCheckoutUrlAllowed(QUrl(row.url)), row.allowed) << row.url.toStdString();
  }
}

TEST(NavigationPolicy, AnnouncedAndUnannouncedCompletions) {
  using Outcome = ProductPortalNavigationOutcome;
  ProductPortalNavigationPolicy policy;
  EXPECT_EQ(policy.complete(1, false, true), Outcome::Failed) << "nobody announced this cancellation";
  policy.expectCancellation(7);
  policy.expectCancellation(7);
  EXPECT_EQ(policy.complete(7, true, false), Outcome::Succeeded);
  EXPECT_EQ(policy.complete(7, false, true), Outcome::Failed) << "the first completion forgot it";
  policy.expectCancellation(8);
  EXPECT_EQ(policy.complete(8, false, true), Outcome::ExpectedCancellation);
  policy.expectCancellation(9);
  EXPECT_EQ(policy.complete(9, false, false), Outcome::Failed);
  policy.expectCancellation(10);
  policy.clear();
  EXPECT_EQ(policy.complete(10, false, true), Outcome::Failed) << "cleared: judged as unannounced";
  EXPECT_EQ(policy.complete(11, true, false), Outcome::Succeeded);
}

}  // namespace
