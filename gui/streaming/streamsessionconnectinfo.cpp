// The address test and the chord masks of the connect info.
#include "streamsessionconnectinfo.h"

bool StreamSessionHostIsLocal(const QString &host) {
  if (host.contains(QLatin1Char('.'))) {
    if (host.startsWith(QLatin1String("10.")) || host.startsWith(QLatin1String("192.168."))) return true;
    for (int second = 16; second <= 31; ++second) {
      if (host.startsWith(QStringLiteral("172.%1.").arg(second))) return true;
    }
    return false;
  }
  if (host.contains(QLatin1Char(':'))) {
    return host.startsWith(QLatin1String("FC"), Qt::CaseInsensitive) ||
           host.startsWith(QLatin1String("FD"), Qt::CaseInsensitive);
  }
  return false;
}

uint32_t StreamSessionDpadShortcutMask(int value) {
  if (value < 1 || value > 32) return 0;
  return 1u << (value - 1);
}
