// Shared pieces of the session tests: the application object with the product's names and
// its settings under a temporary XDG_CONFIG_HOME, the manual time source (manual_time_source.h),
// and the fake session service with its certificate trusted by Qt.
#pragma once

#include <QCoreApplication>
#include <QDateTime>
#include <QObject>
#include <QPointer>

#include <deque>
#include <functional>
#include <mutex>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fakewebapi.h"
#include "manual_time_source.h"
#include "test_app.h"

namespace product_test {

// The process's application object with the product's names; the settings store lives in
// configHome(). Call before anything reads settings.
QCoreApplication *sessionApp();
// The temporary configuration folder the settings store lives in.
QString configHome();

// Runs the event loop until the fake has seen `count` requests of method and path.
bool waitForRequest(fakewebapi::FakeWebApi &fake, const std::string &method, const std::string &path,
                    size_t count = 1, int timeoutMs = 5000);

// The fake session service with its certificate added to Qt's default TLS configuration.
std::unique_ptr<fakewebapi::FakeWebApi> startFake();

fakewebapi::Response json(int status, const std::string &body);

// Scripted routes of the fake session service: each "METHOD /path" (or "METHOD /path?query",
// which goes first) answers its replies in order and repeats the last one; unknown routes
// answer 404. Safe from the fake's threads.
class ScriptedService {
 public:
  explicit ScriptedService(fakewebapi::FakeWebApi &fake);
  void script(const std::string &route, std::vector<fakewebapi::Response> replies);
  void append(const std::string &route, fakewebapi::Response reply);
  // How many requests were given a reply that never answers (the connection stays open).
  size_t held();

 private:
  std::mutex lock;
  size_t heldCount = 0;
  std::map<std::string, std::deque<fakewebapi::Response>> routes;
};

}  // namespace product_test
