// The fake demo queue; see fakedemoqueue.h.
#include "fakedemoqueue.h"

namespace fakewebapi {

FakeDemoQueue::FakeDemoQueue(FakeWebApi &fake) {
  bind_answer_.body = std::string("{\"watchToken\":\"") + kWatchToken + "\"}";
  watch_.push_back(state("WAITING"));
  fake.set_handler([this](const Request &request) { return answer(request); });
}

void FakeDemoQueue::set_bind_answer(Response answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  bind_answer_ = std::move(answer);
}

void FakeDemoQueue::push_watch(Response answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  watch_.push_back(std::move(answer));
}

void FakeDemoQueue::clear_watch() {
  std::lock_guard<std::mutex> lock(mutex_);
  watch_.clear();
}

Response FakeDemoQueue::called(const std::string &run, const std::string &launch_token, const std::string &connect_by) {
  Response r;
  r.body = "{\"launchToken\":\"" + launch_token + "\",\"entry\":{\"state\":\"CALLED\",\"run\":{\"id\":\"" + run + "\"" +
           (connect_by.empty() ? "" : ",\"connectBy\":\"" + connect_by + "\"") + "}}}";
  return r;
}

Response FakeDemoQueue::state(const std::string &state, const std::string &reason) {
  Response r;
  r.body = "{\"entry\":{\"state\":\"" + state + "\"" + (reason.empty() ? "" : ",\"reason\":\"" + reason + "\"") + "}}";
  return r;
}

Response FakeDemoQueue::answer(const Request &request) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (request.method == "POST" && request.path == "/api/demo/native-bind") return bind_answer_;
  if (request.method == "GET" && request.path == "/api/demo/native-watch") {
    if (request.header("Authorization") != std::string("Bearer ") + kWatchToken) {
      Response refused;
      refused.status = 401;
      return refused;
    }
    if (watch_.empty()) return state("WAITING");
    Response next = watch_.front();
    if (watch_.size() > 1) watch_.pop_front();
    return next;
  }
  Response missing;
  missing.status = 404;
  return missing;
}

}  // namespace fakewebapi
