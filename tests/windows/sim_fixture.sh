#!/bin/sh
# Starts or stops the native controller simulator for the Windows card
# library's test, which runs under Wine and reaches it over loopback TCP.
#
#   sim_fixture.sh start S5SIM DIR [ARG...]
#                                    s5sim on 127.0.0.1, a port of the system's
#                                    choosing, with the further arguments ARG;
#                                    DIR/s5sim.port and DIR/s5sim.pid, and
#                                    DIR/s5sim.tcpport for a first --tcp listener
#   sim_fixture.sh stop  -     DIR   stops the simulator of DIR/s5sim.pid
#
# An S5SIM ending in .exe is the Windows build, started through $KESTA_WINE
# (or wine); Wine starts slowly, so it gets longer to report its port.
set -u
action=$1
sim=$2
dir=$3
shift 3
pidfile=$dir/s5sim.pid
portfile=$dir/s5sim.port
tcpportfile=$dir/s5sim.tcpport
log=$dir/s5sim.log

# True while PID is a simulator that has not ended (a zombie has ended).
running() {
  [ -r "/proc/$1/stat" ] || return 1
  state=$(sed 's/^.*) \(.\).*$/\1/' "/proc/$1/stat" 2>/dev/null) || return 1
  [ "$state" != Z ] || return 1
  case $(cat "/proc/$1/comm" 2>/dev/null) in s5sim | s5sim.exe) return 0 ;; esac
  return 1
}

stop() {
  [ -r "$pidfile" ] || return 0
  pid=$(cat "$pidfile")
  rm -f "$pidfile" "$portfile" "$tcpportfile"
  case $pid in '' | *[!0-9]*) return 0 ;; esac
  running "$pid" || return 0
  kill "$pid" 2>/dev/null
  i=0
  while running "$pid" && [ $i -lt 50 ]; do sleep 0.1; i=$((i + 1)); done
  if running "$pid"; then kill -9 "$pid" 2>/dev/null; fi
  return 0
}

case $action in
start)
  mkdir -p "$dir" || exit 1
  # One left over from a run that was cut short.
  stop
  rm -f "$log"
  # Its output goes to the log, never to this script's pipes, which CTest
  # would otherwise wait on until the simulator ends.
  tries=50
  case $sim in
  *.exe)
    "${KESTA_WINE:-wine}" "$sim" --listen 127.0.0.1:0 --verbose "$@" </dev/null >"$log" 2>&1 &
    tries=300
    ;;
  *) "$sim" --listen 127.0.0.1:0 --verbose "$@" </dev/null >"$log" 2>&1 & ;;
  esac
  pid=$!
  echo "$pid" >"$pidfile"
  # Bounded wait (5 s, 30 s under Wine) for the line that tells the port;
  # the Windows build ends its lines with CR LF.
  i=0
  while [ $i -lt $tries ]; do
    port=$(tr -d '\r' <"$log" 2>/dev/null | sed -n 's/^s5sim listening on 127\.0\.0\.1:\([1-9][0-9]*\)$/\1/p')
    if [ -n "$port" ]; then
      # Every listener's line is printed before the simulator serves.
      tcpport=$(sed -n 's/^s5sim listening on 127\.0\.0\.1:\([1-9][0-9]*\) (plain TCP)$/\1/p' "$log" | head -n 1)
      if [ -n "$tcpport" ]; then echo "$tcpport" >"$tcpportfile"; fi
      echo "$port" >"$portfile.tmp" && mv "$portfile.tmp" "$portfile"
      echo "s5sim (pid $pid) listening on 127.0.0.1:$port"
      exit 0
    fi
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "s5sim ended before it listened:"
      cat "$log"
      rm -f "$pidfile"
      exit 1
    fi
    sleep 0.1
    i=$((i + 1))
  done
  echo "s5sim did not report its port within $((tries / 10)) s:"
  cat "$log"
  stop
  exit 1
  ;;
stop)
  stop
  echo "s5sim stopped"
  exit 0
  ;;
*)
  echo "usage: $0 start S5SIM DIR [ARG...] | stop - DIR" >&2
  exit 2
  ;;
esac
