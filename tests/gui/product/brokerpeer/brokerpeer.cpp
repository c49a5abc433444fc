// A small program around the instance broker for the single-instance tests. Arguments: an
// optional launch link. With VANTRO_TEST_START_AT (milliseconds since the epoch) it waits until
// then, so that several starts race for real. Prints "result=N" with startOrForward's answer;
// a listening instance then prints "launch <url>" and "activation" for what it receives, and
// ends when its standard input closes.
#include "productinstancebroker.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QSocketNotifier>
#include <QThread>
#include <QUrl>

#include <cstdio>
#include <unistd.h>

int main(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  const QByteArray startAt = qgetenv("VANTRO_TEST_START_AT");
  if (!startAt.isEmpty()) {
    const qint64 wait = startAt.toLongLong() - QDateTime::currentMSecsSinceEpoch();
    if (wait > 0 && wait < 10000) QThread::msleep(static_cast<unsigned long>(wait));
  }
  const QUrl link = argc > 1 ? QUrl(QString::fromLocal8Bit(argv[1]), QUrl::TolerantMode) : QUrl();
  ProductInstanceBroker broker;
  const int result = broker.startOrForward(link);
  std::printf("result=%d\n", result);
  std::fflush(stdout);
  if (result != ProductInstanceBroker::Listening) return result;
  QObject::connect(&broker, &ProductInstanceBroker::launchRequested, [](const QUrl &url) {
    std::printf("launch %s\n", url.toEncoded().constData());
    std::fflush(stdout);
  });
  QObject::connect(&broker, &ProductInstanceBroker::activationRequested, [] {
    std::printf("activation\n");
    std::fflush(stdout);
  });
  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  QObject::connect(&input, &QSocketNotifier::activated, [&] {
    char buf[256];
    if (read(STDIN_FILENO, buf, sizeof buf) <= 0) app.quit();
  });
  return app.exec();
}
