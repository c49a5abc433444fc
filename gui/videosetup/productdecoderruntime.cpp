// The product decoder choice and crash guard (see productdecoderruntime.h). GUI thread.
#include "productdecoderruntime.h"

#include <QCoreApplication>

namespace {

const QString kAttemptActive = QStringLiteral("vantro/graphics/decoder_attempt/active");
const QString kAttemptContext = QStringLiteral("vantro/graphics/decoder_attempt/context");
const QString kAttemptName = QStringLiteral("vantro/graphics/decoder_attempt/name");
const QString kQuarantineContext = QStringLiteral("vantro/graphics/decoder_quarantine/context");
const QString kQuarantineNames = QStringLiteral("vantro/graphics/decoder_quarantine/names");

// A flag reads true only as a boolean true or the text the store writes for it.
bool readFlag(const QSettings &store, const QString &key) {
  const QVariant value = store.value(key);
  if (value.typeId() == QMetaType::Bool) return value.toBool();
  if (value.typeId() == QMetaType::QString) return value.toString() == QLatin1String("true");
  return false;
}

QString readText(const QSettings &store, const QString &key) {
  const QVariant value = store.value(key);
  return value.typeId() == QMetaType::QString ? value.toString() : QString();
}

// A list of one name comes back from a text store as that name alone.
QStringList readList(const QSettings &store, const QString &key) {
  const QVariant value = store.value(key);
  if (value.typeId() == QMetaType::QStringList) return value.toStringList();
  if (value.typeId() == QMetaType::QString && !value.toString().isEmpty()) return {value.toString()};
  return {};
}

// The quarantine list valid for context; a list of another context is removed.
QStringList quarantineNames(QSettings &store, const QString &context) {
  if (readText(store, kQuarantineContext) == context) return readList(store, kQuarantineNames);
  store.remove(kQuarantineContext);
  store.remove(kQuarantineNames);
  return {};
}

void clearAttempt(QSettings &store) {
  store.remove(kAttemptActive);
  store.remove(kAttemptContext);
  store.remove(kAttemptName);
}

void writeQuarantine(QSettings &store, const QString &context, const QStringList &names) {
  store.setValue(kQuarantineContext, context);
  store.setValue(kQuarantineNames, names);
}

}  // namespace

namespace ProductDecoderRuntime {

QString attemptContext(const QString &gpuIdentity) {
  return QStringLiteral("%1|%2")
      .arg(gpuIdentity.isEmpty() ? QStringLiteral("unknown") : gpuIdentity, QCoreApplication::applicationVersion());
}

WindowsDecoderSelection selectWindowsDecoder(const QString &requested, const QStringList &available,
                                             const QStringList &quarantined) {
  const QString name = requested.trimmed().toLower();
  if (name.isEmpty() || name == QLatin1String("none")) return {QString(), QStringLiteral("software_requested")};
  if (name == QLatin1String("auto")) return {QString(), QStringLiteral("auto_software_safe_default")};
  if (!available.contains(name, Qt::CaseSensitive) || quarantined.contains(name, Qt::CaseSensitive))
    return {QString(), QStringLiteral("software_fallback")};
  return {name, QStringLiteral("explicit")};
}

void beginAttempt(QSettings &store, const QString &context, const QString &decoder) {
  clearAttempt(store);
  if (!decoder.isEmpty()) {
    store.setValue(kAttemptActive, true);
    store.setValue(kAttemptContext, context);
    store.setValue(kAttemptName, decoder);
  }
  store.sync();
}

void completeAttempt(QSettings &store) {
  clearAttempt(store);
  store.sync();
}

QStringList consumeInterruptedAttempt(QSettings &store, const QString &context) {
  QStringList names = quarantineNames(store, context);
  const bool active = readFlag(store, kAttemptActive);
  const QString attemptContext = readText(store, kAttemptContext);
  const QString attemptName = readText(store, kAttemptName);
  clearAttempt(store);
  if (active && attemptContext == context && !attemptName.isEmpty() && !names.contains(attemptName, Qt::CaseSensitive)) {
    names.append(attemptName);
    writeQuarantine(store, context, names);
  }
  store.sync();
  return names;
}

void quarantineAttempt(QSettings &store, const QString &context, const QString &decoder) {
  QStringList names = quarantineNames(store, context);
  if (!decoder.isEmpty() && !names.contains(decoder, Qt::CaseSensitive)) names.append(decoder);
  clearAttempt(store);
  writeQuarantine(store, context, names);
  store.sync();
}

}  // namespace ProductDecoderRuntime
