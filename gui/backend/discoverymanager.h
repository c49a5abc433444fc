// LAN discovery of the user's consoles for the console list. Lives on the GUI thread; the
// core's discovery services report on their own threads and hand their lists over queued.
#pragma once

#include <QList>
#include <QMetaType>
#include <QObject>
#include <QString>

#include <cstdint>

#include <vexlin/log.h>

// One console found by LAN discovery.
struct DiscoveryHost {
  bool gen5 = false;
  int state = 0;   // 0 unknown, 1 ready, 2 standby
  int target = 0;  // protocol generation from the console's system version
  uint16_t host_request_port = 0;
  QString host_addr;
  QString system_version;
  QString device_discovery_protocol_version;
  QString host_name;
  QString host_type;
  QString host_id;
  QString running_app_titleid;
  QString running_app_name;
};
Q_DECLARE_METATYPE(DiscoveryHost)

class DiscoveryManager : public QObject {
  Q_OBJECT
 public:
  explicit DiscoveryManager(QObject *parent = nullptr);
  ~DiscoveryManager() override;

  void SetLogLevelMask(uint32_t mask);
  void SetActive(bool active);
  bool IsActive() const { return active; }
  QList<DiscoveryHost> GetHosts() const { return hosts; }

 signals:
  void HostsUpdated();

 private:
  vexlin_log_t log;
  bool active = false;
  QList<DiscoveryHost> hosts;
};
