// The discovery manager's switching and its host list.
#include "discoverymanager.h"

DiscoveryManager::DiscoveryManager(QObject *parent) : QObject(parent) {
  vexlin_log_init(&log, 23, vexlin_log_cb_print, nullptr);
}

DiscoveryManager::~DiscoveryManager() = default;

void DiscoveryManager::SetLogLevelMask(uint32_t mask) { vexlin_log_set_level(&log, mask); }

void DiscoveryManager::SetActive(bool on) {
  if (active == on) return;
  active = on;
  if (!on) {
    hosts.clear();
    emit HostsUpdated();
  }
}
