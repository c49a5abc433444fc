#!/bin/bash
# vantro-stack as a user runs it: up with the console listening on its tunnel address in the
# gateway namespace and a PIN printed, then SIGTERM ends it with exit 0 and leaves no namespace,
# state folder or process behind. Needs root and namespaces: skipped (77) outside CI when they
# are missing, failed in CI.
#   vantro_stack_check.sh STACK CONSOLE
set -u
STACK=$1
CONSOLE=$2
NETNS=$(dirname "$STACK")/../harness/netns.sh
if ! why=$("$NETNS" check); then
  if [ "${CI:-}" = true ]; then echo "FAIL: the harness cannot run in CI: $why"; exit 1; fi
  echo "SKIP: $why"
  exit 77
fi
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$STACK" --console "$CONSOLE" -- --size 160x120 --frames 10 >"$out" 2>&1 &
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
console=$(cat "$state/console.pid")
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
ip netns list | grep -q "$id" && fail "namespaces left"
[ -e "$state" ] && fail "state folder left"
echo "PASS"
exit 0
