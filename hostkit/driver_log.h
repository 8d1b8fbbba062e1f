// The driver's log lines as kesta receives them from the logging library:
// kept per request (so a failure can say why) and shown on stderr as
// "[level] text" when their level reaches the chosen minimum.
#pragma once

#include <cstdio>
#include <deque>
#include <string>
#include <vector>

namespace kestatool {

inline constexpr int kLevelInfo = 8;
inline constexpr int kLevelError = 32;
inline constexpr int kLevelNone = 1000;  // above every level the driver uses

struct LogLine {
  int level = 0;
  std::string text;
  bool shown = false;  // printed on stderr as it came
};

class DriverLog {
 public:
  void SetMinLevel(int level) { minLevel_ = level; }
  int minLevel() const { return minLevel_; }
  // Where shown lines go; null keeps them only in recent() (the watch screen).
  void SetOutput(std::FILE* out) { out_ = out; }

  // Starts a request: lines() then holds only the lines logged after this.
  void Mark() { lines_.clear(); }
  const std::vector<LogLine>& lines() const { return lines_; }

  // While held, lines are kept back; Release shows them or drops them.
  void Hold() {
    holding_ = true;
    heldFrom_ = lines_.size();
  }
  void Release(bool show);

  // The last lines at or above the minimum level, newest last.
  const std::deque<LogLine>& recent() const { return recent_; }
  void ClearRecent() { recent_.clear(); }

  void Add(int level, const char* text);

 private:
  // True when the line went to stderr.
  bool Show(const LogLine& line);

  int minLevel_ = kLevelError;
  std::FILE* out_ = stderr;
  bool holding_ = false;
  size_t heldFrom_ = 0;  // the first line of lines_ kept back
  std::vector<LogLine> lines_;
  std::vector<LogLine> held_;
  std::deque<LogLine> recent_;
};

// The lines of a request joined for one message line, each without the
// driver's "KESTA> " prefix; the error lines (level 32) alone when there
// are any. Empty when the driver said nothing.
std::string JoinReasons(const std::vector<LogLine>& lines);

// The same lines said once each for kesta's own message: a line not shown
// on stderr is quoted with "[meaning]" behind each status number
// (status_words.h); of a line shown already only its numbers are given, as
// "fhlr32: no answer in time (receive timeout)". Empty when that leaves
// nothing; `anyShown` tells whether a line of the reason stands above.
std::string ReasonOnce(const std::vector<LogLine>& lines, const std::string& stationMap, bool* anyShown);

// "info" (8), "error" (32), "none" or a number: the least level shown.
bool ParseLogLevel(const std::string& text, int* level);

}  // namespace kestatool
