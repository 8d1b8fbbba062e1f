#!/bin/sh
# The whole stack a Windows host runs, end to end: kesta.exe loads KESTA.DLL,
# which loads the Winsock card library H1DLLNT.DLL, which talks ISO-on-TCP to
# the native simulator on loopback. One gate of each kind written and read
# back, a block of 2072 words (the most one frame carries), a write the
# driver refuses (exit 1), a simulator that is gone (exit 2), and all of it
# again once the simulator is back.
#
#   kesta_e2e.sh DIR S5SIM PROGRAM...
# DIR holds the program and its DLLs and becomes the VPI's directory (init
# file, station map); PROGRAM... runs kesta there (wine kesta.exe, or a
# native kesta for checking this script). The simulator is started and
# stopped through sim_fixture.sh beside this script, by pid.
set -u
dir=$1
sim=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
fixture="$here/sim_fixture.sh"
cd "$dir" || exit 1

. "$here/e2e_lib.sh"

trap 'sh "$fixture" stop - "$dir" >/dev/null' EXIT
trap 'exit 1' INT TERM

start_sim() {
  # DB 2 holds the 2072-word block; the image keeps the memory across the restart.
  sh "$fixture" start "$sim" "$dir" --image "$dir/plc.img" --db 2=2072 || return 1
  port=$(cat "$dir/s5sim.port")
  printf '# the native simulator\n0 080006010203 = 127.0.0.1:%s\n' "$port" >H1TCP.CFG
}

printf 'CARD = 0\nRTSAP = TAMREAD\nWTSAP = TAMWRITE\n0A = 080006010203 , TAMBOR\n' >KESTA01.INT
rm -f "$dir/plc.img"

# One gate of each kind; VALUES picks the set (1 before the restart, 2 after).
gates_1='0A01000=4660 0A01001S=85 0A01001N=170 0A010024=1 0A01010L=-5 0A01012Y=3.25 0A-M10=200 0A-M113=1 0A-A03=7 0AV0101=42'
gates_2='0A01000=65535 0A01001S=0 0A01001N=255 0A010024=0 0A01010L=2147483647 0A01012Y=-0.5 0A-M10=1 0A-M113=0 0A-A03=128 0AV0101=7'
text_1='"pump 3 running"'
text_2='"stopped"'

round_trips() {  # PASS PROGRAM...
  pass=$1
  shift
  eval "gates=\$gates_$pass text=\$text_$pass"
  gates_round_trip "pass $pass" "$gates" "$text" "$@"
  # 2072 words, each different, a different set in each pass.
  values=$(awk -v p="$pass" 'BEGIN { for (i = 0; i < 2072; i++) printf "%s%d", (i ? "," : ""), (i * 31 + p * 1000) % 65536 }')
  block_round_trip "pass $pass" "$values" "$@"

  # An input cannot be written: refused by the driver, nothing sent.
  run "$@" write 0A-E01=1
  check "pass $pass: a write to an input is refused (exit $rc, 1 expected)" "$([ $rc -eq 1 ]; echo $?)"
}

start_sim || { echo "FAIL the simulator did not start"; exit 1; }
round_trips 1 "$@"

sh "$fixture" stop - "$dir" >/dev/null
run "$@" read 0A01000
check "the simulator stopped: communication failed (exit $rc, 2 expected)" "$([ $rc -eq 2 ]; echo $?)"
[ $rc -eq 2 ] || { echo "$out"; echo "$err"; }

start_sim || { echo "FAIL the simulator did not start again"; exit 1; }
run "$@" read 0A01000
check "the simulator back: what was written before is read (exit $rc)" \
  "$([ $rc -eq 0 ] && [ "$out" = "0A01000 = 4660" ]; echo $?)"
round_trips 2 "$@"

echo "kesta end to end: $failed failed checks"
[ $failed -eq 0 ]
