// UPnP of the remote-connection path over miniupnpc: finding a connected internet gateway,
// mapping the offer's UDP port on it with its external address, and deleting the mappings
// at fini. Caller's thread only; the discovery options have a lock of their own.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>
#include <mutex>
#include <string>

#include "remote/holepunch_upnp.h"
#include "holepunch_internal.h"
#include "vexlin/holepunch_offer.h"

namespace {
constexpr int kDiscoverDelayMs = 2000;
constexpr unsigned char kMulticastTtl = 2;
constexpr const char *kMappingDescription = "Vexlin Streaming";

std::mutex g_options_mutex;
std::string g_multicast_if;
std::string g_minissdpd_socket;

void release_gateway(vexlin_holepunch_session_t *session) {
  if (session->upnp_urls) {
    FreeUPNPUrls(session->upnp_urls);
    free(session->upnp_urls);
    session->upnp_urls = nullptr;
  }
  free(session->upnp_data);
  session->upnp_data = nullptr;
}
}  // namespace

void vexlin_holepunch_set_upnp_discovery(const char *multicast_if, const char *minissdpd_socket) {
  std::lock_guard<std::mutex> lock(g_options_mutex);
  g_multicast_if = multicast_if ? multicast_if : "";
  g_minissdpd_socket = minissdpd_socket ? minissdpd_socket : "";
}

VexlinErrorCode vexlin_holepunch_upnp_discover(vexlin_holepunch_session_t *session) {
  release_gateway(session);
  session->upnp_urls = static_cast<UPNPUrls *>(calloc(1, sizeof(UPNPUrls)));
  session->upnp_data = static_cast<IGDdatas *>(calloc(1, sizeof(IGDdatas)));
  if (!session->upnp_urls || !session->upnp_data) {
    release_gateway(session);
    return VEXLIN_ERR_MEMORY;
  }
  std::string multicast_if, minissdpd;
  {
    std::lock_guard<std::mutex> lock(g_options_mutex);
    multicast_if = g_multicast_if;
    minissdpd = g_minissdpd_socket;
  }
  int err = 0;
  UPNPDev *devices = upnpDiscover(kDiscoverDelayMs, multicast_if.empty() ? nullptr : multicast_if.c_str(),
                                  minissdpd.empty() ? nullptr : minissdpd.c_str(), UPNP_LOCAL_PORT_ANY, 0,
                                  kMulticastTtl, &err);
  bool found = false;
  if (!devices) {
    VEXLIN_LOGI(session->log, "Failed to find UPnP-capable devices on network: err=%d", err);
  } else {
    char lan[VEXLIN_HOLEPUNCH_ADDR_SIZE] = {};
    int rc = UPNP_GetValidIGD(devices, session->upnp_urls, session->upnp_data, lan, sizeof lan);
    if (rc == 1) {
      found = true;
      snprintf(session->upnp_gateway_lan_addr, sizeof session->upnp_gateway_lan_addr, "%s", lan);
    } else {
      VEXLIN_LOGI(session->log, "Failed to discover internet gateway via UPnP: err=%d", rc);
      // A partly filled URL record still owns its texts.
    }
    freeUPNPDevlist(devices);
  }
  if (found) {
    session->gateway_status = VEXLIN_HOLEPUNCH_GATEWAY_STATUS_FOUND;
  } else {
    session->gateway_status = VEXLIN_HOLEPUNCH_GATEWAY_STATUS_NOT_FOUND;
    release_gateway(session);
  }
  return VEXLIN_ERR_SUCCESS;
}

bool vexlin_holepunch_upnp_add_mapping(vexlin_holepunch_session_t *session, uint16_t port, char *external_addr) {
  char port_text[8];
  snprintf(port_text, sizeof port_text, "%u", port);
  int rc = UPNP_AddPortMapping(session->upnp_urls->controlURL, session->upnp_data->first.servicetype, port_text,
                               port_text, session->upnp_gateway_lan_addr, kMappingDescription, "UDP", nullptr, "0");
  if (rc != UPNPCOMMAND_SUCCESS) {
    VEXLIN_LOGE(session->log, "UPNP error adding port mapping: %s", strupnperror(rc));
    VEXLIN_LOGE(session->log, "holepunch_session_create_offer: Adding upnp port mapping failed");
    return false;
  }
  VEXLIN_LOGI(session->log, "holepunch_session_create_offer: Added local UPNP port mapping to port %u", port);
  // The library writes at most 16 characters and its NUL.
  char ip[40] = {};
  rc = UPNP_GetExternalIPAddress(session->upnp_urls->controlURL, session->upnp_data->first.servicetype, ip);
  if (rc != UPNPCOMMAND_SUCCESS || ip[0] == '\0') {
    VEXLIN_LOGE(session->log, "UPNP error getting external IP Address: %s", strupnperror(rc));
    return false;
  }
  snprintf(external_addr, VEXLIN_HOLEPUNCH_ADDR_SIZE, "%s", ip);
  return true;
}

void vexlin_holepunch_upnp_remove_mappings(vexlin_holepunch_session_t *session) {
  struct Mapping {
    uint16_t *port;
    const char *name;
  } mappings[] = {{&session->upnp_ctrl_port, "ctrl"}, {&session->upnp_data_port, "data"}};
  // Without a gateway the recorded ports were never mapped.
  const bool gateway = session->upnp_urls && session->upnp_data &&
                       session->gateway_status == VEXLIN_HOLEPUNCH_GATEWAY_STATUS_FOUND;
  for (const Mapping &m : mappings) {
    if (*m.port == 0) continue;
    if (!gateway) {
      *m.port = 0;
      continue;
    }
    {
      char port_text[8];
      snprintf(port_text, sizeof port_text, "%u", *m.port);
      int rc = UPNP_DeletePortMapping(session->upnp_urls->controlURL, session->upnp_data->first.servicetype,
                                      port_text, "UDP", nullptr);
      if (rc == UPNPCOMMAND_SUCCESS) {
        VEXLIN_LOGI(session->log, "Deleted UPNP local port %s mapping", m.name);
        *m.port = 0;
        continue;
      }
      VEXLIN_LOGE(session->log, "UPNP error deleting port mapping: %s", strupnperror(rc));
    }
    VEXLIN_LOGE(session->log, "Couldn't delete UPNP local port %s mapping", m.name);
    *m.port = 0;
  }
  release_gateway(session);
}
