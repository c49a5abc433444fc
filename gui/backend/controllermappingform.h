// The three text forms of a game-controller mapping and the edit of one binding, as plain
// functions over the editor's maps. SDL form: GUID, name, then "key:value[:value...]" entries.
// Stored form (kept in the settings under the VID/PID): the name, then ",key:value" for every
// bound value in ascending key order. Registered form (handed to SDL): GUID, "," and the stored
// form. Any thread; no state.
#pragma once

#include <QMap>
#include <QString>
#include <QStringList>

#include <array>

namespace mappingform {

using Entries = QMap<QString, QStringList>;      // SDL key -> bound values, in order
using ByPhysical = QMap<QString, QString>;       // bound value -> element key ("" when unbound)

// One HapticPad element that a physical input can be bound to: its value in the settings'
// controller-button numbering and its SDL key. Share and Guide are known but cannot be changed.
struct Element {
  int value;
  const char *key;
  bool change_only;
};
inline constexpr int kElementCount = 23;
extern const std::array<Element, kElementCount> kElements;

// The SDL key of an element value; empty for a value outside the table.
QString keyOf(int value);
// Whether a value names Share or Guide, which the editor never rebinds.
bool refusedElement(int value);
// False for the keys that describe the mapping rather than bind an input: "crc", "platform",
// "type", "hint" and those beginning with "sdk".
bool isElementKey(const QString &key);

// The name shown and stored for a mapping's name field: "*" stands for the device's own name
// (type), and an empty device name for "Unidentified Controller".
QString deviceName(const QString &field, const QString &type);

// Adds the "key:value..." fields to entries (after what each key already holds) and, for element
// keys, every value to by_physical. A field without ":" is skipped. The value of a non-element
// key is kept whole: a hint such as "hint:!NAME:=1" is one value, not two.
void addEntries(const QStringList &fields, Entries &entries, ByPhysical *by_physical);

QString storedForm(const QString &name, const Entries &entries);
// SDL 2.26 appends its own "crc:" entry to a mapping that has none without a separating comma,
// gluing it to the last entry; such a mapping is handed over with a trailing "," so that the
// entry stays a field of its own.
QString registeredForm(const QString &guid, const QString &stored);
// An SDL-form mapping rewritten in stored form, name resolved as deviceName does; empty when it
// has fewer than two fields.
QString storedFormOfSdl(const QString &sdl_text, const QString &type);

// Binds physical to the element key in column (0 first binding, 1 second): taken off the element
// it was bound to (whose key goes when that was its only binding), replacing the binding that
// was in that column. Returns false when nothing changed (physical already bound to key).
bool bind(Entries &entries, ByPhysical &by_physical, const QString &key, const QString &physical, int column);

}  // namespace mappingform
