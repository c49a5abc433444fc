// Ends the product shell in order when the program is asked to end from outside its window
// (SIGINT, SIGTERM): as the window's close does, a running stream is stopped and the service
// told, then the event loop ends once the stream is gone (or after a short bound), so the
// shell's teardown writes the settings and the session client sends its closing report.
// A second request ends the loop at once. GUI thread.
#pragma once

#include <QObject>

class QmlBackend;
class QSocketNotifier;

class ProductTerminationWatch : public QObject {
 public:
  explicit ProductTerminationWatch(QmlBackend *backend, QObject *parent = nullptr);

 private:
  void requested();
  void endLoop();

  QmlBackend *backend;
  QSocketNotifier *notifier = nullptr;
  int fd = -1;
  bool ending = false;
};
