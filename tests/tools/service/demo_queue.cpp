// The demo queue's routes; see demo_queue.h.
#include "demo_queue.h"

#include <QJsonObject>

#include <cctype>

#include "service_replies.h"
#include "session_service.h"

namespace vantro_service {
namespace {

constexpr char kBindPath[] = "/api/demo/native-bind";
constexpr char kWatchPath[] = "/api/demo/native-watch";
constexpr int kConnectBySeconds = 120;

// Uppercase A to F is refused too, and so is an empty text when `size` is not 0.
bool lower_hex(const std::string &text, size_t size) {
  if (text.size() != size) return false;
  for (char c : text)
    if (!isdigit(static_cast<unsigned char>(c)) && (c < 'a' || c > 'f')) return false;
  return true;
}

// 43 characters of the URL-safe alphabet, as the client takes a watch token.
std::string watch_token() {
  const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // Two hex digits make one letter, so at least 86 are needed for all 43 pairs. As 256 is a
  // multiple of 64, each letter stands for four byte values: "ff" is 255, and 255 % 64 = 63 gives
  // '_'.
  const std::string hex = random_hex(43);
  std::string token;
  for (size_t i = 0; i < 43; ++i) token += kLetters[std::stoi(hex.substr(2 * i, 2), nullptr, 16) % 64];
  return token;
}

}  // namespace

DemoQueue::DemoQueue(std::string demo_token, std::string launch_token)
    : demo_token_(std::move(demo_token)), launch_token_(std::move(launch_token)) {}

// A known path with the wrong method still belongs to the queue and gets a 405 with true; on false
// *answer is untouched, so the caller can try other routes.
bool DemoQueue::handle(const fakewebapi::Request &request, fakewebapi::Response *answer) {
  if (request.path == kBindPath) {
    *answer = request.method == "POST" ? bind(request) : error(405, nullptr, "Metodo nao permitido.");
    return true;
  }
  if (request.path == kWatchPath) {
    *answer = request.method == "GET" ? watch(request) : error(405, nullptr, "Metodo nao permitido.");
    return true;
  }
  return false;
}

fakewebapi::Response DemoQueue::bind(const fakewebapi::Request &request) {
  if (request.header("Content-Type") != "application/json") return error(415, nullptr, "JSON esperado.");
  // The bind as the client must send it, byte for byte: the members in this order, compact.
  const std::string head = "{\"token\":\"" + demo_token_ + "\",\"platform\":\"WINDOWS\",\"deviceSignal\":\"";
  const std::string tail = "\",\"inputProtocol\":1,\"visualProtocol\":1}";
  const std::string &body = request.body;
  // The size is compared first, so the subtraction for the tail cannot wrap below zero on a short
  // body.
  const bool framed = body.size() == head.size() + 64 + tail.size() && body.compare(0, head.size(), head) == 0 &&
                      body.compare(body.size() - tail.size(), tail.size(), tail) == 0;
  // A body with the wrong frame leaves the signal empty, which lower_hex then refuses, so both
  // kinds of bad bind share one answer.
  const std::string signal = framed ? body.substr(head.size(), 64) : std::string();
  if (!lower_hex(signal, 64)) {
    log_line("demo: bind refused: " + body.substr(0, 300));
    return error(400, "DEMO_BIND_INVALID", "Pedido de teste invalido.");
  }
  // Token and count change under one lock, so no watch sees a new token with the old count. A new
  // bind voids the earlier watch token and starts again at WAITING; runs_ goes on counting, so run
  // ids do not repeat.
  std::lock_guard<std::mutex> guard(lock_);
  watch_token_ = watch_token();
  watches_ = 0;
  log_line("demo: bound device " + signal);
  return reply(200, QJsonObject{{"watchToken", QString::fromStdString(watch_token_)}});
}

fakewebapi::Response DemoQueue::watch(const fakewebapi::Request &request) {
  std::lock_guard<std::mutex> guard(lock_);
  // Before the first bind watch_token_ is empty and would equal an empty bearer, hence the
  // separate test.
  if (watch_token_.empty() || bearer_of(request) != watch_token_) return error(401, nullptr, "Credencial invalida.");
  if (watches_++ == 0) {
    log_line("demo: waiting");
    return reply(200, QJsonObject{{"entry", QJsonObject{{"state", "WAITING"}}}});
  }
  // Called: the same run on every later watch (the client hands it over once).
  if (watches_ == 2) {
    // Only the second watch after a bind opens a run; the third and later ones repeat its id.
    ++runs_;
    log_line("demo: called run-" + std::to_string(runs_));
  }
  // Worked out anew at each watch, so the time moves ahead while the run id stays the same.
  const std::string connect_by = iso_in(kConnectBySeconds);
  const QJsonObject run{{"id", QString::fromStdString("run-" + std::to_string(runs_))},
                        {"connectBy", QString::fromStdString(connect_by)}};
  return reply(200, QJsonObject{{"launchToken", QString::fromStdString(launch_token_)},
                                {"entry", QJsonObject{{"state", "CALLED"}, {"run", run}}}});
}

}  // namespace vantro_service
