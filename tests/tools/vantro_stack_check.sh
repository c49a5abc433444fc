#!/bin/bash
# vantro-stack as a user runs it: up with the console listening on its tunnel address in the
# gateway namespace and a PIN printed; in the client namespace the service answers under the
# client's built-in host names with a certificate the namespace trusts: a redeem of the printed
# launch link lets the key into the gateway, a poll with another bearer than the status token is
# refused and the poll with it gives a session with a tunnel
# authorization, and the portal page hands over the link. Then SIGTERM ends the stack with exit
# 0 and leaves no namespace, state folder, /etc/netns folder or process behind. Needs root and
# namespaces: skipped (77) outside CI when they are missing, failed in CI.
#   vantro_stack_check.sh STACK CONSOLE SERVICE
set -u
STACK=$1
CONSOLE=$2
SERVICE=$3
NETNS=$(dirname "$STACK")/../harness/netns.sh
if ! why=$("$NETNS" check); then
  if [ "${CI:-}" = true ]; then echo "FAIL: the harness cannot run in CI: $why"; exit 1; fi
  echo "SKIP: $why"
  exit 77
fi
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$STACK" --console "$CONSOLE" --service "$SERVICE" -- --size 160x120 --frames 10 >"$out" 2>&1 &
stack=$!
for _ in $(seq 1 600); do
  grep -q '^stack ready' "$out" && break
  kill -0 $stack 2>/dev/null || break
  sleep 0.1
done
fail() {
  echo "FAIL: $*"
  cat "$out"
  kill -TERM $stack 2>/dev/null
  wait $stack
  exit 1
}
grep -q '^stack ready' "$out" || fail "the stack did not come up"
id=$(sed -n 's/^RUN_ID=//p' "$out")
gns=$(sed -n 's/^GATEWAY_NS=//p' "$out")
state=$(sed -n 's/^STATE_DIR=//p' "$out")
grep -Eq '^CONSOLE_PIN=[0-9]{8}$' "$out" || fail "no PIN"
listening=$(ip netns exec "$gns" ss -lntuH)
for want in "tcp .*10.66.0.1:9295 " "udp .*10.66.0.1:9295 " "udp .*10.66.0.1:9296 " "udp .*10.66.0.1:9297 "; do
  printf '%s\n' "$listening" | grep -Eq "$want" || fail "nothing listens as /$want/: $listening"
done
cns=$(sed -n 's/^CLIENT_NS=//p' "$out")
link=$(sed -n 's/^LAUNCH_LINK=//p' "$out")
token=${link#quorvel://iniciar?token=}
[ -n "$token" ] && [ "$token" != "$link" ] || fail "no launch link"
api="https://api.vantro.invalid/api/client/sessions"
key=$(wg genkey | wg pubkey)
in_client() { ip netns exec "$cns" curl -sS --max-time 10 "$@"; }
redeem=$(in_client -H "Authorization: Bearer $token" -H "Content-Type: application/json" \
  -d "{\"token\":\"$token\",\"wireguardPublicKey\":\"$key\"}" "$api/redeem") || fail "redeem: $redeem"
status_url=$(printf '%s' "$redeem" | python3 -c 'import json,sys; print(json.load(sys.stdin)["statusUrl"])') ||
  fail "redeem answer: $redeem"
status_token=$(printf '%s' "$redeem" | python3 -c 'import json,sys; print(json.load(sys.stdin)["statusToken"])')
case $status_url in "$api/"*) ;; *) fail "status URL $status_url" ;; esac
ip netns exec "$gns" wg show "$(sed -n 's/^WG_IF=//p' "$out")" peers | grep -qxF "$key" || fail "the gateway does not know the key"
code=$(in_client -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $token" "$status_url")
[ "$code" = 401 ] || fail "a poll with another bearer than the status token got $code"
record=$(in_client -H "Authorization: Bearer $status_token" "$status_url") || fail "poll: $record"
printf '%s' "$record" | python3 -c '
import json, sys
r = json.load(sys.stdin)
assert r["host"] == "10.66.0.1" and r["tunnelAuthorization"]["payload"] and r["tunnelAuthorization"]["signature"], r
' || fail "session record: $record"
in_client "https://portal.vantro.invalid/vantro" | grep -qF "href=\"$link\"" || fail "the portal page has no launch link"
console=$(cat "$state/console.pid")
service=$(cat "$state/service.pid")
kill -TERM $stack
for _ in $(seq 1 100); do kill -0 $stack 2>/dev/null || break; sleep 0.1; done
kill -0 $stack 2>/dev/null && fail "the stack did not end on SIGTERM"
wait $stack
rc=$?
[ $rc = 0 ] || fail "exit status $rc"
grep -q '^stack stopping' "$out" || fail "no stop message"
# A zombie waiting for its reaper counts as gone.
st=$(awk '{print $3}' "/proc/$console/stat" 2>/dev/null)
[ -n "$st" ] && [ "$st" != Z ] && fail "the console still runs ($st)"
st=$(awk '{print $3}' "/proc/$service/stat" 2>/dev/null)
[ -n "$st" ] && [ "$st" != Z ] && fail "the service still runs ($st)"
[ -e "/etc/netns/$cns" ] && fail "/etc/netns/$cns left"
ip netns list | grep -q "$id" && fail "namespaces left"
[ -e "$state" ] && fail "state folder left"
echo "PASS"
exit 0
