// The settings files' names, import checks, export preparation and corrupt-file keeping. GUI thread.
#include "settingsfiles.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryDir>

#include "settingslog.h"

QString ProfileStoreName(const QString &profile) {
  const QString app = QCoreApplication::applicationName();
  // The two-argument arg() replaces both markers in one pass, so a "%1" inside a name is not
  // expanded again. "App" and "tv" give "App-tv".
  return profile.isEmpty() ? app : QStringLiteral("%1-%2").arg(app, profile);
}

QString IniImportRefusal(const QString &path, const QTemporaryDir &scratch, QString *copy) {
  QFileInfo info(path);
  if (!info.exists() || !info.isFile()) return QStringLiteral("the file does not exist");
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return QStringLiteral("the file cannot be read");
  const QByteArray bytes = f.readAll();
  if (bytes.isEmpty()) return QStringLiteral("the file is empty");
  f.close();
  if (!scratch.isValid()) return QStringLiteral("no temporary folder to read it in");
  *copy = scratch.filePath(QStringLiteral("import.ini"));
  QFile out(*copy);
  if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size()) return QStringLiteral("the file cannot be copied");
  // Closing flushes the buffered bytes; QSettings opens the copy by its path and could otherwise
  // parse a shortened file.
  out.close();
  QSettings ini(*copy, QSettings::IniFormat);
  if (ini.status() != QSettings::NoError) return QStringLiteral("the file is malformed");
  if (ini.allKeys().isEmpty()) return QStringLiteral("the file holds no settings");
  return QString();
}

bool PrepareExportFile(QString *path) {
  // "render" becomes "render.ini", but "render.v2" already has a suffix and stays unchanged.
  if (QFileInfo(*path).suffix().isEmpty()) *path += QStringLiteral(".ini");
  QFile f(*path);
  // ReadWrite creates a missing file without truncating an existing one, as WriteOnly alone would.
  return f.open(QIODevice::ReadWrite);
}

void KeepCorruptStore(QSettings &store) {
  if (store.status() != QSettings::FormatError) return;
  const QString path = store.fileName();
  const QString aside = path + QStringLiteral(".corrupt");
  // QFile::copy refuses to overwrite, so an earlier copy has to go first; only the latest
  // malformed file is kept.
  QFile::remove(aside);
  if (QFile::copy(path, aside))
    qCWarning(vexlinGui) << "Settings file" << path << "is malformed; a copy is kept as" << aside;
  else
    qCWarning(vexlinGui) << "Settings file" << path << "is malformed and could not be copied aside";
}
