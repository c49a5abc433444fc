// Loopback flows: a test-only implementation of the tunnel's eight flow functions
// (vantro_transport.h) over plain loopback TCP and UDP sockets, so that the core can be tested
// without a tunnel. Test binaries link this library in place of vantro_tunnel; the product
// never does.
//
// Differences from the tunnel, on purpose: any non-zero handle is accepted (unless a test
// names the one handle that is up), there is no limit of 32 registered flows (so that the
// bridge's own table limit can be reached), and a console port can be redirected to the
// port a test peer really listens on. Everything here may be called from any thread.
#pragma once
#include <cstddef>
#include <cstdint>

#include "vantro_transport.h"

namespace loopflows {

// Flows opened to `console_port` connect to `local_port` on the same host instead
// (0 removes the redirect). Lets a test console listen on a free port.
void redirect_port(int console_port, int local_port);
// Only this handle is accepted by VantroWindowsBegin from now on; 0 accepts any non-zero one.
void set_active_handle(unsigned long long handle);
// While held, new flows never finish their dial (a console that does not answer).
void set_hold_dials(bool hold);
// Makes an open flow fail with the given FlowFailure code (1..7), as the tunnel would.
void fail_flow(unsigned long long id, int failure);
// The receive statistics an open flow reports: its total of dropped datagrams and the peak
// queue wait that the next VantroWindowsTakePeakWaitUs takes (and clears).
void set_flow_stats(unsigned long long id, unsigned long long dropped, unsigned long long peak_wait_us);
// The tunnel goes away under every open flow, as when its client takes it down first: the
// flows fail as unavailable, but their sockets stay open until reset(), so the peer hears
// neither a close nor anything else.
void cut_all();
// Forgets every redirect, the active handle, the hold and all flows (closing them).
void reset();

// Inspection for tests.
size_t open_flow_count();         // flows begun and not yet closed
size_t begin_count();             // successful VantroWindowsBegin calls since reset
unsigned long long last_flow_id();  // the id of the last successful VantroWindowsBegin

}  // namespace loopflows
