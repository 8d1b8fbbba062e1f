#!/bin/sh
# The Debian package as a user gets it: made by CPack from this build,
# checked by lintian (no errors), unpacked into a scratch root (nothing is
# installed on the system) and run from there, with no path into the build
# tree and no LD_LIBRARY_PATH: every program answers --version, kesta parse
# finds the installed driver by itself, kesta-mqtt --check accepts the
# configuration in etc/kesta, then a write and a read through the packaged
# driver and card library against the packaged simulator on a free loopback
# port.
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
version=$(dpkg-deb -f "$deb" Version)
upstream=${version%-*}

# lintian: errors fail the test; warnings are shown.
command -v lintian >/dev/null || fail "lintian is missing (scripts/install-deps installs it)"
lintian "$deb" >"$scratch/lintian.log" 2>&1
grep '^[EW]: ' "$scratch/lintian.log"
if grep -q '^E: ' "$scratch/lintian.log"; then fail "lintian found errors"; fi
echo "ok   lintian: no errors"

dpkg-deb -x "$deb" "$scratch/root" || fail "dpkg-deb -x"
dpkg-deb -e "$deb" "$scratch/control" || fail "dpkg-deb -e"
root=$scratch/root
set -- "$root"/usr/lib/*/kesta
[ $# -eq 1 ] && [ -d "$1" ] || fail "expected one usr/lib/<multiarch>/kesta, found: $*"
libdir=${1#"$root"/}

for f in usr/bin/kesta usr/bin/kesta-mqtt usr/bin/s5sim \
  "$libdir/libkesta.so" "$libdir/libtamsys.so" "$libdir/H1DLLNT.DLL" \
  etc/kesta/kesta-mqtt.toml etc/kesta/H1TCP.CFG etc/kesta/KESTA01.INT \
  lib/systemd/system/kesta-mqtt.service \
  usr/share/man/man1/kesta.1.gz usr/share/man/man1/kesta-mqtt.1.gz usr/share/man/man1/s5sim.1.gz \
  usr/share/doc/kesta/README.md usr/share/doc/kesta/copyright usr/share/doc/kesta/changelog.Debian.gz \
  usr/share/doc/kesta/examples/demo.gates usr/share/doc/kesta/examples/kesta-mqtt-h1.conf; do
  [ -f "$root/$f" ] || fail "the package lacks /$f"
done
[ -z "$(find "$root/opt" 2>/dev/null)" ] || fail "the package still installs into /opt"
echo "ok   every file in its place"

# Every file of etc/ is a conffile, and every conffile is in the package.
(cd "$root" && find etc -type f | sed 's|^|/|' | sort) >"$scratch/etc.list"
sort "$scratch/control/conffiles" >"$scratch/conffiles.list"
cmp -s "$scratch/etc.list" "$scratch/conffiles.list" ||
  fail "conffiles differ from etc/: $(diff "$scratch/etc.list" "$scratch/conffiles.list" | tr '\n' ' ')"
echo "ok   etc/kesta as conffiles"

for page in kesta kesta-mqtt s5sim; do
  gzip -dc "$root/usr/share/man/man1/$page.1.gz" | grep -q '^\.TH' || fail "$page.1.gz is no man page"
done
unit=$root/lib/systemd/system/kesta-mqtt.service
for line in 'Type=notify' 'WatchdogSec=[1-9]' 'User=kesta' 'ExecStart=/usr/bin/kesta-mqtt /etc/kesta/kesta-mqtt.toml'; do
  grep -q "^$line" "$unit" || fail "the unit has no line $line"
done
grep -q '^AmbientCapabilities=$' "$unit" || fail "the unit grants capabilities by itself"
grep -q 'adduser .*kesta' "$scratch/control/postinst" || fail "postinst does not add the user kesta"
echo "ok   man pages, the unit and the maintainer scripts"

# The libraries find each other by $ORIGIN, never by a path into the build.
for f in "$root"/usr/bin/* "$root/$libdir"/*; do
  paths=$(readelf -d "$f" 2>/dev/null | sed -n 's/.*R\(UN\)\{0,1\}PATH.*\[\(.*\)\]/\2/p')
  case $paths in *"$build"*) fail "$f keeps a path into the build: $paths" ;; esac
done
echo "ok   no run-time path into the build"

unset LD_LIBRARY_PATH H1TCP_CONFIG
for program in kesta kesta-mqtt s5sim; do
  out=$("$root/usr/bin/$program" --version 2>&1) || fail "$program --version exited $?: $out"
  [ "$out" = "$program $upstream" ] || fail "$program --version said '$out', the package is $version"
done
echo "ok   --version of every program: $upstream"

# kesta finds the installed driver relative to itself.
kesta="$root/usr/bin/kesta"
out=$("$kesta" --dir "$root/etc/kesta" parse 0A05012 0A-M20 2>&1) ||
  fail "kesta parse exited $?: $out"
echo "$out"
case $out in
  *"0A05012 "*"DB 5, DW 18"*"0A-M20 "*) echo "ok   kesta parse from the package" ;;
  *) fail "kesta parse did not decode the addresses" ;;
esac

# The gateway checks the configuration in etc/kesta with the packaged driver.
out=$("$root/usr/bin/kesta-mqtt" --check "$root/etc/kesta/kesta-mqtt.toml" 2>&1) ||
  fail "kesta-mqtt --check exited $?: $out"
case $out in
  *"all accepted"*) echo "ok   kesta-mqtt --check of etc/kesta/kesta-mqtt.toml from the package" ;;
  *) echo "$out"; fail "kesta-mqtt did not accept its sample" ;;
esac

# The packaged simulator, on a port of the system's choosing.
"$root/usr/bin/s5sim" --listen 127.0.0.1:0 </dev/null >"$scratch/sim.log" 2>&1 &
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

cp "$root/etc/kesta/KESTA01.INT" "$scratch/vpi/" || exit 1
sed "s/^0 080006010203 = .*/0 080006010203 = 127.0.0.1:$port/" \
  "$root/etc/kesta/H1TCP.CFG" >"$scratch/vpi/H1TCP.CFG" || exit 1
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
