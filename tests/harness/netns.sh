#!/bin/bash
# Network-namespace harness of the end-to-end tests: a client namespace and a gateway
# namespace joined by a veth pair, a userspace WireGuard gateway (wireguard-go, configured
# with wg) in the gateway namespace, and echo servers on the console's tunnel address.
# Everything a run makes is recorded under its state directory and removed by "down":
# processes by their recorded id, namespaces by name.
#
#   netns.sh check                 exit 0 when the harness can run here, else prints why (exit 77)
#   netns.sh up ID [--no-echo]     make the namespaces, the gateway and (unless --no-echo, for a
#                                  console simulator of its own) the echo servers
#   netns.sh peer ID PUBKEY_HEX    let the client key in (allowed IP: the client's tunnel address)
#   netns.sh spawn ID gw|client NAME CMD...   run CMD in a namespace in the background, recorded
#   netns.sh kill ID NAME          stop one recorded process
#   netns.sh down ID               remove everything of the run (safe to repeat)
#   netns.sh reap                  "down" for every run whose owning process is gone
#
# ID is "<owner pid>x<number>". "up" prints the run's settings as KEY=VALUE lines (also kept
# in $STATE/env). Tunnel plan: client veth 172.31.0.2, gateway veth 172.31.0.1, gateway UDP
# port 51820; console (gateway interface) 10.66.0.1, client tunnel address 10.66.0.2.
set -u

ROOT=/run/vantro-netns
HARNESS_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ECHO_TCP_PORTS="9295"
ECHO_UDP_PORTS="9296 9297"
GW_VETH_ADDR=172.31.0.1
CL_VETH_ADDR=172.31.0.2
GW_PORT=51820
CONSOLE_ADDR=10.66.0.1
CLIENT_ADDR=10.66.0.2

die() { echo "netns.sh: $*" >&2; exit 1; }

state_of() { echo "$ROOT/$1"; }
client_ns() { echo "vantro-c-$1"; }
gateway_ns() { echo "vantro-g-$1"; }
# Interface names are global through wireguard-go's socket path; 15 characters at most.
wg_if() { echo "vwg$1" | cut -c1-15; }

check_id() {
  [[ "$1" =~ ^[0-9]+x[0-9]+$ ]] || die "bad run id '$1' (want <pid>x<n>)"
}

cmd_check() {
  local missing=""
  [ "$(id -u)" = 0 ] || missing="$missing root"
  [ -c /dev/net/tun ] || missing="$missing /dev/net/tun"
  for tool in ip wireguard-go wg socat python3; do
    command -v "$tool" >/dev/null 2>&1 || missing="$missing $tool"
  done
  if [ -z "$missing" ] && ! ip netns add "vantro-probe-$$" 2>/dev/null; then
    missing="$missing network-namespaces"
  fi
  ip netns del "vantro-probe-$$" 2>/dev/null
  if [ -n "$missing" ]; then
    echo "needs:$missing"
    exit 77
  fi
  exit 0
}

# spawn_in STATE NS NAME CMD...: starts CMD inside NS, records its pid as NAME.
spawn_in() {
  local state=$1 ns=$2 name=$3
  shift 3
  ip netns exec "$ns" "$@" >"$state/$name.log" 2>&1 </dev/null &
  echo $! >"$state/$name.pid"
}

# True while pid runs (a zombie waiting for its reaper counts as gone).
running() {
  local st
  st=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) || return 1
  [ -n "$st" ] && [ "$st" != Z ]
}

kill_recorded() {
  local pidfile=$1 pid
  pid=$(cat "$pidfile" 2>/dev/null) || return 0
  rm -f "$pidfile"
  [ -n "$pid" ] || return 0
  running "$pid" || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 1 100); do
    running "$pid" || return 0
    sleep 0.02
  done
  kill -KILL "$pid" 2>/dev/null
}

# Ends every process still in namespace NS: the children a forwarding socat forks per
# connection are recorded nowhere. TERM first, then KILL what is left after a second.
end_ns_processes() {
  local ns=$1 pids
  pids=$(ip netns pids "$ns" 2>/dev/null) || return 0
  [ -n "$pids" ] || return 0
  kill -TERM $pids 2>/dev/null
  for _ in $(seq 1 50); do
    pids=$(ip netns pids "$ns" 2>/dev/null)
    [ -n "$pids" ] || return 0
    sleep 0.02
  done
  kill -KILL $pids 2>/dev/null
  return 0
}

hexkey() { base64 -d | od -An -tx1 -v | tr -d ' \n'; }
b64key() { printf '%b' "$(printf '%s' "$1" | sed 's/../\\x&/g')" | base64; }

cmd_up() {
  local id=$1 echo=${2:-}
  check_id "$id"
  [ -z "$echo" ] || [ "$echo" = --no-echo ] || die "unknown option $echo"
  local state cns gns wif
  state=$(state_of "$id"); cns=$(client_ns "$id"); gns=$(gateway_ns "$id"); wif=$(wg_if "$id")
  [ -e "$state" ] && die "run $id exists"
  # The run appears with its owner already recorded, so a concurrent reap never sees it ownerless.
  mkdir -p "$ROOT/.$id" || die "cannot make $state"
  echo "${id%%x*}" >"$ROOT/.$id/owner"
  mv -T "$ROOT/.$id" "$state" || die "cannot make $state"
  echo "$cns" >"$state/namespaces"
  echo "$gns" >>"$state/namespaces"

  ip netns add "$cns" || die "ip netns add $cns"
  ip netns add "$gns" || die "ip netns add $gns"
  ip -n "$cns" link set lo up
  ip -n "$gns" link set lo up
  ip link add veth0 netns "$cns" type veth peer name veth0 netns "$gns" || die "veth pair"
  ip -n "$cns" addr add "$CL_VETH_ADDR/24" dev veth0
  ip -n "$gns" addr add "$GW_VETH_ADDR/24" dev veth0
  ip -n "$cns" link set veth0 up
  ip -n "$gns" link set veth0 up

  (umask 077; wg genkey >"$state/gw.key") || die "wg genkey"
  chmod 600 "$state/gw.key"
  local gwpub
  gwpub=$(wg pubkey <"$state/gw.key")

  echo "$wif" >"$state/wgif"
  spawn_in "$state" "$gns" wireguard-go env WG_PROCESS_FOREGROUND=1 wireguard-go -f "$wif"
  local sock=/var/run/wireguard/$wif.sock
  for _ in $(seq 1 250); do
    [ -S "$sock" ] && break
    sleep 0.02
  done
  [ -S "$sock" ] || die "wireguard-go did not start: $(cat "$state/wireguard-go.log")"
  ip netns exec "$gns" wg set "$wif" private-key "$state/gw.key" listen-port "$GW_PORT" || die "wg set"
  ip -n "$gns" addr add "$CONSOLE_ADDR/24" dev "$wif"
  ip -n "$gns" link set "$wif" up || die "link up $wif"

  if [ "$echo" = --no-echo ]; then
    ECHO_TCP_PORTS=""
    ECHO_UDP_PORTS=""
  fi
  for p in $ECHO_TCP_PORTS; do
    # A thread per connection that writes back what it reads (socat's PIPE echo stalls once its
    # own pipe is full while the peer still writes).
    spawn_in "$state" "$gns" "echo-tcp-$p" python3 "$HARNESS_DIR/tcp_echo.py" "$CONSOLE_ADDR" "$p"
  done
  for p in $ECHO_UDP_PORTS; do
    # One socket answers every datagram to its sender (socat's fork mode answers only part of
    # a burst: each child takes over the peer and the rest queue behind it).
    spawn_in "$state" "$gns" "echo-udp-$p" python3 "$HARNESS_DIR/udp_echo.py" "$CONSOLE_ADDR" "$p"
  done

  cat >"$state/env" <<EOF
STATE_DIR=$state
CLIENT_NS=$cns
GATEWAY_NS=$gns
WG_IF=$wif
WG_SOCKET=$sock
GATEWAY_PUBLIC_KEY=$gwpub
GATEWAY_PUBLIC_KEY_HEX=$(echo "$gwpub" | hexkey)
GATEWAY_PRIVATE_KEY_FILE=$state/gw.key
GATEWAY_ENDPOINT=$GW_VETH_ADDR:$GW_PORT
CONSOLE_ADDR=$CONSOLE_ADDR
CLIENT_ADDR=$CLIENT_ADDR
CLIENT_VETH_ADDR=$CL_VETH_ADDR
EOF
  # Ready once every echo port listens.
  local p ready=1
  for _ in $(seq 1 250); do
    ready=1
    for p in $ECHO_TCP_PORTS $ECHO_UDP_PORTS; do
      ip netns exec "$gns" ss -lntuH 2>/dev/null | grep -q "$CONSOLE_ADDR:$p " || ready=0
    done
    [ $ready = 1 ] && break
    sleep 0.02
  done
  [ $ready = 1 ] || die "echo servers did not start"
  cat "$state/env"
}

cmd_peer() {
  local id=$1 hex=$2
  check_id "$id"
  [[ "$hex" =~ ^[0-9a-f]{64}$ ]] || die "peer key must be 64 lower-case hex digits"
  local state gns wif
  state=$(state_of "$id"); gns=$(gateway_ns "$id"); wif=$(cat "$state/wgif") || die "no run $id"
  ip netns exec "$gns" wg set "$wif" peer "$(b64key "$hex")" allowed-ips "$CLIENT_ADDR/32" || die "wg set peer"
}

cmd_spawn() {
  local id=$1 side=$2 name=$3
  shift 3
  check_id "$id"
  [[ "$name" =~ ^[A-Za-z0-9_.-]+$ ]] || die "bad process name '$name'"
  local state ns
  state=$(state_of "$id")
  [ -d "$state" ] || die "no run $id"
  case $side in
    gw) ns=$(gateway_ns "$id") ;;
    client) ns=$(client_ns "$id") ;;
    *) die "side must be gw or client" ;;
  esac
  spawn_in "$state" "$ns" "$name" "$@"
  cat "$state/$name.pid"
}

cmd_kill() {
  check_id "$1"
  kill_recorded "$(state_of "$1")/$2.pid"
}

cmd_down() {
  local id=$1
  check_id "$id"
  local state
  state=$(state_of "$id")
  if [ -d "$state" ]; then
    for f in "$state"/*.pid; do
      [ -e "$f" ] && kill_recorded "$f"
    done
    local wif
    wif=$(cat "$state/wgif" 2>/dev/null) && rm -f "/var/run/wireguard/$wif.sock"
  fi
  local ns
  for ns in "$(client_ns "$id")" "$(gateway_ns "$id")"; do
    end_ns_processes "$ns"
    ip netns del "$ns" 2>/dev/null
  done
  # Files that "ip netns exec" lays over /etc in the namespaces (the local stack's hosts file
  # and certificate folder).
  rm -rf "$state" "$ROOT/.$id" "/etc/netns/$(client_ns "$id")" "/etc/netns/$(gateway_ns "$id")"
  return 0
}

cmd_reap() {
  [ -d "$ROOT" ] || return 0
  for state in "$ROOT"/*; do
    [ -d "$state" ] || continue
    local id owner
    id=$(basename "$state")
    owner=$(cat "$state/owner" 2>/dev/null)
    if [ -z "$owner" ] || ! running "$owner"; then
      cmd_down "$id"
    fi
  done
}

case "${1:-}" in
  check) cmd_check ;;
  up) [ $# = 2 ] || [ $# = 3 ] || die "usage: up ID [--no-echo]"; cmd_up "$2" "${3:-}" ;;
  peer) [ $# = 3 ] || die "usage: peer ID PUBKEY_HEX"; cmd_peer "$2" "$3" ;;
  spawn) [ $# -ge 5 ] || die "usage: spawn ID gw|client NAME CMD..."; shift; cmd_spawn "$@" ;;
  kill) [ $# = 3 ] || die "usage: kill ID NAME"; cmd_kill "$2" "$3" ;;
  down) [ $# = 2 ] || die "usage: down ID"; cmd_down "$2" ;;
  reap) cmd_reap ;;
  *) die "usage: netns.sh check|up|peer|spawn|kill|down|reap ..." ;;
esac
