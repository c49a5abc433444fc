// Update locations and the install-guard name; any thread.
#include "productupdatelocations.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QUuid>

namespace {

// Builds the folder names and the install-guard name from the standard locations, the trust values
// and a digest. Cache and component folders get this extra level when channel and catalog address
// are both the production ones, which keeps their files apart from those of other set-ups. The
// cache root, for instance, ends in "/updates/production-stable-v1" there and in "/updates"
// elsewhere. Changing a name makes files stored under the old one unreachable.
const QString kProductionNamespace = QStringLiteral("/production-stable-v1");

// Both parts must match: the stable channel with another catalog address stays outside the
// production folder.
bool productionUpdateNamespace(const ProductUpdateTrust &trust) {
  return trust.channel == QLatin1String("stable") && trust.catalogUrl == ProductUpdateProductionCatalogUrl();
}

QString writable(QStandardPaths::StandardLocation location) {
  return QStandardPaths::writableLocation(location);
}

}  // namespace

QString ProductUpdateNonce() { return QUuid::createUuid().toString(QUuid::Id128); }

QString ProductUpdateCacheRoot(const ProductUpdateTrust &trust) {
  QString root = writable(QStandardPaths::CacheLocation) + QStringLiteral("/updates");
  if (productionUpdateNamespace(trust)) root += kProductionNamespace;
  return root;
}

QString ProductUpdateInstallRoot() {
  return writable(QStandardPaths::GenericDataLocation) + QStringLiteral("/vantro/application");
}

QString ProductUpdateWindowsInstallRoot() {
  return writable(QStandardPaths::GenericDataLocation) + QStringLiteral("/Programs/Vantro");
}

// The digest becomes a folder name, so the pattern also keeps separators and ".." out of the path.
// Callers must handle the empty result before appending to it, as acceptanceFile does.
QString ProductUpdateComponentRoot(const ProductUpdateTrust &trust, const QString &digest) {
  static const QRegularExpression digestPattern(QRegularExpression::anchoredPattern(u"[0-9a-f]{64}"));
  if (!digestPattern.match(digest).hasMatch()) return {};
  QString root = writable(QStandardPaths::AppLocalDataLocation) + QStringLiteral("/components");
  if (productionUpdateNamespace(trust)) root += kProductionNamespace;
  return root + u'/' + digest;
}

// For "/x/components/D" this gives "/x/components/.staging-" plus 32 digits. Both have the same
// parent, so the finished folder can be renamed into place without a copy.
QString ProductUpdateComponentStagingPath(const QString &directory) {
  return QFileInfo(QFileInfo(directory).absolutePath() + QStringLiteral("/.staging-") + ProductUpdateNonce())
      .absoluteFilePath();
}

// Programs meet on the same guard only if they arrive at the same text, so each step here is part
// of the name. With "\" as separator, "C:/Apps/Tool/" is cleaned to "C:/Apps/Tool" and hashed as
// "c:\apps\tool".
QString ProductUpdateInstallGuardName(const QString &path, QChar separator) {
  QString text = QDir::cleanPath(path);
  text.replace(u'/', separator);
  for (QChar &c : text) {
    // Lowers ASCII letters only ("A" is 65, plus 32 gives 97, "a"), so the result does not depend
    // on locale or Unicode tables; other letters keep their case.
    if (c >= u'A' && c <= u'Z') c = QChar(c.unicode() + (u'a' - u'A'));
  }
  QByteArray units;
  units.reserve(text.size() * 2);
  for (QChar c : text) {
    // Low byte first whatever the machine's own order: "a" (0x0061) becomes 61 00.
    units.append(char(c.unicode() & 0xff));
    units.append(char(c.unicode() >> 8));
  }
  return QStringLiteral("Global\\MarleskGames.Vantro.InstallGuard.") +
         QString::fromLatin1(QCryptographicHash::hash(units, QCryptographicHash::Sha256).toHex());
}

// QDir::separator() is "\" on Windows and "/" on Linux, so the same folder text gives different
// names on the two.
QString ProductUpdateInstallMutexName() {
  return ProductUpdateInstallGuardName(ProductUpdateWindowsInstallRoot(), QDir::separator());
}
