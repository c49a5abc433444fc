// The session service's routes; runs on the HTTPS server's connection threads.
#include "session_service.h"

#include <openssl/rand.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "auth_doc.h"
#include "portal_page.h"
#include "service_replies.h"

// Takes a request through exact routes first, then the demo queue, then the calls on a single
// session. A redeem checks the launch token, registers the client's key with the gateway and
// stores a session with its signed record; the client then polls, watches and reports with the
// status token from that reply. Session calls work on a copy taken under `lock_`, and the roads
// may replace or extend the watch and poll answers. The session lock and the roads' lock are taken
// one after the other, never nested, which keeps their order from mattering. Ended sessions stay
// in the table, marked as ended.
extern char **environ;

namespace vantro_service {
namespace {

constexpr char kRedeemPath[] = "/api/client/sessions/redeem";
constexpr char kSessionsPath[] = "/api/client/sessions/";
constexpr int kPollRetryMs = 250;
constexpr int kWatchRetryMs = 3000;
constexpr int kPeerCommandLimitMs = 10000;

}  // namespace

// Gives two lowercase digits per byte, so 16 bytes make 32 characters. The padding in "%02x" keeps
// the length fixed: 10 becomes "0a", not "a".
std::string random_hex(size_t bytes) {
  std::vector<uint8_t> raw(bytes);
  RAND_bytes(raw.data(), static_cast<int>(raw.size()));
  std::string hex;
  char two[3];
  for (uint8_t b : raw) {
    snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  return hex;
}

std::string random_uuid() {
  std::string h = random_hex(16);
  // These two digits mark a version 4 UUID of the standard variant. The second is folded into 8,
  // 9, a or b by its character code: 'f' is 102, 102 % 4 is 2, which gives 'a'.
  h[12] = '4';
  h[16] = "89ab"[h[16] % 4];
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

std::string iso_time(time_t seconds, int millis) {
  tm parts{};
  // gmtime_r fills a local struct; plain gmtime shares a static one between the connection
  // threads.
  gmtime_r(&seconds, &parts);
  char buf[40];
  const size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &parts);
  snprintf(buf + n, sizeof buf - n, ".%03dZ", millis);
  return buf;
}

std::string iso_in(int seconds) {
  // Seconds and milliseconds come from one clock reading, so they belong to the same instant.
  // Microseconds are cut, not rounded: 987654 gives 987.
  timeval now{};
  gettimeofday(&now, nullptr);
  return iso_time(now.tv_sec + seconds, static_cast<int>(now.tv_usec / 1000));
}

std::string iso_now() { return iso_in(0); }

std::string json_text(const QJsonObject &object) {
  return QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}

fakewebapi::Response reply(int status, const QJsonObject &body) {
  fakewebapi::Response r;
  r.status = status;
  r.body = json_text(body);
  return r;
}

fakewebapi::Response error(int status, const char *code, const char *message) {
  QJsonObject body{{"message", QString::fromUtf8(message)}};
  if (code) body.insert("code", code);
  return reply(status, body);
}

std::string bearer_of(const fakewebapi::Request &request) {
  const std::string value = request.header("Authorization");
  const std::string prefix = "Bearer ";
  // rfind with position 0 tests only the start of the value. The scheme is matched with its exact
  // case and one space, so "bearer x" counts as no credential.
  return value.rfind(prefix, 0) == 0 ? value.substr(prefix.size()) : std::string();
}

std::string origin_of(const fakewebapi::Request &request) {
  const std::string host = request.header("Host");
  // The host goes into addresses sent back to the client, hence the narrow character set.
  // "localhost:8443" passes; a bracketed IPv6 host such as "[::1]:8443" gives an empty origin.
  return plain_text(host, 1, 259, ".-:") ? "https://" + host : std::string();
}

namespace {

// Turns a base64 key into the 64 hex digits that the peer command takes. Input that does not
// decode, or decodes to a length other than 32 bytes, returns false and leaves `hex` untouched.
bool key_hex(const std::string &base64, std::string *hex) {
  std::vector<uint8_t> raw;
  if (!transport::session::DecodeBase64(base64, &raw) || raw.size() != 32) return false;
  hex->clear();
  char two[3];
  for (uint8_t b : raw) {
    snprintf(two, sizeof two, "%02x", b);
    *hex += two;
  }
  return true;
}

// Runs a program without a shell, so each argument arrives as it is, and returns true only for a
// normal exit with code 0. `argv` must hold at least the program name and outlive the call,
// because `args` points into its strings. The closing null pointer is how the spawn call finds the
// end of the list.
bool run_bounded(const std::vector<std::string> &argv) {
  std::vector<char *> args;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int status = 0;
  // Checks every 20 ms, so up to 500 times before the limit; the count covers the sleeps only, and
  // the real wait can run slightly longer. WNOHANG makes waitpid return 0 while the child still
  // runs.
  for (int waited = 0; waited < kPeerCommandLimitMs; waited += 20) {
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGKILL);
  // Collects the killed child, which would otherwise remain as a zombie process.
  waitpid(pid, &status, 0);
  return false;
}

}  // namespace

bool plain_text(const std::string &text, size_t min, size_t max, const char *extra) {
  if (text.size() < min || text.size() > max) return false;
  for (char c : text)
    if (c == 0 || (!isalnum(static_cast<unsigned char>(c)) && !strchr(extra, c))) return false;
  return true;
}

void log_line(const std::string &text) {
  // One mutex for the whole process keeps lines from different threads apart. Callers may already
  // hold a session or road lock, so nothing in here may take one of those.
  static std::mutex out;
  std::lock_guard<std::mutex> guard(out);
  fprintf(stdout, "%s\n", text.c_str());
  fflush(stdout);
}

// `demo_` reads `config_`, not the moved-from parameter. That works because members are
// initialized in declaration order, and `config_` is declared before `demo_`.
SessionService::SessionService(Config config, EVP_PKEY *key)
    : config_(std::move(config)), key_(key), demo_(config_.demo_token, config_.token) {}

SessionService::~SessionService() { EVP_PKEY_free(key_); }

fakewebapi::Response SessionService::handle(const fakewebapi::Request &request) {
  const std::string &path = request.path;
  if (request.method == "GET" && (path == "/vantro" || path == "/vantro/" || path == "/vantro/teste")) {
    fakewebapi::Response page;
    page.content_type = "text/html; charset=utf-8";
    page.body = portal_page(config_.token);
    log_line("portal: page " + path);
    return page;
  }
  // Must come before the prefix test below, since this path also starts with kSessionsPath and
  // "redeem" would be taken for a session id.
  if (request.method == "POST" && path == kRedeemPath) return redeem(request);
  if (request.method == "POST" && path == "/stack/end") return end_all();
  // The ids are a snapshot: active_ids() has released the session lock by the time the road table
  // is locked.
  if (request.method == "POST" && path == "/stack/transfer") return roads_.arm_transfer(active_ids());
  if (request.method == "POST" && path == "/stack/resume") return roads_.arm_resume(active_ids());
  fakewebapi::Response demo;
  if (demo_.handle(request, &demo)) return demo;
  if (path.rfind(kSessionsPath, 0) == 0) {
    // The -1 leaves out the array's terminating zero. "/api/client/sessions/abc/handoff" splits
    // into id "abc" and action "handoff"; without a slash the whole rest is the id and the action
    // is empty.
    const std::string rest = path.substr(sizeof(kSessionsPath) - 1);
    const size_t slash = rest.find('/');
    return session_call(request, rest.substr(0, slash), slash == std::string::npos ? "" : rest.substr(slash + 1));
  }
  return error(404, nullptr, "Nada aqui.");
}

fakewebapi::Response SessionService::redeem(const fakewebapi::Request &request) {
  const QJsonObject body = QJsonDocument::fromJson(QByteArray::fromStdString(request.body)).object();
  const std::string token = body.value("token").toString().toStdString();
  const std::string client_key = body.value("wireguardPublicKey").toString().toStdString();
  // The token must come twice, in the body and as the bearer credential, and both must agree. A
  // body that is not a JSON object gives an empty token and ends here too.
  if (token.empty() || bearer_of(request) != token) return error(401, nullptr, "Token de acesso ausente.");
  if (token == kExpiredToken) {
    log_line("redeem: expired link");
    return error(404, "LAUNCH_TOKEN_EXPIRED", "Este link de acesso expirou. Gere um novo no portal.");
  }
  if (token == kRefusedToken) {
    log_line("redeem: refused link");
    return error(403, "USER_ACCESS_BLOCKED", "Seu acesso foi bloqueado.");
  }
  if (token == kSilentToken) {
    log_line("redeem: left unanswered");
    fakewebapi::Response silent;
    silent.never_answer = true;
    return silent;
  }
  if (token != config_.token) {
    log_line("redeem: unknown link");
    return error(404, nullptr, "Link de acesso desconhecido.");
  }
  const std::string origin = origin_of(request);
  if (origin.empty()) return error(400, nullptr, "Host invalido.");
  // Done before a session exists, so a failure leaves nothing to undo. The command can take
  // seconds and runs without `lock_`, which lets other sessions be served meanwhile.
  if (!add_gateway_peer(client_key)) {
    log_line("redeem: the gateway did not take the client's key");
    return error(503, nullptr, "A rede privada nao aceitou a chave do cliente.");
  }
  Session session;
  session.id = random_uuid();
  session.status_token = random_hex(24);
  session.expires = time(nullptr) + config_.session_seconds;
  session.expires_at = iso_time(session.expires, 0);
  session.network_revision = random_hex(32);
  // Needs the id, expiry and revision set above, because they go into the signed payload.
  session.record = make_record(session, client_key);
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Stored only once complete, so another thread cannot see a session without its record. The
    // reply still says PREPARING; the first poll already finds the record ready.
    sessions_[session.id] = session;
  }
  log_line("session " + session.id + ": redeemed, preparing");
  return reply(202, QJsonObject{{"status", "PREPARING"},
                                {"statusUrl", QString::fromStdString(origin + kSessionsPath + session.id)},
                                {"statusToken", QString::fromStdString(session.status_token)},
                                {"retryAfterMs", kPollRetryMs}});
}

bool SessionService::add_gateway_peer(const std::string &client_key) {
  std::string hex;
  if (!key_hex(client_key, &hex)) return false;
  // Without a configured command the key is still checked, but no program is run.
  if (config_.peer_command.empty()) return true;
  std::vector<std::string> argv = config_.peer_command;
  argv.push_back(hex);
  return run_bounded(argv);
}

// The stream capabilities of a Gen5 console with H.265.
static QJsonObject hevc_capabilities() {
  return QJsonObject{{"version", 1},
                     {"consoleClass", "Gen5"},
                     {"maxHeight", 1080},
                     {"maxFps", 60},
                     {"verifiedAt", QString::fromStdString(iso_time(time(nullptr), 0))},
                     {"codecs", QJsonArray{"h264", "hevc"}}};
}

std::string SessionService::make_record(const Session &session, const std::string &client_key) {
  vtest::Doc doc = vtest::Doc::Valid();
  // Adds the quotes and escapes nothing, so the values passed in must not contain quotes or
  // backslashes.
  auto quoted = [](const std::string &text) { return "\"" + text + "\""; };
  doc.Set("sessionId", quoted(session.id));
  doc.Set("clientPublicKey", quoted(client_key));
  doc.Set("endpoint", quoted(config_.gateway_endpoint));
  doc.Set("serverPublicKey", quoted(config_.gateway_public_key));
  doc.Set("address", quoted(config_.client_address + "/32"));
  doc.Set("allowedIps", "[" + quoted(config_.console_address + "/32") + "]");
  // The payload takes whole seconds: the first 19 characters run up to the seconds, and "Z"
  // replaces ".000Z". The record's own "expiresAt" keeps the milliseconds.
  doc.Set("expiresAt", quoted(iso_time(session.expires, 0).substr(0, 19) + "Z"));
  doc.Set("networkRevision", quoted(session.network_revision));
  // Taken once, after the last Set, and used for both the payload and the signature. A change to
  // the document after this point would not reach the client.
  const std::string payload = doc.Text();
  std::vector<uint8_t> morning;
  // Reads two digits per byte, so "1f" becomes 31 and 32 digits give 16 bytes. A single digit left
  // at the end is ignored, and stoi throws when a pair does not start with a hex digit.
  for (size_t i = 0; i + 1 < config_.morning_hex.size(); i += 2)
    morning.push_back(static_cast<uint8_t>(std::stoi(config_.morning_hex.substr(i, 2), nullptr, 16)));
  QJsonObject record{
      {"sessionId", QString::fromStdString(session.id)},
      {"status", "READY"},
      {"host", QString::fromStdString(config_.console_address)},
      {"target", config_.gen5 ? "gen5" : "gen4"},
      {"registKey", QString::fromStdString(config_.regist_key)},
      {"morning", QString::fromStdString(transport::session::EncodeBase64(morning.data(), morning.size()))},
      {"expiresAt", QString::fromStdString(session.expires_at)},
      {"networkRevision", QString::fromStdString(session.network_revision)},
      {"tunnelAuthorization",
       QJsonObject{{"payload", QString::fromStdString(vtest::Base64URL(payload))},
                   {"signature", QString::fromStdString(vtest::Base64URL(vtest::SignRaw(key_, payload)))}}}};
  if (config_.gen5 && config_.hevc) record.insert("streamCapabilities", hevc_capabilities());
  return json_text(record);
}

fakewebapi::Response SessionService::session_call(const fakewebapi::Request &request, const std::string &id,
                                                  const std::string &action) {
  Session session;
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return error(404, nullptr, "Sessao desconhecida.");
    if (bearer_of(request) != it->second.status_token) return error(401, nullptr, "Credencial invalida.");
    // Expiry is applied here, when an authorized call arrives, and not by a timer. Until such a
    // call the session still counts as active for the stack's control requests.
    if (!it->second.ended && time(nullptr) >= it->second.expires) {
      it->second.ended = true;
      log_line("session " + id + ": expired");
    }
    session = it->second;
  }
  // The whole query must match; with a further parameter the request is treated as an ordinary
  // poll.
  const bool watch = request.query == "watch=1";
  if (request.method == "GET" && action.empty()) {
    if (session.ended) return error(410, "SESSION_ENDED", "A sessao foi encerrada.");
    if (!watch) {
      log_line("session " + id + ": ready");
      // Parsed anew for each poll, so the server time and visual state go into this reply only and
      // the stored text stays as signed and built at redeem.
      QJsonObject record = QJsonDocument::fromJson(QByteArray::fromStdString(session.record)).object();
      record.insert("serverTime", QString::fromStdString(iso_now()));
      roads_.add_to_record(id, &record);
      return reply(200, record);
    }
    // An armed road replaces the ordinary watch reply entirely, so that reply carries no
    // authorization or capabilities.
    if (std::optional<fakewebapi::Response> road = roads_.watch_answer(id, origin_of(request))) return *road;
    // The authorization goes with every watch reply: a client that recovers its stream renews
    // its tunnel with it.
    const QJsonObject record = QJsonDocument::fromJson(QByteArray::fromStdString(session.record)).object();
    QJsonObject update{{"status", "ACTIVE"},
                       {"serverTime", QString::fromStdString(iso_now())},
                       {"expiresAt", QString::fromStdString(session.expires_at)},
                       {"networkRevision", QString::fromStdString(session.network_revision)},
                       {"tunnelAuthorization", record.value("tunnelAuthorization")},
                       {"retryAfterMs", kWatchRetryMs}};
    // The capabilities go with it too: the client takes each watch reply's as the session's.
    if (record.contains("streamCapabilities")) update.insert("streamCapabilities", record.value("streamCapabilities"));
    return reply(200, update);
  }
  if (request.method != "POST") return error(405, nullptr, "Metodo nao permitido.");
  if (action == "activity") {
    // The report is only logged. A body that does not parse gives empty fields and is still
    // answered with 204.
    const QJsonObject event = QJsonDocument::fromJson(QByteArray::fromStdString(request.body)).object();
    const QString reason = event.value("reasonCode").toString();
    log_line("session " + id + ": activity " + event.value("kind").toString().toStdString() +
             (reason.isEmpty() ? "" : " " + reason.toStdString()));
    fakewebapi::Response none;
    none.status = 204;
    return none;
  }
  if (action == "handoff") {
    bool ended = false;
    fakewebapi::Response answer = roads_.handoff(request, id, &ended);
    if (ended) {
      std::lock_guard<std::mutex> guard(lock_);
      // The roads' lock is free again here. The id was found above and entries are not erased, so
      // the index does not create a session. From now on polls and watches get 410.
      sessions_[id].ended = true;
    }
    return answer;
  }
  if (action == "connected" || action == "disconnected") {
    if (session.ended) return error(410, "SESSION_ENDED", "A sessao foi encerrada.");
    log_line("session " + id + ": " + action);
    return reply(200, QJsonObject{{"ok", true}});
  }
  return error(404, nullptr, "Nada aqui.");
}

std::vector<std::string> SessionService::active_ids() {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<std::string> ids;
  for (const auto &entry : sessions_)
    if (!entry.second.ended) ids.push_back(entry.first);
  return ids;
}

fakewebapi::Response SessionService::end_all() {
  std::lock_guard<std::mutex> guard(lock_);
  int ended = 0;
  for (auto &entry : sessions_) {
    // Counts only sessions that this call ends; a second call straight after gives 0.
    if (entry.second.ended) continue;
    entry.second.ended = true;
    ended++;
    log_line("session " + entry.first + ": ended");
  }
  return reply(200, QJsonObject{{"ended", ended}});
}

}  // namespace vantro_service
