// The service's demo queue as the fake session service answers it: "/api/demo/native-bind"
// hands out a watch token, "/api/demo/native-watch" answers with the test's scripted entries
// (the last one repeats) to requests that carry that token as bearer. Thread-safe: the fake's
// connection threads answer while the test scripts.
#pragma once

#include <deque>
#include <mutex>
#include <string>

#include "fakewebapi.h"

namespace fakewebapi {

class FakeDemoQueue {
 public:
  // Installs the queue as the fake's handler; other paths answer 404.
  explicit FakeDemoQueue(FakeWebApi &fake);

  static constexpr char kWatchToken[] = "watch-token-0123456789-abcdefghijklmnopqrst";

  void set_bind_answer(Response answer);
  // Watch answers in order; the last stays.
  void push_watch(Response answer);
  void clear_watch();
  // A watch answer of state "CALLED" for a run, with launch token and connect-by (ISO text, may be "").
  static Response called(const std::string &run, const std::string &launch_token, const std::string &connect_by);
  static Response state(const std::string &state, const std::string &reason = "");

 private:
  Response answer(const Request &request);

  std::mutex mutex_;
  Response bind_answer_;
  std::deque<Response> watch_;
};

}  // namespace fakewebapi
