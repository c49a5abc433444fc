// GPU maker from the OpenGL vendor text (see glvendor.h).
#include "glvendor.h"

#include <QRegularExpression>

GlVendor glVendorKind(const QString &vendor) {
  const QString lower = vendor.toLower();
  static const QRegularExpression atiWord(QStringLiteral("\\bati\\b"));
  if (lower.contains(QLatin1String("amd")) || atiWord.match(lower).hasMatch()) return GlVendor::Amd;
  if (lower.contains(QLatin1String("nvidia"))) return GlVendor::Nvidia;
  return GlVendor::Other;
}
