# Shared by the tests of the repository's own checks (include check, link
# check): a failure counter and the test of a check's list of findings.
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# expect_findings OUTPUT COUNT LINE...: every LINE is named in OUTPUT, and
# OUTPUT lists exactly COUNT findings (its lines indented by two blanks).
expect_findings() {
  out=$1
  count=$2
  shift 2
  for line in "$@"; do
    case $out in
      *"$line"*) ;;
      *) fail "not named: $line" ;;
    esac
  done
  found=$(printf '%s\n' "$out" | grep -c '^  ')
  [ "$found" -eq "$count" ] || fail "expected $count findings, got $found: $out"
}
