// The session service's queue of demo sessions, as the client's demo link meets it:
// POST /api/demo/native-bind takes the demo token and the device's signal and hands out a watch
// token; GET /api/demo/native-watch with that token as bearer answers the queue entry: waiting
// at the first watch, then called with a run, the launch token of the service's sessions and a
// connect-by time two minutes ahead. Runs on the HTTPS server's connection threads; the queue's
// state is guarded by `lock_`.
#pragma once

#include <mutex>
#include <string>

#include "fakewebapi.h"

namespace vantro_service {

class DemoQueue {
 public:
  // `demo_token`: the token of the demo link (43 of A-Z a-z 0-9 _ -); `launch_token`: the one
  // a called entry hands out.
  DemoQueue(std::string demo_token, std::string launch_token);

  // Whether the request is one of the queue's; then *answer holds the reply.
  bool handle(const fakewebapi::Request &request, fakewebapi::Response *answer);

 private:
  fakewebapi::Response bind(const fakewebapi::Request &request);
  fakewebapi::Response watch(const fakewebapi::Request &request);

  const std::string demo_token_;
  const std::string launch_token_;
  std::mutex lock_;
  std::string watch_token_;  // guarded by lock_; empty until a bind
  int watches_ = 0;          // guarded by lock_: watches since the bind
  int runs_ = 0;             // guarded by lock_: runs called so far
};

}  // namespace vantro_service
