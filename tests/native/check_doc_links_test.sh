#!/bin/sh
# check_doc_links.py against a small tree of its own: links to files and
# headings that exist pass, links shown as code are no links, and every
# broken link is named with its page and line.
set -u
python=$1
check=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

mkdir -p "$work/docs" "$work/examples"
: > "$work/examples/sample.ini"
cat > "$work/README.md" <<'MD'
# Title
See [the guide](docs/guide.md), [its part](docs/guide.md#the-part-two-words),
[a sample](examples/sample.ini) and [the web](https://example.invalid/x).
Not a link: `[x](nowhere.md)`.
```
[y](inside-a-fence.md)
```
MD
cat > "$work/docs/guide.md" <<'MD'
# Guide
## The part: two words
Back to [the top](../README.md) and [here](#guide).
MD
out=$("$python" "$check" "$work" 2>&1) || fail "a tree whose links resolve was refused: $out"

cat >> "$work/docs/guide.md" <<'MD'
A [lost page](missing.md), a [lost heading](../README.md#no-such-part)
and a [lost file](../examples/other.ini).
MD
out=$("$python" "$check" "$work" 2>&1) && fail "broken links passed"
for line in \
  'docs/guide.md:4: missing.md  (no such file)' \
  'docs/guide.md:4: ../README.md#no-such-part  (no such heading)' \
  'docs/guide.md:5: ../examples/other.ini  (no such file)'; do
  case $out in
    *"$line"*) ;;
    *) fail "not named: $line" ;;
  esac
done
count=$(printf '%s\n' "$out" | grep -c '^  ')
[ "$count" -eq 3 ] || fail "expected 3 findings, got $count: $out"

[ $failures -eq 0 ] && echo "check_doc_links: all cases passed"
exit $failures
