// The session service's answers for the roads a test steers: a transfer of the session to
// another device (the watch's 202 with a handoff description, then the client's acknowledgement
// at the handoff address) and a resume of the console (the watch reports a new visual-state
// generation, the next poll the running console of that generation). POST /stack/transfer and
// POST /stack/resume arm them for every active session. Runs on the HTTPS server's connection
// threads; the road table is guarded by `lock_`.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <QJsonObject>

#include "fakewebapi.h"

namespace vantro_service {

class SessionRoads {
 public:
  // The control requests; they arm the road for each of `ids`.
  fakewebapi::Response arm_transfer(const std::vector<std::string> &ids);
  fakewebapi::Response arm_resume(const std::vector<std::string> &ids);

  // A watch reply of an armed road for the session, or none (the ordinary answer goes out).
  // `origin` is the address the client reached the service at.
  std::optional<fakewebapi::Response> watch_answer(const std::string &id, const std::string &origin);
  // Members that the poll's record gains: the visual state after a resume.
  void add_to_record(const std::string &id, QJsonObject *record);
  // POST .../handoff: the acknowledgement of a transfer; `*ended` tells the caller to end the
  // session.
  fakewebapi::Response handoff(const fakewebapi::Request &request, const std::string &id, bool *ended);

 private:
  struct Road {
    int64_t access_generation = 0;  // a transfer is offered with this generation; 0: none
    std::string handoff_key;        // the handoff address's query value
    int64_t visual_generation = 0;  // the console's visual state after the last resume
    bool resuming = false;          // the watch reports the resume until the next poll
  };
  std::mutex lock_;
  std::map<std::string, Road> roads_;  // by session id; guarded by lock_
  int64_t next_access_generation_ = 7;  // guarded by lock_
};

}  // namespace vantro_service
