// Mapping texts and the binding edit of the controller mapping editor. No state; any thread.
#include "controllermappingform.h"

namespace mappingform {

const std::array<Element, kElementCount> kElements = {{
    {0x1, "a", false},
    {0x2, "b", false},
    {0x4, "x", false},
    {0x8, "y", false},
    {0x10, "dpleft", false},
    {0x20, "dpright", false},
    {0x40, "dpup", false},
    {0x80, "dpdown", false},
    {0x100, "leftshoulder", false},
    {0x200, "rightshoulder", false},
    {0x400, "leftstick", false},
    {0x800, "rightstick", false},
    {0x1000, "start", false},
    {0x2000, "back", true},
    {0x4000, "touchpad", false},
    {0x8000, "guide", true},
    {0x10000, "lefttrigger", false},
    {0x20000, "righttrigger", false},
    {0x4000000, "leftx", false},
    {0x8000000, "lefty", false},
    {0x10000000, "rightx", false},
    {0x20000000, "righty", false},
    {0x40000000, "misc1", false},
}};

namespace {

constexpr int kShare = 0x2000;
constexpr int kGuide = 0x8000;

}  // namespace

QString keyOf(int value) {
  for (const Element &e : kElements)
    if (e.value == value) return QString::fromLatin1(e.key);
  return QString();
}

bool refusedElement(int value) { return (value & (kShare | kGuide)) != 0; }

bool isElementKey(const QString &key) {
  return key != QLatin1String("crc") && key != QLatin1String("platform") && key != QLatin1String("type") &&
         key != QLatin1String("hint") && !key.startsWith(QLatin1String("sdk"));
}

QString deviceName(const QString &field, const QString &type) {
  if (field != QLatin1String("*")) return field;
  return type.isEmpty() ? QStringLiteral("Unidentified Controller") : type;
}

void addEntries(const QStringList &fields, Entries &entries, ByPhysical *by_physical) {
  for (const QString &field : fields) {
    const qsizetype colon = field.indexOf(QLatin1Char(':'));
    if (colon < 0) continue;
    const QString key = field.left(colon);
    const QString rest = field.mid(colon + 1);
    const bool element = isElementKey(key);
    const QStringList values = element ? rest.split(QLatin1Char(':')) : QStringList{rest};
    entries[key].append(values);
    if (!element || !by_physical) continue;
    for (const QString &v : values) by_physical->insert(v, key);
  }
}

QString storedForm(const QString &name, const Entries &entries) {
  QString text = name;
  for (auto it = entries.cbegin(); it != entries.cend(); ++it)
    for (const QString &v : it.value()) text += QLatin1Char(',') + it.key() + QLatin1Char(':') + v;
  return text;
}

QString registeredForm(const QString &guid, const QString &stored) {
  QString text = guid + QLatin1Char(',') + stored;
  // A name without entries stays as it is: SDL refuses it either way.
  const bool has_entries = stored.contains(QLatin1Char(','));
  if (has_entries && !stored.contains(QLatin1String(",crc:")) && !stored.endsWith(QLatin1Char(',')))
    text += QLatin1Char(',');
  return text;
}

QString storedFormOfSdl(const QString &sdl_text, const QString &type) {
  QStringList fields = sdl_text.split(QLatin1Char(','));
  if (fields.size() < 2) return QString();
  fields.removeFirst();
  const QString name = deviceName(fields.takeFirst(), type);
  Entries entries;
  addEntries(fields, entries, nullptr);
  return storedForm(name, entries);
}

bool bind(Entries &entries, ByPhysical &by_physical, const QString &key, const QString &physical, int column) {
  const QString old = by_physical.value(physical);
  if (old == key) return false;
  if (!old.isEmpty()) {
    QStringList held = entries.value(old);
    if (held.size() < 2) {
      entries.remove(old);
    } else {
      held.removeOne(physical);
      entries.insert(old, held);
    }
  }
  QStringList list = entries.value(key);
  if (column >= 0 && column < list.size()) {
    by_physical.insert(list.at(column), QString());
    list.removeAt(column);
  }
  if (column == 0)
    list.prepend(physical);
  else
    list.append(physical);
  entries.insert(key, list);
  by_physical.insert(physical, key);
  return true;
}

}  // namespace mappingform
