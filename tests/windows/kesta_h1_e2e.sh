#!/bin/sh
# The Windows card library's H1 link under Wine: kesta.exe loads KESTA.DLL,
# which loads H1DLLNT.DLL, whose H1 link loads wpcap.dll. Here that is our
# stand-in (wpcap_standin.cpp), which hands each frame over loopback UDP to
# the native frame_udp_bridge, which sends it on one end of a veth pair; the
# native s5sim --h1 serves the other end inside a network namespace made
# here. So the Windows adapter lookup (iphlpapi under Wine), the H1 engine
# with its worker thread, and the statuses of the link run for real; only
# Npcap itself is replaced.
#
#   kesta_h1_e2e.sh DIR S5SIM BRIDGE PROGRAM...
# Needs root (namespace, raw frames); without it, says so and passes as
# skipped (CTest's SKIP_RETURN_CODE 77). Removes the namespace and the pair
# and stops what it started, by pid, also when it fails.
set -u
dir=$1
sim=$2
bridge=$3
shift 3
here=$(cd "$(dirname "$0")" && pwd)
cd "$dir" || exit 1

if [ "$(id -u)" -ne 0 ] || ! command -v ip >/dev/null 2>&1; then
  echo "skipped: making a network namespace needs root and ip(8)"
  exit 77
fi

# Leftovers of a run that was killed (CTest's timeout ends a test with
# SIGKILL, which no trap sees): our namespaces whose script no longer runs.
for old in $(ip netns list 2>/dev/null | sed -n 's/^kh1w\([0-9][0-9]*\).*/\1/p'); do
  if ! kill -0 "$old" 2>/dev/null; then
    ip link del "kw${old}a" 2>/dev/null
    ip netns del "kh1w$old" 2>/dev/null
  fi
done

# Names of our own, unique to this run (interface names: 15 characters).
ns="kh1w$$"
host_if="kw${$}a"
station_if="kw${$}b"
sim_pid=""
bridge_pid=""
cleanup() {
  [ -n "$bridge_pid" ] && kill "$bridge_pid" 2>/dev/null
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null
  [ -n "$bridge_pid" ] && wait "$bridge_pid" 2>/dev/null
  [ -n "$sim_pid" ] && wait "$sim_pid" 2>/dev/null
  ip link del "$host_if" 2>/dev/null
  ip netns del "$ns" 2>/dev/null
}
trap cleanup EXIT
trap 'exit 1' INT TERM

. "$here/e2e_lib.sh"

# The host's end stays in this namespace for Wine to find, with no address
# and no IPv6, so nothing but our frames ever leaves it.
ip netns add "$ns" || exit 1
ip link add "$host_if" type veth peer name "$station_if" netns "$ns" || exit 1
sysctl -qw "net.ipv6.conf.$host_if.disable_ipv6=1" 2>/dev/null
ip link set "$host_if" up || exit 1
ip netns exec "$ns" ip link set lo up
ip netns exec "$ns" ip link set "$station_if" address 08:00:06:01:02:03 up || exit 1

ip netns exec "$ns" "$sim" --listen 127.0.0.1:0 --h1 "$station_if" --db 2=2072 >sim.out 2>&1 &
sim_pid=$!
"$bridge" "$host_if" 200 >bridge.out 2>&1 &
bridge_pid=$!
port=""
i=0
while [ $i -lt 100 ]; do
  port=$(sed -n 's/^bridge on 127\.0\.0\.1:\([0-9]*\)$/\1/p' bridge.out)
  if [ -n "$port" ] && grep -q "$station_if" sim.out 2>/dev/null; then break; fi
  sleep 0.1
  i=$((i + 1))
done
if [ -z "$port" ]; then
  echo "the bridge did not start:"; cat bridge.out sim.out
  exit 1
fi

printf 'CARD = 0\nRTSAP = TAMREAD\nWTSAP = TAMWRITE\n0A = 080006010203 , TAMBOR\n' >KESTA01.INT
printf '# the native simulator over H1 on %s\n0 * = h1:%s\n' "$host_if" "$host_if" >H1TCP.CFG

export KESTA_WPCAP_BRIDGE_PORT="$port"
# Our wpcap.dll beside kesta.exe, never a wpcap.dll of Wine's own.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:+$WINEDLLOVERRIDES;}wpcap=n"

gates='0A01000=4660 0A01001S=85 0A010024=1 0A01010L=-5 0A01012Y=3.25 0A-M10=200 0A-A03=7'
values=$(awk 'BEGIN { for (i = 0; i < 2072; i++) printf "%s%d", (i ? "," : ""), (i * 37 + 5) % 65536 }')
# Each run bounded, so that a hang fails this test before CTest's timeout.
gates_round_trip "over H1" "$gates" "" timeout 60 "$@"
block_round_trip "over H1" "$values" timeout 60 "$@"

# An interface Wine does not know: the link's own status, and its line.
printf '0 * = h1:nosuchif0\n' >H1TCP.CFG
run timeout 60 "$@" read 0A01000
check "an unknown interface fails the read (exit $rc)" "$([ $rc -eq 2 ]; echo $?)"
check "and says so" "$(grep -q 'h1:nosuchif0' run.err; echo $?)"
[ $rc -eq 2 ] || echo "$err"

echo "kesta over H1 under Wine: $failed failed checks"
[ "$failed" -eq 0 ]
