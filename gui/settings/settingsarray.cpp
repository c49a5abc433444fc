// The array reads and synced writes of settingsarray.h. GUI thread.
#include "settingsarray.h"

#include <algorithm>

QList<int> BeginReadArrayEntries(QSettings &store, const QString &array) {
  store.beginGroup(array);
  const QStringList groups = store.childGroups();
  store.endGroup();
  const int size = store.beginReadArray(array);
  QList<int> indexes;
  for (const QString &g : groups) {
    bool ok = false;
    // A name that is not a number, such as "size", leaves ok false and is skipped.
    const int stored = g.toInt(&ok);  // entries are stored from 1
    // With a size of 3 and the groups 1, 3 and 7, the result is 0 and 2.
    if (ok && stored >= 1 && stored <= size) indexes.append(stored - 1);
  }
  // Group names come in text order, where "10" precedes "2".
  std::sort(indexes.begin(), indexes.end());
  return indexes;
}

void WriteAndSync(QSettings &store, const QString &key, const QVariant &value) {
  store.setValue(key, value);
  store.sync();
}

void RemoveAndSync(QSettings &store, const QString &key) {
  store.remove(key);
  store.sync();
}
