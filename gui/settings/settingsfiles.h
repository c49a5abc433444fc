// Names and checks of the settings files shared by the settings sources.
#pragma once

#include <QString>

// The application name of a profile's store: the application's own for the default (empty)
// profile, "%1-%2" with the application and profile names otherwise.
QString ProfileStoreName(const QString &profile);
// Why an INI file cannot be imported (missing, unreadable, empty, malformed, no keys); empty
// when it can.
QString IniImportRefusal(const QString &path);
// Appends ".ini" to a file name without suffix and makes sure the file exists (an existing
// file keeps its content); false when it cannot be opened for writing.
bool PrepareExportFile(QString *path);
