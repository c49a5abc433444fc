// The decoder crash guard from a process of its own, on the app store of $XDG_CONFIG_HOME.
//   crash CONTEXT NAME        opens an attempt, then aborts as a crashing driver would
//   quarantine CONTEXT NAME   quarantines, prints "done=true" and waits for its standard input
//                             to close before it ends
//   read                      prints the five records
#include "productdecoderruntime.h"

#include <QCoreApplication>
#include <QSettings>

#include <cstdio>
#include <cstdlib>

namespace {

void print(const char *key, const QString &value) {
  std::printf("%s=%s\n", key, value.toUtf8().constData());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  QCoreApplication::setOrganizationName(QStringLiteral("Marlesk Games"));
  QCoreApplication::setApplicationName(QStringLiteral("Vantro"));
  QCoreApplication::setApplicationVersion(QStringLiteral("0.6.17"));
  const QStringList args = app.arguments().mid(1);
  QSettings store;
  const QString mode = args.value(0);
  if (mode == QLatin1String("crash")) {
    ProductDecoderRuntime::beginAttempt(store, args.value(1), args.value(2));
    std::abort();
  }
  if (mode == QLatin1String("quarantine")) {
    ProductDecoderRuntime::quarantineAttempt(store, args.value(1), args.value(2));
    print("done", "true");
    while (std::getchar() != EOF) {
    }
    return 0;
  }
  if (mode == QLatin1String("read")) {
    const QString prefix = QStringLiteral("vantro/graphics/");
    for (const char *key : {"decoder_attempt/active", "decoder_attempt/context", "decoder_attempt/name",
                            "decoder_quarantine/context", "decoder_quarantine/names"}) {
      const QVariant value = store.value(prefix + QLatin1String(key));
      print(key, value.isValid() ? value.toStringList().join(QLatin1Char(',')) : QStringLiteral("<absent>"));
    }
    return 0;
  }
  return 2;
}
