#!/bin/sh
# The Debian package as a user gets it: made by CPack from this build,
# unpacked into a scratch root (nothing is installed on the system) and run
# from there, with no path into the build tree: kesta parse with the sample
# init file, then a write and a read through the packaged driver and card
# library against the packaged simulator on a free loopback port.
#
#   test-deb.sh BUILD_DIR SCRATCH_DIR
set -u
build=$1
scratch=$2

fail() { echo "FAIL $*"; exit 1; }

rm -rf "$scratch"
mkdir -p "$scratch/out" "$scratch/root" "$scratch/vpi" || exit 1
sim_pid=""
cleanup() {
  if [ -n "$sim_pid" ]; then
    kill "$sim_pid" 2>/dev/null
    wait "$sim_pid" 2>/dev/null
  fi
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# CPack's own work directory lies under -B, so a package run of the same
# build at the same time does not meet this one.
if ! cpack --config "$build/CPackConfig.cmake" -G DEB -B "$scratch/out" >"$scratch/cpack.log" 2>&1; then
  cat "$scratch/cpack.log"
  fail "cpack did not make the package"
fi
set -- "$scratch"/out/*.deb
[ $# -eq 1 ] && [ -f "$1" ] || fail "expected one .deb in $scratch/out, found: $*"
deb=$1
echo "package: $(basename "$deb")"
[ "$(dpkg-deb -f "$deb" Package)" = kesta ] || fail "the package is not named kesta"
dpkg-deb -x "$deb" "$scratch/root" || fail "dpkg-deb -x"

prefix=$scratch/root/opt/kesta
for f in bin/kesta bin/s5sim bin/kesta-mqtt lib/libkesta.so lib/libtamsys.so lib/H1DLLNT.DLL \
  share/doc/kesta/README.md share/doc/kesta/examples/KESTA01.INT \
  share/doc/kesta/examples/H1TCP.CFG share/doc/kesta/examples/demo.gates \
  share/doc/kesta/examples/kesta-mqtt.toml; do
  [ -f "$prefix/$f" ] || fail "the package lacks /opt/kesta/$f"
done
echo "ok   every file in /opt/kesta"

# The libraries find each other by $ORIGIN, never by a path into the build.
for f in "$prefix"/bin/* "$prefix"/lib/*; do
  paths=$(readelf -d "$f" 2>/dev/null | sed -n 's/.*R\(UN\)\{0,1\}PATH.*\[\(.*\)\]/\2/p')
  case $paths in *"$build"*) fail "$f keeps a path into the build: $paths" ;; esac
done
echo "ok   no run-time path into the build"

unset LD_LIBRARY_PATH H1TCP_CONFIG
kesta="$prefix/bin/kesta"
out=$("$kesta" --dir "$prefix/share/doc/kesta/examples" parse 0A05012 0A-M20 2>&1) ||
  fail "kesta parse exited $?: $out"
echo "$out"
case $out in
  *"0A05012 "*"DB 5, DW 18"*"0A-M20 "*) echo "ok   kesta parse from the package" ;;
  *) fail "kesta parse did not decode the addresses" ;;
esac

# The gateway checks its sample configuration with the packaged driver.
out=$("$prefix/bin/kesta-mqtt" --check "$prefix/share/doc/kesta/examples/kesta-mqtt.toml" 2>&1) ||
  fail "kesta-mqtt --check exited $?: $out"
case $out in
  *"all accepted"*) echo "ok   kesta-mqtt --check of the sample from the package" ;;
  *) echo "$out"; fail "kesta-mqtt did not accept its sample" ;;
esac

# The packaged simulator, on a port of the system's choosing.
"$prefix/bin/s5sim" --listen 127.0.0.1:0 </dev/null >"$scratch/sim.log" 2>&1 &
sim_pid=$!
port=""
i=0
while [ $i -lt 50 ]; do
  port=$(sed -n 's/^s5sim listening on 127\.0\.0\.1:\([1-9][0-9]*\)$/\1/p' "$scratch/sim.log")
  [ -n "$port" ] && break
  kill -0 "$sim_pid" 2>/dev/null || break
  sleep 0.1
  i=$((i + 1))
done
[ -n "$port" ] || { cat "$scratch/sim.log"; fail "the packaged s5sim did not listen"; }

cp "$prefix/share/doc/kesta/examples/KESTA01.INT" "$scratch/vpi/" || exit 1
sed "s/^0 080006010203 = .*/0 080006010203 = 127.0.0.1:$port/" \
  "$prefix/share/doc/kesta/examples/H1TCP.CFG" >"$scratch/vpi/H1TCP.CFG" || exit 1
grep -q "127.0.0.1:$port" "$scratch/vpi/H1TCP.CFG" || fail "the sample station map has no line for 080006010203"

out=$("$kesta" --dir "$scratch/vpi" --log-level info write 0A01000=4660 2>&1) || fail "kesta write exited $?: $out"
case $out in
  *"'H1DLLNT.DLL' loaded"*) ;;
  *) echo "$out"; fail "the driver did not load the packaged card library" ;;
esac
out=$("$kesta" --dir "$scratch/vpi" read 0A01000 2>&1) || fail "kesta read exited $?: $out"
[ "$out" = "0A01000 = 4660" ] || fail "read back '$out', wrote 4660"
echo "ok   write and read back through the packaged card library and s5sim"
echo "deb install test: passed"
