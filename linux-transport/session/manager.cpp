// The request manager: decoding and answering control requests, bringing a tunnel up with its
// console probe, updating it in place, publishing its handle and taking it down. Runs on the
// callers' threads; see manager.h for the locking.
#include "session/manager.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>

#include <limits>

#include "platform/clock.h"
#include "session/decode.h"
#include "session/json.h"
#include "session/peerkey.h"
#include "session/resolve.h"

namespace transport::session {
namespace {

Status refused() { return Status::Err(kErrAuthorization); }

// Microseconds from a to b on the wall clock (negative when b is earlier).
int64_t micros_between(const Timestamp &a, const Timestamp &b) {
  // The nanosecond part may be negative and then takes back part of the whole seconds. From 10 s
  // 900000000 ns to 12 s 100000000 ns gives 2000000 - 800000 = 1200000 microseconds.
  return (b.sec - a.sec) * 1000000 + (static_cast<int64_t>(b.nsec) - a.nsec) / 1000;
}

// inet_pton parses and never looks a name up, so a host name given to OpenConn is refused there
// instead of being resolved outside the tunnel.
bool literal_ip(const std::string &host) {
  in_addr a4{};
  in6_addr a6{};
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// "a.b.c.d/32" (already checked by validate) as "a.b.c.d".
bool address_text(const std::string &prefix, std::string *out) {
  std::array<uint8_t, 4> a{};
  if (!privateAddress(prefix, &a).ok()) return false;
  char buf[INET_ADDRSTRLEN] = {0};
  if (inet_ntop(AF_INET, a.data(), buf, sizeof buf) == nullptr) return false;
  *out = buf;
  return true;
}

// The bytes are overwritten before clear(), which only resets the length and would leave them in
// the buffer.
void wipe(std::string *s) {
  if (!s->empty()) OPENSSL_cleanse(s->data(), s->size());
  s->clear();
}

}  // namespace

Manager::Manager(DeviceFactory device) : device_(std::move(device)) {}

Manager::~Manager() { Shutdown(); }

// Waits for a request in progress. The active tunnel keeps the device it was built with; only the
// next build reads device_.
void Manager::UseDevice(DeviceFactory device) {
  std::lock_guard<std::mutex> lk(mu_);
  device_ = std::move(device);
}

std::string Manager::Request(std::string_view raw) {
  std::lock_guard<std::mutex> lk(mu_);
  std::string command, payload, signature, session_id, public_key;
  Status st;
  // The length is checked before any parsing. Members missing from the text leave their strings
  // empty, so each command must itself refuse an empty value it needs: a "disconnect" without
  // "sessionId" reaches validSessionID as "".
  bool valid = raw.size() <= kMaxRequestBytes && json::DecodeObject(raw, {
                                                                               {"command", &command},
                                                                               {"authorizationPayload", &payload},
                                                                               {"authorizationSignature", &signature},
                                                                               {"sessionId", &session_id},
                                                                           });
  if (!valid) {
    st = refused();
  } else if (command == "prepare-key") {
    st = prepare(&public_key);
  } else if (command == "connect" || command == "refresh") {
    st = connect(payload, signature, command == "refresh");
  } else if (command == "disconnect") {
    st = disconnect(session_id);
  } else {
    st = refused();
  }
  // Runs for every outcome, a refused document included, since decoding may have filled some of
  // the strings before it failed.
  wipe(&payload);
  wipe(&signature);

  std::string reply = st.ok() ? "{\"success\":true" : "{\"success\":false";
  if (!st.ok()) {
    reply += ",\"error\":";
    json::AppendQuoted(&reply, st.error);
  }
  // Only prepare fills public_key, so the other commands answer a plain {"success":true}.
  if (st.ok() && !public_key.empty()) {
    reply += ",\"result\":{\"publicKey\":";
    json::AppendQuoted(&reply, public_key);
    reply += "}";
  }
  reply += "}";
  return reply;
}

// An empty public_ means "not prepared": connect refuses until prepare has loaded the key again.
// next_ is kept, so handles issued afterwards still differ from the earlier ones.
void Manager::Shutdown() {
  std::lock_guard<std::mutex> lk(mu_);
  close();
  OPENSSL_cleanse(private_.data(), private_.size());
  wipe(&public_);
}

std::shared_ptr<const Manager::Snapshot> Manager::published() const {
  std::lock_guard<std::mutex> lk(published_.lock);
  return published_.snapshot;
}

// The old snapshot is released after the lock, so a transport's teardown never runs under it.
void Manager::publish(std::shared_ptr<const Snapshot> next) {
  {
    std::lock_guard<std::mutex> lk(published_.lock);
    published_.snapshot.swap(next);
  }
}

// The local copy keeps the transport in existence while Alive() runs outside the lock. A transport
// that died by itself stays published until the next close(), hence the check here.
uint64_t Manager::ActiveHandle() const {
  std::shared_ptr<const Snapshot> s = published();
  return s && s->transport->Alive() ? s->handle : 0;
}

FlowGuardFunc Manager::FlowGuard(uint64_t handle) const {
  if (handle == 0) return {};
  std::shared_ptr<const Snapshot> s = published();
  if (!s || s->handle != handle) return {};
  // Bound to this transport only; a closed and released one answers false for good.
  std::weak_ptr<Transport> bound = s->transport;
  // The weak pointer keeps a guard held by a long flow from extending the transport's life.
  return [bound] {
    std::shared_ptr<Transport> t = bound.lock();
    return t && t->Alive();
  };
}

Status Manager::OpenConn(uint64_t handle, int protocol, const std::string &host, int port,
                         std::unique_ptr<flowio::Conn> *out) {
  // mu_ is held only to copy the pointer, so a slow dial does not hold up requests. If the tunnel
  // is closed meanwhile, t still keeps the object in existence until Open returns.
  std::shared_ptr<Transport> t;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (active_ && handle != 0 && handle == handle_) t = active_;
  }
  // The range is checked before the casts below, which would turn port 65537 into 1.
  if (!t || port < 1 || port > 65535 || !literal_ip(host)) return refused();
  if (protocol == 1) return t->Open("tcp", host, static_cast<uint16_t>(port), out);
  if (protocol == 2) return t->Open("udp", host, static_cast<uint16_t>(port), out);
  return refused();
}

Status Manager::prepare(std::string *public_key) {
  // The key is loaded once and then answered from memory. A failure leaves public_ empty, so the
  // next request tries again; public_ is set after private_, so a non-empty text always has its
  // private half beside it.
  if (public_.empty()) {
    PeerKey key;
    if (!preparePeerKey(&key).ok()) return Status::Err(kErrPrepare);
    private_ = key.private_key;
    public_ = key.PublicText();
  }
  *public_key = public_;
  return Status::Ok();
}

Status Manager::connect(const std::string &payload, const std::string &signature, bool refresh) {
  if (public_.empty()) return refused();
  PublicKey key = productionPublicKey();
  Authorization auth;
  // Everything up to here leaves the active tunnel alone, so a refused authorization cannot take
  // it down.
  if (!validate(payload, signature, key.get(), public_, Timestamp::Now(), &auth).ok()) return refused();
  // A dead transport is dropped first: "connect" then builds a new tunnel, and "refresh" reports
  // the ended session instead of updating it.
  if (active_ && !active_->Alive()) close();
  if (refresh && !active_) return Status::Err(kErrSessionEnded);
  Endpoint endpoint;
  Status st = resolveEndpoint(auth.Endpoint, &endpoint);
  if (!st.ok()) return st;
  // Resolution may have taken a while: the lifetime counts from now.
  int64_t lifetime_us = micros_between(Timestamp::Now(), auth.ExpiresAt);
  // With 2 s left at validation and a lookup of 3 s, the lifetime is -1 s and the request is
  // refused. A live tunnel goes on under its old authorization.
  if (lifetime_us <= 0) return refused();
  // Only "connect" may replace the tunnel of another session. A "refresh" naming another session
  // goes on to update, which refuses it.
  if (!refresh && active_ && authorization_.SessionID != auth.SessionID) close();
  if (active_) return update(auth, endpoint);
  return build(auth, endpoint, static_cast<uint64_t>(lifetime_us));
}

Status Manager::update(const Authorization &auth, const Endpoint &endpoint) {
  // A reference, not a copy: once authorization_ is assigned below, old shows the new values, so
  // every comparison has to come before that.
  const Authorization &old = authorization_;
  // Only the endpoint, the network revision and the expiry may change in place. A difference in
  // any of these fields is refused and the tunnel stays up.
  if (auth.SessionID != old.SessionID || auth.ClientPublicKey != old.ClientPublicKey ||
      auth.ServerPublicKey != old.ServerPublicKey || auth.Address != old.Address ||
      auth.AllowedIPs != old.AllowedIPs || auth.MTU != old.MTU ||
      auth.PersistentKeepalive != old.PersistentKeepalive) {
    return refused();
  }
  bool moved = auth.Endpoint != old.Endpoint || auth.NetworkRevision != old.NetworkRevision;
  if (!moved && auth.ExpiresAt == old.ExpiresAt) {
    authorization_ = auth;
    return Status::Ok();
  }
  // The deadline moves by as much as the expiry did.
  int64_t left_us = static_cast<int64_t>(active_->Deadline()) - static_cast<int64_t>(platform::clock_now_us());
  // With 60 s left and an expiry moved 300 s later, the new lifetime is 360 s. Moved 120 s earlier
  // it is -60 s, which skips Refresh and closes the tunnel. The signed casts let a deadline
  // already past count as negative.
  int64_t lifetime_us = left_us + micros_between(old.ExpiresAt, auth.ExpiresAt);
  Status st = lifetime_us > 0 ? active_->Refresh(endpoint, static_cast<uint64_t>(lifetime_us))
                              : Status::Err(kErrDestination);
  if (!st.ok()) {
    close();
    return Status::Err(kErrUpdate);
  }
  // A new expiry alone needs no probe. After a move the console must answer again, or the tunnel
  // is closed rather than left up on an unproven path.
  if (moved && !probe(*active_, console_).ok()) {
    close();
    return Status::Err(kErrRevisionUnavailable);
  }
  authorization_ = auth;
  return Status::Ok();
}

Status Manager::build(const Authorization &auth, const Endpoint &endpoint, uint64_t lifetime_us) {
  TransportConfig config;
  std::string console;
  if (!decodeKey(auth.ServerPublicKey, &config.server_key).ok() || !address_text(auth.Address, &config.address) ||
      auth.AllowedIPs.size() != 1 || !address_text(auth.AllowedIPs[0], &console)) {
    return refused();
  }
  config.private_key = private_;
  config.console = console;
  config.endpoint = endpoint;
  config.mtu = static_cast<int>(auth.MTU);
  config.keepalive = static_cast<int>(auth.PersistentKeepalive);
  config.lifetime_us = lifetime_us;
  std::shared_ptr<Transport> t;
  // Our sockets need nothing done to them before they are bound.
  SocketBinder accept_all = [](const std::string &, int) { return Status::Ok(); };
  Status st = Transport::New(accept_all, config, &t, device_);
  // Wipes this function's copy whether or not New succeeded; private_ stays for later tunnels.
  OPENSSL_cleanse(config.private_key.data(), config.private_key.size());
  if (!st.ok()) return Status::Err(kErrStart);
  // The probe comes before a handle is issued, so readers never see a tunnel whose console did not
  // answer.
  if (!probe(*t, console).ok()) {
    t->Close();
    return Status::Err(kErrConsoleUnavailable);
  }
  // An exhausted counter stays exhausted, so a handle is never issued twice.
  if (next_ == std::numeric_limits<uint64_t>::max()) {
    t->Close();
    return Status::Err(kErrHandleUnavailable);
  }
  // Incremented before use: the first handle is 1, and 0 stays free to mean "no tunnel".
  handle_ = ++next_;
  active_ = t;
  authorization_ = auth;
  console_ = console;
  // Published last. A reader that takes the handle straight to OpenConn waits there for mu_ and
  // then finds active_ and handle_ already set.
  publish(std::make_shared<const Snapshot>(Snapshot{handle_, std::move(t)}));
  return Status::Ok();
}

Status Manager::disconnect(const std::string &session_id) {
  if (!validSessionID(session_id)) return refused();
  // With no tunnel up, any well-formed id succeeds, so a repeated disconnect is not an error.
  if (active_ && session_id != authorization_.SessionID) return refused();
  close();
  return Status::Ok();
}

// Opening the console's TCP port is the whole test; the connection is closed at once and nothing
// is written to it here.
Status Manager::probe(Transport &t, const std::string &console) {
  std::unique_ptr<flowio::Conn> conn;
  Status st = t.Open("tcp", console, kConsoleSessionPort, &conn);
  if (conn) conn->Close();
  return st;
}

// The handle is withdrawn before the transport is closed, so ActiveHandle stops offering it first.
// Harmless when nothing is active, which Shutdown and disconnect rely on.
void Manager::close() {
  publish(nullptr);
  if (active_) active_->Close();
  active_.reset();
  handle_ = 0;
  authorization_ = Authorization{};
  console_.clear();
}

}  // namespace transport::session
