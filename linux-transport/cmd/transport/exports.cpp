// The thirteen exported functions: control requests through the manager, flows through the
// registry, and the flow guards. Every function runs on its caller's thread; see
// vantro_transport.h for what may block.
#include "exports.h"

#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "vantro_transport.h"

namespace transport::cmd {
namespace {

constexpr unsigned kMaxWaitMs = 20;
constexpr unsigned kMaxIoLength = 16777216;  // 16 MiB

// Flow identifier to the guard of the tunnel it was opened on. Entries are replaced whole;
// the lock is held only for the map itself, never while a guard is asked.
class GuardMap {
 public:
  void Store(uint64_t id, session::FlowGuardFunc guard) {
    auto shared = std::make_shared<const session::FlowGuardFunc>(std::move(guard));
    std::lock_guard<std::mutex> lk(mu_);
    guards_[id] = std::move(shared);
  }
  std::shared_ptr<const session::FlowGuardFunc> Load(uint64_t id) {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = guards_.find(id);
    return it == guards_.end() ? nullptr : it->second;
  }
  void Delete(uint64_t id) {
    std::shared_ptr<const session::FlowGuardFunc> gone;  // released outside the lock
    std::lock_guard<std::mutex> lk(mu_);
    auto it = guards_.find(id);
    if (it == guards_.end()) return;
    gone = std::move(it->second);
    guards_.erase(it);
  }
  void Clear() {
    std::unordered_map<uint64_t, std::shared_ptr<const session::FlowGuardFunc>> gone;
    std::lock_guard<std::mutex> lk(mu_);
    gone.swap(guards_);
  }
  size_t Size() {
    std::lock_guard<std::mutex> lk(mu_);
    return guards_.size();
  }

 private:
  std::mutex mu_;
  std::unordered_map<uint64_t, std::shared_ptr<const session::FlowGuardFunc>> guards_;
};

// The flows that have a direct reader, kept apart from the registry so that the reader's owner
// can always stop it and wait for its last call, even once the registry forgot the flow (its
// tunnel ended, or it was closed). The lock is held only for the map itself.
class DirectReaders {
 public:
  void Store(uint64_t id, std::shared_ptr<flowio::Flow> flow) {
    std::lock_guard<std::mutex> lk(mu_);
    flows_[id] = std::move(flow);
  }
  std::shared_ptr<flowio::Flow> Take(uint64_t id) {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = flows_.find(id);
    if (it == flows_.end()) return nullptr;
    std::shared_ptr<flowio::Flow> flow = std::move(it->second);
    flows_.erase(it);
    return flow;
  }

 private:
  std::mutex mu_;
  std::unordered_map<uint64_t, std::shared_ptr<flowio::Flow>> flows_;
};

struct State {
  session::Manager manager;
  flowio::Registry flows;
  GuardMap guards;
  DirectReaders direct_readers;
};

// Lives until the process ends; nothing of it is released at exit, so no call made while the
// process winds down meets a destroyed object.
State &state() {
  static State *s = new State();
  return *s;
}
// Made at process start, before the program's entry point runs.
[[maybe_unused]] State &g_started = state();

// A flow with the guard of the tunnel it was opened on.
struct FlowAndGuard {
  std::shared_ptr<flowio::Flow> flow;
  std::shared_ptr<const session::FlowGuardFunc> guard;
};

// Each thread's last look-up: a reader asks for the same flow again and again, and the registry
// and the guard map are asked again only once a flow was added or removed since.
struct LastLookUp {
  uint64_t id = 0;
  uint64_t generation = 0;
  std::weak_ptr<flowio::Flow> flow;
  std::weak_ptr<const session::FlowGuardFunc> guard;
};
thread_local LastLookUp t_last;

void forget(uint64_t id) {
  State &s = state();
  s.flows.Remove(id);
  s.guards.Delete(id);
}

// The flow of id and its guard, without asking the guard. A flow without a guard is closed and
// forgotten here.
bool find(uint64_t id, FlowAndGuard *out) {
  State &s = state();
  const uint64_t generation = s.flows.Generation();  // before the look-up: a change meanwhile shows next time
  if (t_last.id == id && t_last.generation == generation) {
    out->flow = t_last.flow.lock();
    out->guard = t_last.guard.lock();
    if (out->flow && out->guard) return true;
  }
  out->guard = s.guards.Load(id);
  out->flow = out->guard && *out->guard ? s.flows.Get(id) : nullptr;
  if (!out->flow) {
    forget(id);
    return false;
  }
  t_last = LastLookUp{id, generation, out->flow, out->guard};
  return true;
}

// Whether the tunnel of a found flow still lives; a flow whose tunnel has ended is closed and
// forgotten here.
bool alive(uint64_t id, const FlowAndGuard &f) {
  if ((*f.guard)()) return true;
  forget(id);
  return false;
}

// The flow of id while the tunnel it was opened on lives.
std::shared_ptr<flowio::Flow> live_flow(uint64_t id) {
  FlowAndGuard f;
  return find(id, &f) && alive(id, f) ? f.flow : nullptr;
}

int result(const flowio::FlowResult &r) {
  switch (r.err) {
    case flowio::FlowError::WouldBlock:
      return -2;
    case flowio::FlowError::MessageSize:
      return -3;
    case flowio::FlowError::EndOfStream:
      return 0;
    case flowio::FlowError::None:
      return static_cast<int>(r.count);
    default:
      return -1;
  }
}

}  // namespace

session::Manager &manager() { return state().manager; }
flowio::Registry &flows() { return state().flows; }
size_t guardCount() { return state().guards.Size(); }

}  // namespace transport::cmd

using transport::cmd::alive;
using transport::cmd::find;
using transport::cmd::FlowAndGuard;
using transport::cmd::live_flow;
using transport::cmd::state;

extern "C" {

char *VantroLinuxRequest(const char *request) {
  if (request == nullptr) return nullptr;
  std::string reply = state().manager.Request(std::string_view(request, std::strlen(request)));
  char *out = static_cast<char *>(std::malloc(reply.size() + 1));
  if (out == nullptr) return nullptr;
  std::memcpy(out, reply.data(), reply.size());
  out[reply.size()] = '\0';
  return out;
}

void VantroLinuxFree(char *reply) { std::free(reply); }

void VantroLinuxShutdown(void) {
  auto &s = state();
  s.manager.Shutdown();
  s.flows.Close();
  s.guards.Clear();
}

unsigned long long VantroLinuxActiveHandle(void) { return state().manager.ActiveHandle(); }

unsigned long long VantroWindowsBegin(unsigned long long handle, int protocol, const char *host, int port) {
  if (host == nullptr || (protocol != 1 && protocol != 2)) return 0;
  auto &s = state();
  transport::session::FlowGuardFunc guard = s.manager.FlowGuard(handle);
  if (!guard || !guard()) return 0;
  std::string where(host);
  auto *m = &s.manager;
  // The dial waits until the flow is registered: a flow the registry refuses must not take one
  // of the tunnel's connections, even for a moment.
  auto admit = std::make_shared<std::promise<bool>>();
  std::shared_future<bool> admitted = admit->get_future().share();
  auto flow = transport::flowio::Flow::Begin(protocol == 2, [m, handle, protocol, where, port, admitted] {
    transport::flowio::DialResult r;
    if (!admitted.get()) {
      r.error = transport::Status::Err(transport::kErrNetClosed);
      return r;
    }
    r.error = m->OpenConn(handle, protocol, where, port, &r.conn);
    return r;
  });
  uint64_t id = s.flows.Add(flow);
  if (id == 0) {
    admit->set_value(false);
    return 0;
  }
  s.guards.Store(id, guard);
  if (guard()) {
    admit->set_value(true);
    return id;
  }
  // The tunnel ended meanwhile.
  admit->set_value(false);
  s.flows.Remove(id);
  s.guards.Delete(id);
  return 0;
}

int VantroWindowsWait(unsigned long long id, int write, int timeout_ms) {
  FlowAndGuard f;
  if (!find(id, &f) || !alive(id, f)) return -1;
  if (static_cast<unsigned>(timeout_ms) > transport::cmd::kMaxWaitMs) return -1;
  int ready = f.flow->Wait(write != 0, static_cast<uint64_t>(timeout_ms) * 1000000u);
  if (!alive(id, f)) return -1;
  return ready;
}

int VantroWindowsFailure(unsigned long long id) {
  auto flow = state().flows.Get(id);
  return flow ? flow->FailureCode() : transport::flowio::FailureUnavailable;
}

unsigned long long VantroWindowsDropped(unsigned long long id) {
  auto flow = state().flows.Get(id);
  return flow ? flow->DroppedPackets() : 0;
}

unsigned long long VantroWindowsTakePeakWaitUs(unsigned long long id) {
  auto flow = state().flows.Get(id);
  if (!flow || !flow->IsDatagram()) return 0;
  return flow->TakePeakWait() / 1000;
}

int VantroWindowsRead(unsigned long long id, void *buffer, int length, int peek) {
  FlowAndGuard f;
  if (!find(id, &f) || !alive(id, f) || buffer == nullptr ||
      static_cast<unsigned>(length) > transport::cmd::kMaxIoLength)
    return -1;
  auto *dst = static_cast<uint8_t *>(buffer);
  transport::flowio::FlowResult r = f.flow->Read(dst, static_cast<size_t>(length), peek != 0);
  if (!alive(id, f)) {
    // The tunnel ended during the read: what was copied must not be used.
    size_t copied = std::min(r.count, static_cast<size_t>(length));
    if (copied > 0) std::memset(dst, 0, copied);
    return -1;
  }
  return transport::cmd::result(r);
}

int VantroWindowsWrite(unsigned long long id, const void *buffer, int length) {
  auto flow = live_flow(id);
  if (!flow || buffer == nullptr || static_cast<unsigned>(length) > transport::cmd::kMaxIoLength) return -1;
  return transport::cmd::result(flow->Write(static_cast<const uint8_t *>(buffer), static_cast<size_t>(length)));
}

int VantroWindowsSetDirectReader(unsigned long long id, void (*fn)(void *user, const unsigned char *data, int len),
                                 void *user) {
  auto &s = state();
  if (fn == nullptr) {
    auto flow = s.direct_readers.Take(id);
    if (!flow) return 0;
    flow->SetDirectReader(nullptr, nullptr);  // waits for a call that runs
    return 1;
  }
  auto flow = live_flow(id);
  if (!flow || !flow->IsDatagram()) return 0;
  s.direct_readers.Store(id, flow);
  flow->SetDirectReader(fn, user);
  return 1;
}

void VantroWindowsClose(unsigned long long id) {
  auto &s = state();
  s.flows.Remove(id);
  s.guards.Delete(id);
}

}  // extern "C"
