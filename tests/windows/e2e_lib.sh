# Sourced by the Wine end-to-end scripts (POSIX sh): a check a line with a
# count of the failed ones, a run of a Windows console program, and the
# round trips through kesta that the transports share.

failed=0
check() {  # what, condition status
  if [ "$2" -eq 0 ]; then echo "ok   $1"; else echo "FAIL $1"; failed=$((failed + 1)); fi
}

# A program's output without the carriage returns of a Windows console
# program in $out and $err (also in run.out and run.err); its exit code in
# $rc.
run() {
  "$@" >run.out 2>run.err </dev/null
  rc=$?
  out=$(tr -d '\r' <run.out)
  err=$(tr -d '\r' <run.err)
}

# Writes GATES (ADDRESS=VALUE ...) with kesta (PROGRAM...), and TEXT, when
# not empty, to the string gate 0A01020$16; reads them back and checks they
# are equal.
gates_round_trip() {  # LABEL GATES TEXT PROGRAM...
  label=$1 gates=$2 text=$3
  shift 3
  if [ -n "$text" ]; then
    # shellcheck disable=SC2086
    run "$@" write $gates "0A01020\$16=$text"
  else
    # shellcheck disable=SC2086
    run "$@" write $gates
  fi
  check "$label: every kind of gate written (exit $rc)" "$([ $rc -eq 0 ]; echo $?)"
  [ $rc -eq 0 ] || echo "$err"
  addresses=$(for g in $gates; do printf '%s ' "${g%%=*}"; done)
  expected=$(for g in $gates; do printf '%s = %s\n' "${g%%=*}" "${g#*=}"; done)
  if [ -n "$text" ]; then
    # shellcheck disable=SC2086
    run "$@" read $addresses '0A01020$16'
    expected=$(printf '%s\n0A01020$16 = %s' "$expected" "$text")
  else
    # shellcheck disable=SC2086
    run "$@" read $addresses
  fi
  check "$label: every kind of gate read back equal (exit $rc)" "$([ $rc -eq 0 ] && [ "$out" = "$expected" ]; echo $?)"
  if [ "$out" != "$expected" ]; then printf 'expected:\n%s\ngot:\n%s\n%s\n' "$expected" "$out" "$err"; fi
}

# Writes VALUES (2072 words, comma-separated) as a block from DB 2 word 0
# with kesta (PROGRAM...), reads the block back and checks it is equal.
block_round_trip() {  # LABEL VALUES PROGRAM...
  label=$1 values=$2
  shift 2
  run "$@" write 0A02000 --values "$values"
  check "$label: a block of 2072 words written (exit $rc)" "$([ $rc -eq 0 ]; echo $?)"
  [ $rc -eq 0 ] || echo "$err"
  run "$@" read 0A02000 --count 2072
  got=$(printf '%s\n' "$out" | sed -n 's/^ *[0-9][0-9]*://p' | tr -s ' \n' ' ' | sed 's/^ //; s/ $//' | tr ' ' ,)
  check "$label: the 2072 words read back equal (exit $rc)" "$([ $rc -eq 0 ] && [ "$got" = "$values" ]; echo $?)"
  [ "$got" = "$values" ] || { printf '%s\n' "$out" | head -5; echo "$err"; }
}
