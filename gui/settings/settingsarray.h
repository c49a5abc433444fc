// Reading and writing Qt settings arrays and single values, shared by Settings and its stores.
// Reads do not trust a stored size: a hand-edited or damaged size (negative, or far beyond the
// entries) must not drive a loop of billions. GUI thread (the stores' thread).
#pragma once

#include <QList>
#include <QSettings>
#include <QString>
#include <QVariant>

// Opens the array for reading (the caller ends it with endArray()) and returns the indexes,
// ascending, of the entries below the stored size that exist in the store.
QList<int> BeginReadArrayEntries(QSettings &store, const QString &array);

// Writes one map as an array, entries in map order from index 0, and syncs the store.
template <typename Map, typename WriteEntry>
void WriteArray(QSettings &store, const char *array, const Map &map, WriteEntry write) {
  store.beginWriteArray(array);
  int i = 0;
  for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
    store.setArrayIndex(i++);
    write(it);
  }
  store.endArray();
  store.sync();
}

// Writes (removes) one value and syncs the store, so that another process sees it at once.
void WriteAndSync(QSettings &store, const QString &key, const QVariant &value);
void RemoveAndSync(QSettings &store, const QString &key);
