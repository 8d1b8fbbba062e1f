// Character classes of the texts we read (init file lines, gate addresses,
// command-line values), in the "C" locale and without <cctype>'s pitfall of
// negative char values.
#pragma once

namespace kesta {

// White space as the C library's formatted scan skips it.
inline bool IsScanSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A blank inside a line: space or tab.
inline bool IsSpaceOrTab(char c) { return c == ' ' || c == '\t'; }

// The value of one hexadecimal digit (either case), or -1 for any other character.
inline int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace kesta
