#include "status_words.h"

#include "kesta/card_abi/statuses.h"

namespace kestatool {
namespace {

struct StatusText {
  uint32_t status;
  const char* words;
  const char* name;  // the short name the README gives
};

// The controller's error numbers as the simulator and the modules we know
// use them; the module's manual has the rest.
constexpr StatusText kS5Errors[] = {
    {1, "the controller does not know this kind of area", "unknown org id"},
    {2, "the controller has no such area, a data block missing?", "no such area"},
    {3, "the request reaches past the end of the area", "past its end"},
    {6, "the controller found the request malformed", "malformed request"},
};

std::string Phrase(const StatusText& s) { return std::string(s.words) + " (" + s.name + ")"; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The number at `at` (at most 9 digits); false when there is none.
bool NumberAt(std::string_view line, size_t at, uint32_t* value, size_t* end) {
  size_t n = at;
  uint32_t v = 0;
  while (n < line.size() && IsDigit(line[n]) && n - at < 9) v = v * 10 + static_cast<uint32_t>(line[n++] - '0');
  if (n == at || (n < line.size() && IsDigit(line[n]))) return false;
  *value = v;
  *end = n;
  return true;
}

enum class Source { CardStatus, CardResult, S5Error };

struct Prefix {
  std::string_view text;
  Source source;
  bool blanks;  // blanks may stand between the prefix and the number
};
// "rc" also ends "iRc", but case tells them apart; it must not follow a letter.
constexpr Prefix kPrefixes[] = {
    {"fhlr", Source::CardStatus, false},
    {"iRc=", Source::CardStatus, true},
    {"S5err", Source::S5Error, false},
    {"rc=", Source::CardResult, false},
    {"rc-", Source::CardResult, false},
    {"rc", Source::CardResult, false},
};

}  // namespace

std::string CardStatusWords(uint32_t status, const std::string& stationMap) {
  // The statuses about the station map say which file was read.
  if (!stationMap.empty()) {
    switch (status) {
      case 20:
        return "no station map: cannot read " + stationMap + " (no map file)";
      case 21:
        return "no line in " + stationMap + " for this card and station address (no map line)";
      case 29:
        return "no line in " + stationMap +
               " for this card and station address, and a line there it cannot read: look for a "
               "typo (no map line)";
      case 36:
        return "cannot read " + stationMap +
               ": no regular file, over 1 MiB, a read error, or not read within the connect "
               "timeout (map file unreadable)";
      default:
        break;
    }
  }
  // 0 is no failure, and nothing kesta explains.
  const kesta::CardStatus* row = status != 0 && status <= 0xFFFF
                                     ? kesta::FindCardStatus(static_cast<uint16_t>(status))
                                     : nullptr;
  if (row != nullptr) return std::string(row->words) + " (" + row->name + ")";
  return "a status the card library does not document";
}

std::string S5ErrorWords(uint32_t number) {
  for (const StatusText& s : kS5Errors) {
    if (s.status == number) return Phrase(s);
  }
  return "an error number of the controller's module; its manual says what it means";
}

std::vector<NumberMeaning> FindMeanings(std::string_view line, const std::string& stationMap) {
  std::vector<NumberMeaning> out;
  size_t at = 0;
  while (at < line.size()) {
    bool matched = false;
    for (const Prefix& p : kPrefixes) {
      if (line.substr(at, p.text.size()) != p.text) continue;
      if (p.source == Source::CardResult && at > 0 && IsLetter(line[at - 1])) continue;
      size_t digits = at + p.text.size();
      if (p.blanks) {
        while (digits < line.size() && line[digits] == ' ') ++digits;
      }
      uint32_t value = 0;
      size_t end = 0;
      if (!NumberAt(line, digits, &value, &end)) continue;
      matched = true;
      // 0 is "done" (a status) or "accepted" (a result): nothing to explain.
      if (value != 0) {
        NumberMeaning m;
        m.end = end;
        m.token = std::string(line.substr(at, end - at));
        m.words = p.source == Source::S5Error ? S5ErrorWords(value) : CardStatusWords(value, stationMap);
        out.push_back(m);
      }
      at = end;
      break;
    }
    if (!matched) ++at;
  }
  return out;
}

std::string Annotate(std::string_view line, const std::string& stationMap) {
  std::string out;
  size_t copied = 0;
  for (const NumberMeaning& m : FindMeanings(line, stationMap)) {
    out.append(line.substr(copied, m.end - copied));
    out += " [" + m.words + "]";
    copied = m.end;
  }
  out.append(line.substr(copied));
  return out;
}

}  // namespace kestatool
