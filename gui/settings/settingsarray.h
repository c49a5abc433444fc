// Reading Qt settings arrays without trusting their stored size: a hand-edited or damaged size
// (negative, or far beyond the entries) must not drive a loop of billions.
#pragma once

#include <QList>
#include <QSettings>
#include <QString>

// Opens the array for reading (the caller ends it with endArray()) and returns the indexes,
// ascending, of the entries below the stored size that exist in the store.
QList<int> BeginReadArrayEntries(QSettings &store, const QString &array);
