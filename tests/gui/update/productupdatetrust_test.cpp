// The update trust and the update locations under private XDG folders.
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>

#include "productupdatelocations.h"
#include "productupdatetrust.h"
#include "update_env.h"

namespace {

TEST(ProductUpdateTrust, BlankKeyGivesTheEmptyTrust) {
  for (const char *key : {"", " ", "\n\t \n"}) {
    const ProductUpdateTrust t = ProductUpdateTrustFromValues(key, "https://a.example", "https://b.example/x");
    EXPECT_EQ(t, ProductUpdateTrust());
    EXPECT_TRUE(t.catalogUrl.isEmpty());
    EXPECT_TRUE(t.artifactOrigins.isEmpty());
    EXPECT_TRUE(t.channel.isEmpty());
  }
}

TEST(ProductUpdateTrust, ConfiguredTestTrust) {
  const QByteArray pem = vtest::ReadFile(VANTRO_UPDATE_TEST_PUBLIC_KEY_FILE);
  ASSERT_EQ(pem.size(), 178);
  const QList<QByteArray> lines = pem.split('\n');
  ASSERT_EQ(lines.size(), 5);  // four lines and the empty rest after the last line feed
  EXPECT_EQ(lines[1].size(), 64);
  EXPECT_EQ(lines[2].size(), 60);

  const ProductUpdateTrust t = ConfiguredProductUpdateTrust();
  ASSERT_EQ(t.trustedKeys.size(), 1);
  EXPECT_EQ(t.trustedKeys.value("vantro-production-release-v1"), pem);  // untrimmed
  EXPECT_EQ(t.artifactOrigins, QStringList{VANTRO_UPDATE_TEST_ORIGIN});
  EXPECT_EQ(t.catalogUrl, QUrl(QStringLiteral(VANTRO_UPDATE_TEST_ORIGIN "/api/client/catalogs/stable")));
  EXPECT_EQ(t.catalogUrl.host(), "127.0.0.1");
  EXPECT_EQ(t.channel, "stable");
  EXPECT_EQ(t.appVersion, "0.6.17");
  EXPECT_EQ(t.os, "windows");
  EXPECT_EQ(t.arch, "x86_64");
  EXPECT_FALSE(t.recoveryMode);

  ProductUpdateTrust copy = ConfiguredProductUpdateTrust();
  EXPECT_EQ(copy, t);
  copy.recoveryMode = true;
  EXPECT_FALSE(t.recoveryMode);
  EXPECT_FALSE(ConfiguredProductUpdateTrust().recoveryMode);
}

TEST(ProductUpdateTrust, OriginsDropEmptyParts) {
  const ProductUpdateTrust t = ProductUpdateTrustFromValues("key\n", ";a;;b;", "https://h/api/client/catalogs/stable");
  EXPECT_EQ(t.artifactOrigins, (QStringList{"a", "b"}));
  EXPECT_EQ(t.catalogUrl.path(), "/api/client/catalogs/stable");
  EXPECT_EQ(t.trustedKeys.value("vantro-production-release-v1"), "key\n");
}

QStringList TreeOf(const QString &root) {
  QStringList all;
  QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
  while (it.hasNext()) all << it.next();
  return all;
}

TEST(ProductUpdateLocations, RootsUnderXdgFolders) {
  vtest::TempXdg xdg;
  const QStringList before = TreeOf(xdg.path());
  ProductUpdateTrust production = ConfiguredProductUpdateTrust();
  production.catalogUrl = ProductUpdateProductionCatalogUrl();
  const QString app = xdg.cache() + "/Marlesk Games/Vantro";
  const QString appData = xdg.data() + "/Marlesk Games/Vantro";
  const QString digest(64, u'a');

  EXPECT_EQ(ProductUpdateCacheRoot(production), app + "/updates/production-stable-v1");
  EXPECT_EQ(ProductUpdateComponentRoot(production, digest), appData + "/components/production-stable-v1/" + digest);
  EXPECT_EQ(ProductUpdateInstallRoot(), xdg.data() + "/vantro/application");
  EXPECT_EQ(ProductUpdateWindowsInstallRoot(), xdg.data() + "/Programs/Vantro");

  ProductUpdateTrust capital = production;
  capital.channel = "Stable";
  ProductUpdateTrust otherPath = production;
  otherPath.catalogUrl.setPath("/api/client/catalogs/beta");
  for (const ProductUpdateTrust &t : {capital, otherPath, ConfiguredProductUpdateTrust()}) {
    EXPECT_EQ(ProductUpdateCacheRoot(t), app + "/updates");
    EXPECT_EQ(ProductUpdateComponentRoot(t, digest), appData + "/components/" + digest);
  }
  EXPECT_EQ(ProductUpdateComponentRoot(production, QString(63, u'a')), "");
  EXPECT_EQ(ProductUpdateComponentRoot(production, QString(64, u'A')), "");
  EXPECT_EQ(ProductUpdateComponentRoot(production, QString(63, u'a') + "g"), "");
  EXPECT_EQ(ProductUpdateComponentRoot(production, digest + "\n"), "");

  const QString dir = ProductUpdateComponentRoot(production, digest);
  const QString s1 = ProductUpdateComponentStagingPath(dir);
  const QString s2 = ProductUpdateComponentStagingPath(dir);
  EXPECT_NE(s1, s2);
  EXPECT_EQ(QFileInfo(s1).path(), QFileInfo(dir).path());
  EXPECT_EQ(QFileInfo(s2).path(), QFileInfo(dir).path());
  EXPECT_TRUE(QFileInfo(s1).fileName().contains(QRegularExpression("^\\.staging-[0-9a-f]{32}$")));
  ProductUpdateInstallMutexName();
  EXPECT_EQ(TreeOf(xdg.path()), before);  // nothing created
}

TEST(ProductUpdateLocations, InstallGuardName) {
  const QString a = ProductUpdateInstallGuardName("C:/Users/User/AppData/Local/Programs/Vantro", u'\\');
  EXPECT_EQ(a, ProductUpdateInstallGuardName("c:/USERS//user/AppData/Local/Programs/Vantro/", u'\\'));
  EXPECT_NE(ProductUpdateInstallGuardName("C:/Users/User/AppData/Local/Programs/Vantro/Ä", u'\\'),
            ProductUpdateInstallGuardName("C:/Users/User/AppData/Local/Programs/Vantro/ä", u'\\'));
  const QString prefix = "Global\\MarleskGames.Vantro.InstallGuard.";
  ASSERT_EQ(prefix.size(), 40);
  ASSERT_TRUE(a.startsWith(prefix));
  QProcess sh;
  sh.start("sh", {"-c", "printf %s 'c:\\users\\user\\appdata\\local\\programs\\vantro' | iconv -t UTF-16LE | sha256sum"});
  ASSERT_TRUE(sh.waitForFinished(30000));
  const QByteArray expected = sh.readAllStandardOutput().left(64);
  ASSERT_EQ(expected.size(), 64);
  EXPECT_EQ(a.mid(40), QString::fromLatin1(expected));

  vtest::TempXdg xdg;
  EXPECT_EQ(ProductUpdateInstallMutexName(), ProductUpdateInstallGuardName(xdg.data() + "/Programs/Vantro", u'/'));
}

}  // namespace
