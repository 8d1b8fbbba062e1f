#!/bin/sh
# scripts/check-includes against small trees of its own: one that keeps to
# the rules passes; in one that breaks them, every offending line is named
# and the check fails.
set -u
python=$1
check=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$(dirname "$0")/check_test_lib.sh"

put() { mkdir -p "$(dirname "$1")"; printf '%s\n' "$2" > "$1"; }

# Headers the includes below resolve to.
tree() {
  put "$1/base/kesta/bytes.h" '#pragma once'
  put "$1/interface/host_abi/kesta/host_abi/records.h" '#include "kesta/bytes.h"'
  put "$1/interface/card_abi/kesta/card_abi/blocks.h" '#include "kesta/bytes.h"'
  put "$1/driver/core/log.h" '#include "kesta/host_abi/records.h"'
  put "$1/driver/h1/connection.h" '#include "core/log.h"'
  put "$1/driver/s5/read.h" '#include "h1/connection.h"'
  put "$1/driver/host/handlers.h" '#include "s5/read.h"'
  put "$1/cardlib/h1tcp.h" '#include "kesta/card_abi/blocks.h"'
  put "$1/cardlib/station_map.h" '#include "h1tcp.h"'
  put "$1/iso8073/kesta/iso8073/class0.h" '#include "kesta/bytes.h"'
  put "$1/tests/e2e/driver_host.h" '#include "kesta/host_abi/records.h"'
  put "$1/driver/tests/support/driver_harness.h" '#include "host/handlers.h"'
  put "$1/driver/s5/tests/s5_fixture.h" '#include "driver_harness.h"'
}

good=$work/good
tree "$good"
put "$good/tests/e2e/driver_host.cpp" '#include "driver_host.h"
#include "h1tcp.h"
#include <vector>'
put "$good/driver/s5/tests/read_test.cpp" '#include "s5_fixture.h"
#include "driver_harness.h"
#include "s5/read.h"'
put "$good/sim/link.cpp" '#include "kesta/iso8073/class0.h"'
out=$("$python" "$check" "$good" 2>&1) || fail "a tree that keeps to the rules was refused: $out"

bad=$work/bad
tree "$bad"
put "$bad/driver/h1/up.cpp" '#include "s5/read.h"'
put "$bad/driver/core/top.cpp" '#include "host/handlers.h"'
put "$bad/cardlib/private.cpp" '#include "core/log.h"'
put "$bad/tests/e2e/inside.cpp" '#include "station_map.h"'
put "$bad/newpart/part.cpp" '#include "kesta/host_abi/records.h"'
put "$bad/devtools/newtool/tool.cpp" '#include "core/log.h"'
put "$bad/driver/s5/peek.cpp" '#include "tests/s5_fixture.h"'
put "$bad/sim/link.cpp" '#include "h1tcp.h"'
out=$("$python" "$check" "$bad" 2>&1) && fail "a tree that breaks the rules passed"
expect_findings "$out" 8 \
  'driver/h1/up.cpp:1: #include "s5/read.h"  (driver/h1 may not include driver/s5)' \
  'driver/core/top.cpp:1: #include "host/handlers.h"  (driver/core may not include driver/host)' \
  'cardlib/private.cpp:1: #include "core/log.h"  (cardlib may not include driver/core)' \
  'tests/e2e/inside.cpp:1: #include "station_map.h"  (cardlib/station_map.h is private to cardlib)' \
  'devtools/newtool/tool.cpp:1: #include "core/log.h"  (devtools may not include driver/core)' \
  'driver/s5/peek.cpp:1: #include "tests/s5_fixture.h"  (driver/s5 may not include driver/s5/tests)' \
  'sim/link.cpp:1: #include "h1tcp.h"  (sim may not include cardlib)' \
  'newpart/part.cpp: no layer rule for this folder in scripts/check-includes'

[ $failures -eq 0 ] && echo "check-includes: all cases passed"
exit $failures
