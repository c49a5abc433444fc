#include "settingsfiles.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

QString ProfileStoreName(const QString &profile) {
  const QString app = QCoreApplication::applicationName();
  return profile.isEmpty() ? app : QStringLiteral("%1-%2").arg(app, profile);
}

QString IniImportRefusal(const QString &path) {
  QFileInfo info(path);
  if (!info.exists() || !info.isFile()) return QStringLiteral("the file does not exist");
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return QStringLiteral("the file cannot be read");
  if (f.size() == 0) return QStringLiteral("the file is empty");
  f.close();
  QSettings ini(path, QSettings::IniFormat);
  if (ini.status() != QSettings::NoError) return QStringLiteral("the file is malformed");
  if (ini.allKeys().isEmpty()) return QStringLiteral("the file holds no settings");
  return QString();
}

bool PrepareExportFile(QString *path) {
  if (QFileInfo(*path).suffix().isEmpty()) *path += QStringLiteral(".ini");
  QFile f(*path);
  return f.open(QIODevice::ReadWrite);
}
