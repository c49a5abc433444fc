// The transfer and resume roads of the session service; see session_roads.h.
#include "session_roads.h"

#include <QByteArray>
#include <QJsonDocument>

#include "service_replies.h"
#include "session_service.h"

namespace vantro_service {
namespace {

// Keeps one entry per session for the events a test arms and turns it into replies: arming writes
// the entry, the watch reads it, and a later poll or handoff settles it. An offered transfer is
// repeated to the watch until a matching acknowledgement removes the entry; a resume is repeated
// until a poll picks up the running state. Each method holds `lock_` for its whole run, so a road
// is never seen half armed.
constexpr char kSessionsPath[] = "/api/client/sessions/";
constexpr int kHandoffSeconds = 30;  // the client acknowledges within this, or drops the session anyway
constexpr int kWatchRetryMs = 3000;

}  // namespace

// Arming again replaces both the number and the key, so the address of an earlier offer is then
// refused. The counter is shared by the sessions: on a fresh table two ids get 7 and 8, and arming
// them again gives 9 and 10.
fakewebapi::Response SessionRoads::arm_transfer(const std::vector<std::string> &ids) {
  std::lock_guard<std::mutex> guard(lock_);
  for (const std::string &id : ids) {
    Road &road = roads_[id];
    road.access_generation = next_access_generation_++;
    road.handoff_key = random_hex(8);
    log_line("session " + id + ": transfer offered, access generation " + std::to_string(road.access_generation));
  }
  return reply(200, QJsonObject{{"armed", static_cast<int>(ids.size())}});
}

fakewebapi::Response SessionRoads::arm_resume(const std::vector<std::string> &ids) {
  std::lock_guard<std::mutex> guard(lock_);
  for (const std::string &id : ids) {
    Road &road = roads_[id];
    // Counted per session, unlike the access generation: the first resume gives 1, the next 2.
    // Zero means that no resume is on record.
    road.visual_generation++;
    road.resuming = true;
    log_line("session " + id + ": console resuming, generation " + std::to_string(road.visual_generation));
  }
  return reply(200, QJsonObject{{"armed", static_cast<int>(ids.size())}});
}

std::optional<fakewebapi::Response> SessionRoads::watch_answer(const std::string &id, const std::string &origin) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = roads_.find(id);
  if (it == roads_.end()) return std::nullopt;
  const Road &road = it->second;
  // A transfer goes before a resume when both are armed. Nothing is changed here, so a repeated
  // watch gets the same key and generation, with a deadline counted afresh.
  if (road.access_generation > 0) {
    // The session goes to another device: 202 with where and until when to acknowledge it.
    return reply(202, QJsonObject{
                          {"status", "ACTIVE"},
                          {"code", "SESSION_TRANSFER_OUT_REQUESTED"},
                          {"handoffUrl", QString::fromStdString(origin + kSessionsPath + id + "/handoff?handoff=" +
                                                                road.handoff_key)},
                          {"handoffDeadline", QString::fromStdString(iso_in(kHandoffSeconds))},
                          {"serverTime", QString::fromStdString(iso_now())},
                          {"accessGeneration", static_cast<qint64>(road.access_generation)},
                      });
  }
  if (road.resuming) {
    return reply(200, QJsonObject{{"status", "ACTIVE"},
                                  {"serverTime", QString::fromStdString(iso_now())},
                                  {"visualState", QJsonObject{{"phase", "RESUMING"},
                                                              {"generation", static_cast<qint64>(road.visual_generation)}}},
                                  {"retryAfterMs", kWatchRetryMs}});
  }
  return std::nullopt;
}

void SessionRoads::add_to_record(const std::string &id, QJsonObject *record) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = roads_.find(id);
  if (it == roads_.end() || it->second.visual_generation == 0) return;
  Road &road = it->second;
  if (road.resuming) log_line("session " + id + ": polled again after the resume");
  // The generation stays, so later polls keep reporting RUNNING with the same number, while the
  // line above is logged once per resume.
  road.resuming = false;
  record->insert("visualState", QJsonObject{{"phase", "RUNNING"},
                                            {"generation", static_cast<qint64>(road.visual_generation)}});
}

fakewebapi::Response SessionRoads::handoff(const fakewebapi::Request &request, const std::string &id, bool *ended) {
  *ended = false;
  std::lock_guard<std::mutex> guard(lock_);
  auto it = roads_.find(id);
  if (it == roads_.end() || it->second.access_generation == 0)
    return error(409, "SESSION_TRANSFER_HANDOFF_NOT_FOUND", "Nenhuma transferencia pendente.");
  const Road &road = it->second;
  // The acknowledgement as the client must send it, byte for byte.
  const std::string body = "{\"accessGeneration\":" + std::to_string(road.access_generation) + "}";
  std::string wrong;
  // The first mismatch is the one logged, and a refusal leaves the road armed, so the client can
  // try again. For generation 7 the body must be exactly {"accessGeneration":7}, without spaces.
  if (request.query != "handoff=" + road.handoff_key) wrong = "query " + request.query;
  else if (request.header("Accept") != "application/json") wrong = "Accept " + request.header("Accept");
  else if (request.header("Content-Type") != "application/json") wrong = "Content-Type " + request.header("Content-Type");
  else if (request.body != body) wrong = "body " + request.body;
  if (!wrong.empty()) {
    log_line("session " + id + ": handoff refused: " + wrong);
    return error(400, nullptr, "Confirmacao invalida.");
  }
  log_line("session " + id + ": handed off, access generation " + std::to_string(road.access_generation));
  // `road` refers into this entry, so it is logged before the erase and must not be used after it.
  // A repeated acknowledgement finds no entry and gets the 409.
  roads_.erase(it);
  *ended = true;
  return reply(200, QJsonObject{{"ok", true}});
}

}  // namespace vantro_service
