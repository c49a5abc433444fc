// Names and checks of the settings files shared by the settings sources.
#pragma once

#include <QString>

// The application name of a profile's store: the application's own for the default (empty)
// profile, "%1-%2" with the application and profile names otherwise.
QString ProfileStoreName(const QString &profile);
class QSettings;
class QTemporaryDir;
// Why an INI file cannot be imported (missing, unreadable, empty, malformed, no keys); empty
// when it can. The file is checked, and then read by the caller, as a private copy in scratch:
// Qt keeps a parsed settings file per path for the whole process and reports a format error
// only when it parses, so a second look at the same path would pass a malformed file.
QString IniImportRefusal(const QString &path, const QTemporaryDir &scratch, QString *copy);
// Appends ".ini" to a file name without suffix and makes sure the file exists (an existing
// file keeps its content); false when it cannot be opened for writing.
bool PrepareExportFile(QString *path);
// A store file that Qt could not parse is kept aside (as "<file>.corrupt", with a warning)
// before anything is written over it.
void KeepCorruptStore(QSettings &store);
