#!/bin/sh
# scripts/skip-reasons on what ctest writes for a small project of its own:
# a GoogleTest skip and a script's skip (exit 77) are named with their
# reasons, tests skipped for the same reason (but for a number, a process
# id) share one entry, and a test that ran is not named.
set -u
python=$1
reasons=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

mkdir -p "$work/src"
cat >"$work/src/CMakeLists.txt" <<'END'
cmake_minimum_required(VERSION 3.20)
project(skips NONE)
enable_testing()
foreach(name H1.First H1.Second)
  add_test(NAME ${name} COMMAND sh -c "echo '[ RUN      ] ${name}'; echo 'h1_test.cpp:66: Skipped'; \
echo H1 tests skipped: ip netns add kh1h$$ failed: mount --make-shared /run/netns failed; \
echo '[  SKIPPED ] ${name} (1 ms)'")
  set_tests_properties(${name} PROPERTIES SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
endforeach()
add_test(NAME wine_script COMMAND sh -c "echo 'skipped: making a network namespace needs root'; exit 77")
set_tests_properties(wine_script PROPERTIES SKIP_RETURN_CODE 77)
add_test(NAME ran COMMAND sh -c "echo Skipped nothing")
END
cmake -S "$work/src" -B "$work/build" >/dev/null || { echo "FAIL: cmake"; exit 1; }
(cd "$work/build" && ctest --output-junit "$work/junit.xml" >/dev/null)
out=$("$python" "$reasons" "$work/junit.xml" 2>&1) || fail "skip-reasons exited $?: $out"
echo "$out"
pid=$(sed -n 's/.*ip netns add kh1h\([0-9]*\) .*/\1/p' <<END | head -n 1
$out
END
)
expected="Skipped tests, and why:
  H1.First, H1.Second
      H1 tests skipped: ip netns add kh1h$pid failed: mount --make-shared /run/netns failed
  wine_script
      skipped: making a network namespace needs root"
[ "$out" = "$expected" ] || fail "expected:
$expected"
"$python" "$reasons" "$work/missing.xml" >/dev/null 2>&1 && fail "a missing file was accepted"

[ $failures -eq 0 ] && echo "skip-reasons test: passed"
exit $failures
