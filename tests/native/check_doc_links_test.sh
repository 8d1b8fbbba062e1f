#!/bin/sh
# check_doc_links.py against a small tree of its own: links to files and
# headings that exist pass, links shown as code are no links, and every
# broken link is named with its page and line.
set -u
python=$1
check=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$(dirname "$0")/check_test_lib.sh"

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
expect_findings "$out" 3 \
  'docs/guide.md:4: missing.md  (no such file)' \
  'docs/guide.md:4: ../README.md#no-such-part  (no such heading)' \
  'docs/guide.md:5: ../examples/other.ini  (no such file)'

[ $failures -eq 0 ] && echo "check_doc_links: all cases passed"
exit $failures
