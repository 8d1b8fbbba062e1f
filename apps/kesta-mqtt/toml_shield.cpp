#include "toml_shield.h"

#include <cstdint>
#include <cstdio>

namespace mqttgw {
namespace {

bool BlankTestFails(uint32_t c) {
  if (c < 0xA0 || c > 0xFEFF) return false;
  const uint64_t child = (uint64_t{c} - 0xA0) / 0x3FA;
  if ((uint64_t{1} << child) & 0x7FFFFFFFFFFFF75Eull) return false;
  if (c == 0xA0 || c == 0x3000 || c == 0xFEFF) return false;
  return child != 0x05 && child != 0x07;
}

// The code point of the UTF-8 sequence at text[i] and its length; length 0
// for a byte that starts no valid sequence (the parser reports those).
uint32_t Decode(const std::string& text, size_t i, size_t* length) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b0 = byte(i);
  size_t n = 0;
  uint32_t cp = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    cp = b0 & 0x1Fu;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    cp = b0 & 0x0Fu;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    cp = b0 & 0x07u;
  }
  if (n == 0 || i + n > text.size()) {
    *length = 0;
    return 0;
  }
  for (size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) {
      *length = 0;
      return 0;
    }
    cp = (cp << 6) | (byte(i + k) & 0x3Fu);
  }
  *length = n;
  return cp;
}

enum class Within { kPlain, kComment, kBasic, kLiteral, kMultiBasic, kMultiLiteral };

// One pass over the text, character by character, knowing whether it stands
// in a string or comment. Each step copies what it read to `out` and
// returns false with `why` set when the text is refused.
struct Scan {
  const std::string& text;
  std::string* out;
  size_t i = 0;
  int line = 1;
  Within within = Within::kPlain;
  const char* why = nullptr;

  bool At(size_t k, const char* what) const {
    return text.compare(k, std::char_traits<char>::length(what), what) == 0;
  }
  bool Refuse(const char* reason) {
    why = reason;
    return false;
  }
  // The three quotes of a multi-line string's start or end, as they are.
  void TakeTripleQuote(Within next) {
    out->append(text, i + 1, 2);
    i += 2;
    within = next;
  }

  bool NonAscii();
  void Plain(char c);
  bool InBasic(char c);
};

bool Scan::NonAscii() {
  if (within == Within::kPlain) return Refuse("a character outside ASCII stands outside a string or comment");
  size_t length = 0;
  const uint32_t cp = Decode(text, i, &length);
  if (length == 0 || !BlankTestFails(cp)) {
    out->push_back(text[i]);
    return true;
  }
  if (within == Within::kLiteral || within == Within::kMultiLiteral) {
    return Refuse("this character cannot stand in a literal string ('...'); write it as \\uXXXX in \"...\"");
  }
  if (within == Within::kComment) {
    out->push_back('?');
  } else {
    char escape[16];
    std::snprintf(escape, sizeof escape, cp > 0xFFFF ? "\\U%08X" : "\\u%04X", static_cast<unsigned>(cp));
    out->append(escape);
  }
  i += length - 1;
  return true;
}

void Scan::Plain(char c) {
  if (c == '#') {
    within = Within::kComment;
  } else if (At(i, "\"\"\"")) {
    TakeTripleQuote(Within::kMultiBasic);
  } else if (c == '"') {
    within = Within::kBasic;
  } else if (At(i, "'''")) {
    TakeTripleQuote(Within::kMultiLiteral);
  } else if (c == '\'') {
    within = Within::kLiteral;
  }
}

bool Scan::InBasic(char c) {
  if (c == '\\' && i + 1 < text.size()) {
    // An escape is ASCII: the character after the backslash goes as it is.
    const unsigned char next = static_cast<unsigned char>(text[i + 1]);
    if (next >= 0x80) return Refuse("a character outside ASCII follows a backslash");
    if (next == '\n') {
      if (within == Within::kBasic) return true;  // the line's end ends the string above
      ++line;
    }
    out->push_back(text[i + 1]);
    ++i;
  } else if (within == Within::kBasic && c == '"') {
    within = Within::kPlain;
  } else if (within == Within::kMultiBasic && At(i, "\"\"\"")) {
    TakeTripleQuote(Within::kPlain);
  }
  return true;
}

}  // namespace

bool PrepareForParser(const std::string& text, std::string* out, int* badLine, std::string* why) {
  out->clear();
  out->reserve(text.size());
  Scan scan{text, out};
  bool ok = true;
  for (; ok && scan.i < text.size(); ++scan.i) {
    const char c = text[scan.i];
    if (c == '\n') {
      ++scan.line;
      // A single-line string or comment ends at the line's end whatever it held.
      if (scan.within == Within::kComment || scan.within == Within::kBasic || scan.within == Within::kLiteral) {
        scan.within = Within::kPlain;
      }
      out->push_back(c);
      continue;
    }
    if (static_cast<unsigned char>(c) >= 0x80) {
      ok = scan.NonAscii();
      continue;
    }
    out->push_back(c);
    switch (scan.within) {
      case Within::kPlain: scan.Plain(c); break;
      case Within::kComment: break;
      case Within::kBasic:
      case Within::kMultiBasic: ok = scan.InBasic(c); break;
      case Within::kLiteral:
        if (c == '\'') scan.within = Within::kPlain;
        break;
      case Within::kMultiLiteral:
        if (scan.At(scan.i, "'''")) scan.TakeTripleQuote(Within::kPlain);
        break;
    }
  }
  if (ok) return true;
  *badLine = scan.line;
  *why = scan.why;
  return false;
}

}  // namespace mqttgw
