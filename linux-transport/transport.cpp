// The WireGuard transport: building it over the memory stack and the network binding, the
// destination rule and flow limit of Open, Refresh, the deadline and Close. Runs on the
// callers' threads and on its expiry thread.
#include "transport.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>

#include <cstdio>

#include "flow_conn.h"
#include "memory_stack.h"
#include "network_bind.h"
#include "platform/clock.h"
#include "platform/thread.h"
#include "stack_conn.h"
#include "wg_device.h"

namespace transport {
namespace {

// The device New builds when its caller gives no factory. It only forwards to WireGuardDevice, so
// that another TunnelDevice can stand in its place.
class WireGuardTunnelDevice : public TunnelDevice {
 public:
  WireGuardTunnelDevice(TunDevice *tun, Bind *bind) : device_(tun, bind) {}
  Status IpcSet(const std::string &config) override { return device_.IpcSet(config); }
  Status Up() override { return device_.Up(); }
  void Close() override { device_.Close(); }

 private:
  WireGuardDevice device_;
};

bool parse_ipv4(const std::string &text, uint32_t *be) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  *be = a.s_addr;
  return true;
}

bool is_private_ipv4(uint32_t be) {
  uint32_t h = ntohl(be);
  return (h >> 24) == 10 || (h >> 20) == ((172u << 4) | 1) || (h >> 16) == ((192u << 8) | 168);
}

// ORs every byte with no early exit, so the loop's length does not depend on the key.
bool all_zero(const WireKey &k) {
  uint8_t acc = 0;
  for (uint8_t b : k) acc |= b;
  return acc == 0;
}

uint16_t endpoint_port(const Endpoint &ep) {
  if (ep.addr.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in *>(&ep.addr)->sin_port);
  if (ep.addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6 *>(&ep.addr)->sin6_port);
  return 0;
}

// A family other than IPv4 or IPv6 passes both length checks but is still refused, because
// endpoint_port gives 0 for it.
bool endpoint_usable(const Endpoint &ep) {
  if (ep.addr.ss_family == AF_INET && ep.len < static_cast<socklen_t>(sizeof(sockaddr_in))) return false;
  if (ep.addr.ss_family == AF_INET6 && ep.len < static_cast<socklen_t>(sizeof(sockaddr_in6))) return false;
  return endpoint_port(ep) != 0;
}

bool lifetime_usable(uint64_t us) { return us > 0 && us <= kMaxLifetimeUs; }

std::string hex_key(const WireKey &k) {
  static const char digits[] = "0123456789abcdef";
  std::string s(64, '0');
  for (size_t i = 0; i < k.size(); ++i) {
    // High nibble first: a byte 0x3f at i = 1 puts '3' in s[2] and 'f' in s[3]. The 64 characters
    // hold a key of 32 bytes and no more.
    s[2 * i] = digits[k[i] >> 4];
    s[2 * i + 1] = digits[k[i] & 0xF];
  }
  return s;
}

// OPENSSL_cleanse is not optimised away as a plain memset before clear() could be. It covers the
// current size only, so a string that has reallocated leaves its earlier buffer unwiped.
void wipe(std::string *s) {
  if (!s->empty()) OPENSSL_cleanse(s->data(), s->size());
  s->clear();
}

bool config_valid(const TransportConfig &c, uint32_t *address_be, uint32_t *console_be) {
  // The order of the && terms matters: each parse_ipv4 fills its output before is_private_ipv4 and
  // the comparison read it. The outputs may already be written when the result is false.
  return !all_zero(c.private_key) && !all_zero(c.server_key) && parse_ipv4(c.address, address_be) &&
         is_private_ipv4(*address_be) && parse_ipv4(c.console, console_be) && is_private_ipv4(*console_be) &&
         *address_be != *console_be && endpoint_usable(c.endpoint) && c.mtu >= 1280 && c.mtu <= 1500 &&
         c.keepalive >= 0 && c.keepalive <= 65535 && lifetime_usable(c.lifetime_us);
}

}  // namespace

// Built by appending into one buffer reserved up front, so the private key exists in no
// temporary that would be freed unwiped; the caller wipes the result.
std::string transport_device_config(const TransportConfig &c) {
  std::string priv = hex_key(c.private_key);
  std::string text;
  // Must stay above the longest text built here: growing the string would free a buffer that still
  // holds the private key.
  text.reserve(512);
  text.append("private_key=").append(priv).append("\nreplace_peers=true\npublic_key=");
  text.append(hex_key(c.server_key)).append("\nendpoint=").append(c.endpoint.DstText());
  text.append("\nallowed_ip=").append(c.console).append("/32\npersistent_keepalive_interval=");
  text.append(std::to_string(c.keepalive)).append("\n");
  wipe(&priv);
  return text;
}

// Names no replace_peers, so the device updates the peer it already has under this key and keeps
// its allowed address and keepalive.
std::string transport_refresh_config(const WireKey &server_key, const Endpoint &endpoint) {
  return "public_key=" + hex_key(server_key) + "\nendpoint=" + endpoint.DstText() + "\n";
}

Status Transport::New(SocketBinder binder, const TransportConfig &config, std::shared_ptr<Transport> *out,
                      DeviceFactory device) {
  uint32_t address_be = 0, console_be = 0;
  if (!binder || !config_valid(config, &address_be, &console_be)) return Status::Err(kErrInvalidConfig);
  std::shared_ptr<Transport> t(new Transport());
  Status st = MemoryStack::Create(address_be, config.mtu, &t->stack_);
  if (!st.ok()) {
    t->ctx_.Cancel();
    return st;
  }
  t->console_be_ = console_be;
  t->server_key_ = config.server_key;
  // The lifetime counts from here, so the time spent bringing the device up is part of it.
  t->deadline_ = platform::clock_now_us() + config.lifetime_us;
  // The family the gateway needs must open; the other is welcome but optional, so a machine
  // without IPv6 still reaches an IPv4 gateway.
  t->bind_ = std::make_unique<NetworkBind>(std::move(binder), config.endpoint.addr.ss_family);
  if (!device) {
    device = [](TunDevice *tun, Bind *bind) { return std::make_unique<WireGuardTunnelDevice>(tun, bind); };
  }
  t->device_ = device(t->stack_.get(), t->bind_.get());
  std::string text = transport_device_config(config);
  bool up = t->device_ && t->device_->IpcSet(text).ok() && t->device_->Up().ok();
  // Wiped before the result is looked at, so the key text goes on both paths.
  wipe(&text);
  if (!up) {
    t->Close();
    return Status::Err(kErrInitFailed);
  }
  {
    std::lock_guard<std::mutex> lk(t->mu_);
    t->timer_at_ = t->deadline_;
  }
  Transport *raw = t.get();
  // The thread gets a raw pointer because a shared_ptr would keep the transport alive until
  // expiry. The destructor joins the thread, so the pointer stays valid while it runs.
  t->expiry_ = std::thread([raw] { raw->RunExpiry(); });
  *out = std::move(t);
  return Status::Ok();
}

Transport::~Transport() {
  // Close sets timer_stop_ and wakes the expiry thread; without it the join would wait for the
  // deadline.
  Close();
  if (expiry_.joinable()) expiry_.join();
}

bool Transport::UsableLocked() const {
  return !closed_ && !ctx_.Cancelled() && platform::clock_now_us() < deadline_;
}

Status Transport::Open(const std::string &network, const std::string &address, uint16_t port,
                       std::unique_ptr<flowio::Conn> *out) {
  uint32_t dst_be = 0;
  bool allowed = (network == "tcp" && port == kConsoleSessionPort) ||
                 (network == "udp" && (port == kConsoleStreamPort || port == kConsoleTestPort));
  if (!allowed || !parse_ipv4(address, &dst_be) || dst_be != console_be_) return Status::Err(kErrDestination);
  uint64_t id;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!UsableLocked() || flows_.size() >= kMaxTransportFlows) return Status::Err(kErrClosed);
    id = ++next_flow_;
    // The null entry reserves a place while the dial runs without mu_. With one place left, two
    // simultaneous calls cannot both pass the limit.
    flows_.emplace(id, nullptr);
  }
  std::unique_ptr<StackConn> conn;
  Status st = stack_->Dial(&ctx_, platform::clock_now_us() + kDialLimitUs, network, dst_be, port, &conn);
  std::shared_ptr<StackConn> shared(std::move(conn));
  {
    std::lock_guard<std::mutex> lk(mu_);
    flows_.erase(id);
    // Checked again because Close or expiry may have come during the dial. A flow added after
    // Close had emptied the map would never be closed by it.
    if (st.ok() && shared && UsableLocked()) {
      flows_[id] = shared;
      // Weak, so an open flow neither keeps the transport alive nor calls into a destroyed one.
      std::weak_ptr<Transport> owner = weak_from_this();
      *out = std::make_unique<FlowConn>(shared, [owner, id] {
        if (auto t = owner.lock()) t->ForgetFlow(id);
      });
      return Status::Ok();
    }
  }
  if (shared) shared->Close();
  return st.ok() ? Status::Err(kErrClosed) : st;
}

void Transport::ForgetFlow(uint64_t id) {
  std::lock_guard<std::mutex> lk(mu_);
  flows_.erase(id);
}

// The new lifetime replaces what was left and is not added to it: 10 minutes left and a lifetime
// of 30 give 30 from now. A transport past its deadline cannot be revived, and a device failure
// leaves the deadline as it was.
Status Transport::Refresh(const Endpoint &endpoint, uint64_t lifetime_us) {
  if (!endpoint_usable(endpoint) || !lifetime_usable(lifetime_us)) return Status::Err(kErrDestination);
  std::lock_guard<std::mutex> lk(mu_);
  if (closed_ || platform::clock_now_us() >= deadline_) return Status::Err(kErrClosed);
  if (!device_->IpcSet(transport_refresh_config(server_key_, endpoint)).ok()) return Status::Err(kErrClosed);
  deadline_ = platform::clock_now_us() + lifetime_us;
  timer_at_ = deadline_;
  timer_cv_.notify_all();
  return Status::Ok();
}

bool Transport::Alive() { return !closed_ && platform::clock_now_us() < deadline_; }

uint64_t Transport::Deadline() {
  std::lock_guard<std::mutex> lk(mu_);
  return deadline_;
}

// Sleeps in slices of the process clock, so the test clock moves the deadline too.
void Transport::RunExpiry() {
  platform::thread_set_current_name("Vantro Expiry");
  std::unique_lock<std::mutex> lk(mu_);
  while (!timer_stop_) {
    uint64_t now = platform::clock_now_us();
    if (now >= timer_at_) {
      // expire() and Close() take mu_ themselves, so it must be free here.
      lk.unlock();
      if (expire()) return;
      lk.lock();
      timer_at_ = deadline_;
      continue;
    }
    // Rounded up to whole milliseconds: 1500 us left give 2 ms, so the last sleep does not end
    // just short of the deadline.
    uint64_t slice = platform::clock_wait_slice_ms((timer_at_ - now + 999) / 1000);
    timer_cv_.wait_for(lk, std::chrono::milliseconds(slice < 1 ? 1 : slice));
  }
}

bool Transport::expire() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    // A refresh that moved the deadline after the timer had fired.
    if (platform::clock_now_us() < deadline_) return false;
    // Set under the same lock as the check, so a Refresh either moves the deadline before it or
    // finds the transport closed.
    closed_ = true;
  }
  Close();
  return true;
}

void Transport::Close() {
  // A second caller waits here until the first has finished, so everything is closed when any call
  // returns.
  std::call_once(close_once_, [this] {
    std::map<uint64_t, std::shared_ptr<StackConn>> taken;
    {
      std::lock_guard<std::mutex> lk(mu_);
      closed_ = true;
      timer_stop_ = true;
      timer_cv_.notify_all();
      // Connections are closed from this copy without mu_. Null entries are dials still running:
      // the cancel below interrupts them, and Open closes whatever they bring.
      taken.swap(flows_);
    }
    ctx_.Cancel();
    for (auto &[id, conn] : taken) {
      if (conn) conn->Close();
    }
    if (device_) {
      device_->Close();
    } else {
      // Reached when New gave up before it had a device; after a failed stack creation bind_ is
      // null too.
      if (stack_) stack_->Close();
      if (bind_) bind_->Close();
    }
  });
}

}  // namespace transport
