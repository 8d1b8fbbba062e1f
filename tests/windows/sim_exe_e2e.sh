#!/bin/bash
# The Windows simulator under Wine, as the zip's first session uses it:
# s5sim.exe on a free loopback port, the zip's KESTA01.INT and H1TCP.CFG
# with the station's line pointed at it, and the write and read of
# INSTALL.TXT through KESTA.DLL and H1DLLNT.DLL over ISO-on-TCP; a fetch on its plain-TCP
# port from a native client, the options the Windows build leaves out
# refused with their message, and Ctrl-C (SIGINT under Wine) ending it.
#
#   sim_exe_e2e.sh DIR WINE SAMPLES
# DIR holds s5sim.exe, kesta.exe and the DLLs, as the zip lays them out;
# SAMPLES the zip's KESTA01.INT and H1TCP.CFG (with CR LF line ends).
# The simulator is started and stopped through sim_fixture.sh, by pid.
set -u
dir=$1
wine=$2
samples=$3
here=$(cd "$(dirname "$0")" && pwd)
fixture="$here/sim_fixture.sh"
cd "$dir" || exit 1
export KESTA_WINE="$wine"

. "$here/e2e_lib.sh"

trap 'sh "$fixture" stop - "$dir" >/dev/null' EXIT
trap 'exit 1' INT TERM

# What the Windows build leaves out is refused before it listens, with a
# line that says so (exit 1).
refusals=(
  "--image plc.img|memory images are kept by the Linux build only"
  "--h1 eth0|H1 frames are served by the Linux build only"
)
for r in "${refusals[@]}"; do
  option=${r%%|*}
  # shellcheck disable=SC2086
  run timeout 60 "$wine" ./s5sim.exe --listen 127.0.0.1:0 $option
  case $err in *"${r#*|}"*) said=0 ;; *) said=1 ;; esac
  check "$option refused (exit $rc, 1 expected)" "$([ $rc -eq 1 ] && [ $said -eq 0 ]; echo $?)"
  [ $said -eq 0 ] || echo "$err"
done

sh "$fixture" start "$dir/s5sim.exe" "$dir" --tcp 127.0.0.1:0 || { echo "FAIL s5sim.exe did not start"; exit 1; }
port=$(cat s5sim.port)
plain=$(tr -d '\r' <s5sim.log | sed -n 's/^s5sim listening on 127\.0\.0\.1:\([0-9]*\) (plain TCP)$/\1/p')
cp "$samples/KESTA01.INT" KESTA01.INT
sed "s/^0 080006010203 = .*:102\r\$/0 080006010203 = 127.0.0.1:$port\r/" "$samples/H1TCP.CFG" >H1TCP.CFG
grep -q "= 127.0.0.1:$port" H1TCP.CFG
check "the sample station map points station 0A at s5sim.exe" $?

run timeout 120 "$wine" ./kesta.exe --dir . write 0A01000=4660 0A-M10=200
check "kesta.exe write (exit $rc)" "$([ $rc -eq 0 ]; echo $?)"
[ $rc -eq 0 ] || echo "$err"
run timeout 120 "$wine" ./kesta.exe --dir . read 0A01000 0A-M10
expected=$(printf '0A01000 = 4660\n0A-M10 = 200')
check "kesta.exe read back what it wrote (exit $rc)" "$([ $rc -eq 0 ] && [ "$out" = "$expected" ]; echo $?)"
[ "$out" = "$expected" ] || printf 'expected:\n%s\ngot:\n%s\n%s\n' "$expected" "$out" "$err"

# DB 1, word 0, one word, straight on TCP: the 16-byte answer header (error
# 0 at byte 8) and the word kesta.exe wrote.
answer=$(timeout 20 bash -c "exec 3<>/dev/tcp/127.0.0.1/$plain || exit 1
  printf 'S5\x10\x01\x03\x05\x03\x08\x01\x01\x00\x00\x00\x01\xff\x02' >&3
  head -c 18 <&3" | od -An -tx1 | tr -d ' \n')
check "plain-TCP fetch of DB 1 word 0 (got $answer)" \
  "$([ "${answer:0:12}" = 533510010306 ] && [ "${answer:16:2}" = 00 ] && [ "${answer:32:4}" = 1234 ]; echo $?)"

# Ctrl-C: Wine hands SIGINT to the program as a console Ctrl-C event.
pid=$(cat s5sim.pid)
kill -INT "$pid"
i=0
while [ -r "/proc/$pid/stat" ] && [ "$(sed 's/^.*) \(.\).*$/\1/' "/proc/$pid/stat" 2>/dev/null)" != Z ] &&
  [ $i -lt 100 ]; do
  sleep 0.1
  i=$((i + 1))
done
check "Ctrl-C ended s5sim.exe" "$([ $i -lt 100 ]; echo $?)"

echo "s5sim.exe under Wine: $failed failed checks"
[ $failed -eq 0 ]
