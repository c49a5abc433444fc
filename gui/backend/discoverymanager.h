// LAN discovery of the user's consoles for the console list: the core's discovery service over
// IPv4 broadcast (the limited broadcast and each Ethernet and Wi-Fi adapter's directed
// broadcast), over IPv6 to all nodes of the link, and unicast to every hand-entered address of a
// registered console; and the wake-up datagram.
//
// Lives on the GUI thread. The core services report on their own threads; their callbacks only
// convert the records and queue them to the GUI thread, so `hosts_v4`, `hosts_v6`, the manual
// table and its records are touched on the GUI thread alone. Each report carries the switch-on
// generation it was made in; a report of an earlier generation is dropped, so nothing reported
// before a switch-off comes back after it.
#pragma once

#include <QHash>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QStringList>

#include <cstdint>

#include <vexlin/discoveryservice.h>
#include <vexlin/log.h>

#include "settings/host.h"

class Settings;

// One console found by LAN discovery.
struct DiscoveryHost {
  bool gen5 = false;
  VexlinDiscoveryHostState state = VEXLIN_DISCOVERY_HOST_STATE_UNKNOWN;
  VexlinTarget target = VEXLIN_TARGET_GEN4_8;
  uint16_t host_request_port = 0;
  QString host_addr;
  QString system_version;
  QString device_discovery_protocol_version;
  QString host_name;
  QString host_type;
  QString host_id;
  QString running_app_titleid;
  QString running_app_name;

  // host_id as 6 bytes; any other length prints "Invalid mac received %s" to standard error
  // and gives the zero MAC.
  HostMAC GetHostMAC() const;
};
Q_DECLARE_METATYPE(DiscoveryHost)

class DiscoveryManager : public QObject {
  Q_OBJECT
 public:
  explicit DiscoveryManager(QObject *parent = nullptr);
  ~DiscoveryManager() override;

  void SetSettings(Settings *settings);
  void SetActive(bool active);
  bool IsActive() const { return service_active_v4 || service_active_v6; }
  // The IPv4 list, then the IPv6 entries and the discovered unicast hosts whose address text is
  // not listed yet.
  QList<DiscoveryHost> GetHosts() const;
  // The directed broadcast addresses that the IPv4 service adds to the limited broadcast (the
  // adapter list of the calling thread's network namespace); log may be null.
  static QStringList BroadcastAddresses(vexlin_log_t *log);
  // Throws Exception ("Invalid regist key", "Failed to send Packet: %1").
  void SendWakeup(const QString &host, const QByteArray &regist_key, bool gen5);

 signals:
  void HostsUpdated();

 public slots:
  // A report of the IPv4 (family AF_INET) or IPv6 service of switch-on generation `generation`.
  void DiscoveryServiceHosts(QList<DiscoveryHost> hosts, int family, quint64 generation);
  void UpdateManualServices();

 private:
  friend class DiscoveryManagerTestAccess;
  struct ManualService;
  // What a broadcast service's callback knows of its service; set before the service starts
  // and changed only after it was joined.
  struct ServiceContext {
    DiscoveryManager *manager;
    int family;
    quint64 generation;
  };
  bool StartIPv4Service();
  void ManualServiceReport(const QString &address, quint64 serial, QList<DiscoveryHost> hosts);
  static void DiscoveryServiceHostsCallback(vexlin_discovery_host_t *hosts, size_t count, void *user);
  static void DiscoveryServiceHostsManualCallback(vexlin_discovery_host_t *hosts, size_t count, void *user);

  vexlin_log_t log;
  vexlin_discovery_service_t service_v4;
  vexlin_discovery_service_t service_v6;
  bool service_active_v4 = false;
  bool service_active_v6 = false;
  quint64 generation = 0;  // counts the switch-ons
  ServiceContext context_v4{this, 0, 0};
  ServiceContext context_v6{this, 0, 0};
  quint64 manual_serial = 0;  // numbers the unicast services
  QList<DiscoveryHost> hosts_v4;
  QList<DiscoveryHost> hosts_v6;
  Settings *settings = nullptr;
  QHash<QString, ManualService *> manual_services;
  QList<QString> manual_order;  // the table's addresses in insertion order
};
