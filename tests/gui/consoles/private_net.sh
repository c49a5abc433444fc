#!/bin/sh
# Runs the command in a private network namespace whose loopback also takes the limited
# broadcast (255.255.255.255), so a broadcast registration reaches the test's console and
# nothing leaves the machine. Without the rights for it the command runs as it is and the
# tests that need the namespace skip (they fail when CI=true).
if unshare -n true 2>/dev/null; then
  exec unshare -n sh -c '
    ip link set lo up &&
    ip route add broadcast 255.255.255.255 dev lo table local proto kernel scope link src 127.0.0.1 &&
    VANTRO_PRIVATE_NET=1 exec "$@"' private_net "$@"
fi
exec "$@"
