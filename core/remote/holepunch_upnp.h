// The offer's use of the UPnP gateway; only for the offer.
#pragma once
#include "vexlin/holepunch.h"

// Maps the UDP port (external = internal) to the gateway's LAN address and reads the
// gateway's external address into external_addr (65 bytes). False after the failure's lines.
bool vexlin_holepunch_upnp_add_mapping(vexlin_holepunch_session_t *session, uint16_t port, char *external_addr);
