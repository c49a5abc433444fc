// The discovery manager: switching the three kinds of service, the unicast table, the merged
// host list and the wake-up. GUI thread, except the two hosts callbacks (core threads).
#include "discoverymanager.h"

#include <QMetaObject>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

#include <platform/adapters.h>

#include "streaming/exception.h"
#include "settings/settings.h"

struct DiscoveryManager::ManualService {
  DiscoveryManager *manager = nullptr;
  bool discovered = false;
  DiscoveryHost host;
  vexlin_discovery_service_t service;
  QString address;
  quint64 serial = 0;
};

namespace {

constexpr size_t kHostsMax = 16;
constexpr uint64_t kDropPings = 3;
constexpr uint64_t kPingMs = 500;
constexpr uint64_t kManualFirstPingMs = 500;
constexpr int kMaxWakeKeyBytes = 8;

QString text_of(const char *s) { return s ? QString::fromLocal8Bit(s) : QString(); }

QList<DiscoveryHost> CreateHostsList(const vexlin_discovery_host_t *hosts, size_t count) {
  QList<DiscoveryHost> list;
  for (size_t i = 0; i < count; i++) {
    const vexlin_discovery_host_t &h = hosts[i];
    DiscoveryHost d;
    d.gen5 = vexlin_discovery_host_is_gen5(&h);
    d.state = h.state;
    d.target = vexlin_discovery_host_system_version_target(&h);
    d.host_request_port = h.host_request_port;
    d.host_addr = text_of(h.host_addr);
    d.system_version = text_of(h.system_version);
    d.device_discovery_protocol_version = text_of(h.device_discovery_protocol_version);
    d.host_name = text_of(h.host_name);
    d.host_type = text_of(h.host_type);
    d.host_id = text_of(h.host_id);
    d.running_app_titleid = text_of(h.running_app_titleid);
    d.running_app_name = text_of(h.running_app_name);
    list.append(d);
  }
  return list;
}

// The directed broadcast of every Ethernet and Wi-Fi address (address OR NOT mask), each once,
// in first-seen order.
std::vector<sockaddr_storage> directed_broadcasts(vexlin_log_t *log) {
  std::vector<sockaddr_storage> out;
  std::vector<platform::Adapter> adapters;
  int error = 0;
  if (!platform::adapters_list(&adapters, &error)) {
    VEXLIN_LOGE(log, "GetAdaptersInfo failed with error: %d\n", error);
    adapters.clear();
  }
  std::vector<uint32_t> seen;
  for (const auto &a : adapters) {
    if (a.kind != platform::AdapterKind::Ethernet && a.kind != platform::AdapterKind::Wireless) continue;
    for (size_t i = 0; i < a.ipv4_addresses.size(); i++) {
      const std::string &addr = a.ipv4_addresses[i];
      if (addr.empty() || addr == "0.0.0.0") continue;
      in_addr ip{}, mask{};
      if (inet_pton(AF_INET, addr.c_str(), &ip) != 1) continue;
      if (i >= a.ipv4_netmasks.size() || inet_pton(AF_INET, a.ipv4_netmasks[i].c_str(), &mask) != 1) continue;
      const uint32_t broadcast = ip.s_addr | ~mask.s_addr;
      bool dup = false;
      for (uint32_t b : seen) dup |= b == broadcast;
      if (dup) continue;
      seen.push_back(broadcast);
      sockaddr_storage slot{};
      auto *in = reinterpret_cast<sockaddr_in *>(&slot);
      in->sin_family = AF_INET;
      in->sin_addr.s_addr = broadcast;
      out.push_back(slot);
    }
  }
  if (out.empty()) VEXLIN_LOGW(log, "No external broadcast addresses found!");
  return out;
}

vexlin_discovery_service_options_t base_options() {
  vexlin_discovery_service_options_t o{};
  o.hosts_max = kHostsMax;
  o.host_drop_pings = kDropPings;
  o.ping_ms = kPingMs;
  o.ping_initial_ms = 0;
  return o;
}

}  // namespace

QStringList DiscoveryManager::BroadcastAddresses(vexlin_log_t *log) {
  QStringList out;
  for (const sockaddr_storage &slot : directed_broadcasts(log)) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(&slot)->sin_addr, text, sizeof text);
    out << QString::fromLatin1(text);
  }
  return out;
}

HostMAC DiscoveryHost::GetHostMAC() const {
  // Strictly twelve hexadecimal digits: the lenient decoder would make 6 bytes of 11 or 13.
  const QByteArray text = host_id.toUtf8();
  bool hex = text.size() == 12;
  for (char c : text) hex = hex && isxdigit(static_cast<unsigned char>(c));
  const QByteArray bytes = hex ? QByteArray::fromHex(text) : QByteArray();
  if (bytes.size() != 6) {
    fprintf(stderr, "Invalid mac received %s", host_id.toLocal8Bit().constData());
    return HostMAC();
  }
  return HostMAC(reinterpret_cast<const uint8_t *>(bytes.constData()));
}

DiscoveryManager::DiscoveryManager(QObject *parent) : QObject(parent) {
  qRegisterMetaType<DiscoveryHost>();
  qRegisterMetaType<QList<DiscoveryHost>>();
  vexlin_log_init(&log, 23, vexlin_log_cb_print, nullptr);
}

DiscoveryManager::~DiscoveryManager() {
  if (service_active_v4) vexlin_discovery_service_fini(&service_v4);
  if (service_active_v6) vexlin_discovery_service_fini(&service_v6);
  for (ManualService *m : manual_services) {
    vexlin_discovery_service_fini(&m->service);
    delete m;
  }
}

void DiscoveryManager::SetSettings(Settings *s) {
  settings = s;
  vexlin_log_set_level(&log, static_cast<uint32_t>(settings->GetLogLevelMask()));
  connect(settings, &Settings::ManualHostsUpdated, this, &DiscoveryManager::UpdateManualServices);
  connect(settings, &Settings::RegisteredHostsUpdated, this, &DiscoveryManager::UpdateManualServices);
  UpdateManualServices();
}

bool DiscoveryManager::StartIPv4Service() {
  std::vector<sockaddr_storage> extra = directed_broadcasts(&log);
  sockaddr_in dest{};
  dest.sin_family = AF_INET;
  dest.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  vexlin_discovery_service_options_t o = base_options();
  o.send_addr = reinterpret_cast<sockaddr *>(&dest);
  o.send_addr_size = sizeof dest;
  o.broadcast_addrs = extra.empty() ? nullptr : extra.data();
  o.broadcast_num = extra.size();
  o.cb = DiscoveryServiceHostsCallback;
  context_v4 = {this, AF_INET, generation};
  o.cb_user = &context_v4;
  return vexlin_discovery_service_init(&service_v4, &o, &log) == VEXLIN_ERR_SUCCESS;
}

void DiscoveryManager::SetActive(bool active) {
  if (service_active_v4 == active && service_active_v6 == active) return;
  if (active) {
    if (!service_active_v4) {
      generation++;
      service_active_v4 = StartIPv4Service();
      if (!service_active_v4) {
        VEXLIN_LOGE(&log, "DiscoveryManager failed to init Discovery Service IPV4");
        return;
      }
    }
    if (!service_active_v6) {
      sockaddr_in6 dest{};
      dest.sin6_family = AF_INET6;
      inet_pton(AF_INET6, "FF02::1", &dest.sin6_addr);
      vexlin_discovery_service_options_t o = base_options();
      o.send_addr = reinterpret_cast<sockaddr *>(&dest);
      o.send_addr_size = sizeof dest;
      o.cb = DiscoveryServiceHostsCallback;
      context_v6 = {this, AF_INET6, generation};
      o.cb_user = &context_v6;
      service_active_v6 = vexlin_discovery_service_init(&service_v6, &o, &log) == VEXLIN_ERR_SUCCESS;
      if (!service_active_v6) VEXLIN_LOGE(&log, "DiscoveryManager failed to init Discovery Service IPV6");
    }
    UpdateManualServices();
    return;
  }
  if (service_active_v4) vexlin_discovery_service_fini(&service_v4);
  service_active_v4 = false;
  if (service_active_v6) vexlin_discovery_service_fini(&service_v6);
  service_active_v6 = false;
  for (ManualService *m : manual_services) {
    vexlin_discovery_service_fini(&m->service);
    delete m;
  }
  manual_services.clear();
  manual_order.clear();
  hosts_v4.clear();
  hosts_v6.clear();
  emit HostsUpdated();
}

void DiscoveryManager::UpdateManualServices() {
  if (!settings || (!service_active_v4 && !service_active_v6)) return;
  QList<QString> wanted;
  for (const ManualHost &m : settings->GetManualHostList())
    if (settings->HasRegisteredHost(m.GetMAC()) && !wanted.contains(m.GetHost())) wanted.append(m.GetHost());

  for (const QString &address : QList<QString>(manual_order)) {
    if (wanted.contains(address)) continue;
    ManualService *m = manual_services.take(address);
    manual_order.removeAll(address);
    vexlin_discovery_service_fini(&m->service);
    delete m;
  }
  for (const QString &address : wanted) {
    if (manual_services.contains(address)) continue;
    auto *m = new ManualService;
    m->manager = this;
    m->address = address;
    m->serial = ++manual_serial;
    manual_services.insert(address, m);
    manual_order.append(address);
    const QByteArray host = address.toUtf8();
    sockaddr_storage dest{};
    dest.ss_family = address.contains(':') ? AF_INET6 : AF_INET;
    vexlin_discovery_service_options_t o = base_options();
    o.hosts_max = 1;
    o.ping_initial_ms = kManualFirstPingMs;
    o.send_addr = reinterpret_cast<sockaddr *>(&dest);
    o.send_addr_size = dest.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    o.send_host = const_cast<char *>(host.constData());
    o.cb = DiscoveryServiceHostsManualCallback;
    o.cb_user = m;
    const VexlinErrorCode err = vexlin_discovery_service_init(&m->service, &o, &log);
    if (err != VEXLIN_ERR_SUCCESS) {
      VEXLIN_LOGE(&log, "DiscoveryManager failed to init manual discovery service for host: %s with error %s",
                  address.toLocal8Bit().constData(), vexlin_error_string(err));
      manual_services.remove(address);
      manual_order.removeAll(address);
      delete m;
    }
  }
}

void DiscoveryManager::DiscoveryServiceHosts(QList<DiscoveryHost> hosts, int family, quint64 gen) {
  if (gen != generation || !IsActive()) return;  // made before the last switch-off
  (family == AF_INET6 ? hosts_v6 : hosts_v4) = std::move(hosts);
  emit HostsUpdated();
}

void DiscoveryManager::ManualServiceReport(const QString &address, quint64 serial, QList<DiscoveryHost> hosts) {
  ManualService *service = manual_services.value(address);
  if (!service || service->serial != serial) return;  // its service is gone
  service->discovered = !hosts.isEmpty();
  if (!hosts.isEmpty()) service->host = hosts.first();
  emit HostsUpdated();
}

QList<DiscoveryHost> DiscoveryManager::GetHosts() const {
  QList<DiscoveryHost> out = hosts_v4;
  auto listed = [&out](const QString &addr) {
    for (const DiscoveryHost &h : out)
      if (h.host_addr == addr) return true;
    return false;
  };
  for (const DiscoveryHost &h : hosts_v6)
    if (!listed(h.host_addr)) out.append(h);
  for (const QString &address : manual_order) {
    const ManualService *m = manual_services.value(address);
    if (m->discovered && !listed(m->host.host_addr)) out.append(m->host);
  }
  return out;
}

void DiscoveryManager::DiscoveryServiceHostsCallback(vexlin_discovery_host_t *hosts, size_t count, void *user) {
  const ServiceContext context = *static_cast<const ServiceContext *>(user);
  DiscoveryManager *manager = context.manager;
  QList<DiscoveryHost> list = CreateHostsList(hosts, count);
  QMetaObject::invokeMethod(
      manager, [manager, context, list] { manager->DiscoveryServiceHosts(list, context.family, context.generation); },
      Qt::QueuedConnection);
}

void DiscoveryManager::DiscoveryServiceHostsManualCallback(vexlin_discovery_host_t *hosts, size_t count, void *user) {
  const auto *m = static_cast<const ManualService *>(user);
  DiscoveryManager *manager = m->manager;
  const QString address = m->address;
  const quint64 serial = m->serial;
  QList<DiscoveryHost> list = CreateHostsList(hosts, count);
  QMetaObject::invokeMethod(
      manager, [manager, address, serial, list] { manager->ManualServiceReport(address, serial, list); },
      Qt::QueuedConnection);
}

void DiscoveryManager::SendWakeup(const QString &host, const QByteArray &regist_key, bool gen5) {
  const qsizetype zero = regist_key.indexOf('\0');
  const QByteArray key = zero < 0 ? regist_key : regist_key.left(zero);
  bool ok = false;
  const qulonglong credential = QString::fromUtf8(key).toULongLong(&ok, 16);
  if (key.size() > kMaxWakeKeyBytes || !ok) {
    VEXLIN_LOGE(&log, "DiscoveryManager got invalid regist key for wakeup");
    throw Exception(QStringLiteral("Invalid regist key"));
  }
  vexlin_discovery_t *socket = nullptr;
  if (host.contains(':')) {
    if (service_active_v6) socket = &service_v6.discovery;
  } else if (service_active_v4) {
    socket = &service_v4.discovery;
  }
  const VexlinErrorCode err = vexlin_discovery_wakeup(&log, socket, host.toUtf8().constData(), credential, gen5);
  if (err != VEXLIN_ERR_SUCCESS)
    throw Exception(QStringLiteral("Failed to send Packet: %1").arg(QString::fromUtf8(vexlin_error_string(err))));
}
