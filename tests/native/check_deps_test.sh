#!/bin/sh
# scripts/check-deps against small trees of its own: a script that calls
# programs its install-deps does not bring is refused with each such call
# named; once the list names their packages, the same tree passes. Words
# that run no program (functions, case patterns, arithmetic, here-documents,
# quoted text) are never taken for programs. Needs python3 and iproute2
# installed, as scripts/install-deps leaves the machine.
set -u
python=$1
check=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

put() { mkdir -p "$(dirname "$1")"; printf '%s\n' "$2" > "$1"; chmod +x "$1"; }
deps() { put "$work/scripts/install-deps" "#!/bin/sh
[ \"\$1\" = --print ] && printf '%s\n' $1 \$KESTA_EXTRA_PACKAGES"; }

put "$work/scripts/run" '#!/usr/bin/env bash
say() { echo "$*"; }
n=0
say "starting (ip netns, then tshark)"
n=$((n + 1)); sed -n 1p /dev/null
case $1 in
start) cmake --version ;;
esac
cat <<END
tshark -r trace
END
ok=$(ip -V)'
put "$work/scripts/check" '#!/usr/bin/env python3'
put "$work/scripts/windows" '#!/bin/sh
KESTA_EXTRA_PACKAGES="procps" scripts/install-deps
sysctl -n kernel.ostype'

deps cmake
out=$("$python" "$check" "$work" 2>&1) && fail "calls of python3 and ip with only cmake listed passed: $out"
for expected in "scripts/run:12: ip (package iproute2)" "scripts/check:1: python3 (package python3"; do
  case $out in *"$expected"*) ;; *) fail "not named: $expected in: $out" ;; esac
done
# sysctl: the script installs procps for itself.
for word in say tshark start sed cmake "n " echo sysctl; do
  case $out in *" $word"*) fail "'$word' taken for a missing program: $out" ;; esac
done

deps "cmake python3 iproute2"
out=$("$python" "$check" "$work" 2>&1) || fail "a tree whose list names every package was refused: $out"

[ $failures -eq 0 ] && echo "check-deps test: passed"
exit $failures
