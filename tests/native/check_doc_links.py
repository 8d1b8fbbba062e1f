#!/usr/bin/env python3
"""Fails on a relative link in README.md or docs/*.md that points to no file
of the tree, or to a heading its page does not have, and names each one.

Usage: check_doc_links.py ROOT
"""
import os
import re
import sys

# [text](target) and [text](target "title"); images alike. Code spans and
# fenced blocks are dropped first: links shown as code are no links.
LINK = re.compile(r'!?\[[^\]]*\]\(\s*<?([^)\s>]+)>?(?:\s+"[^"]*")?\s*\)')
FENCE = re.compile(r'^\s*(```|~~~)')
CODE_SPAN = re.compile(r'`[^`]*`')
HEADING = re.compile(r'^\s{0,3}#{1,6}\s+(.*?)\s*#*\s*$')


def prose_lines(path):
    in_fence = False
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            if FENCE.match(line):
                in_fence = not in_fence
                continue
            if not in_fence:
                yield number, line


def anchor_of(heading):
    """The anchor a heading gets: lower case, punctuation dropped, blanks
    turned into hyphens."""
    text = re.sub(r'[^\w\- ]', '', heading.strip().lower())
    return text.replace(' ', '-')


def anchors(path):
    return {anchor_of(m.group(1)) for _, line in prose_lines(path)
            for m in [HEADING.match(line)] if m}


def pages(root):
    found = [os.path.join(root, "README.md")]
    docs = os.path.join(root, "docs")
    if os.path.isdir(docs):
        found += sorted(os.path.join(docs, n) for n in os.listdir(docs) if n.endswith(".md"))
    return [p for p in found if os.path.isfile(p)]


def broken_links(root, page):
    problems = []
    for number, line in prose_lines(page):
        for m in LINK.finditer(CODE_SPAN.sub('', line)):
            target = m.group(1)
            if re.match(r'^[a-z][a-z0-9+.-]*:', target, re.I):
                continue  # http:, https:, mailto: ... are not files of the tree
            path, _, fragment = target.partition('#')
            file = os.path.normpath(os.path.join(os.path.dirname(page), path)) if path else page
            where = "%s:%d: %s" % (os.path.relpath(page, root), number, target)
            if not os.path.exists(file):
                problems.append(where + "  (no such file)")
            elif fragment and file.endswith(".md") and fragment not in anchors(file):
                problems.append(where + "  (no such heading)")
    return problems


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else ".")
    checked = pages(root)
    problems = [p for page in checked for p in broken_links(root, page)]
    if problems:
        print("check_doc_links: %d link(s) lead nowhere:" % len(problems))
        for p in problems:
            print("  " + p)
        return 1
    print("check_doc_links: %d pages, every relative link resolves" % len(checked))
    return 0


if __name__ == "__main__":
    sys.exit(main())
