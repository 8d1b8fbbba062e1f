#include "driver_log.h"

#include <charconv>

#include "status_words.h"

namespace kestatool {
namespace {
constexpr size_t kRecentLines = 8;
constexpr char kDriverPrefix[] = "KESTA> ";

bool AnyError(const std::vector<LogLine>& lines) {
  for (const LogLine& line : lines) {
    if (line.level >= kLevelError) return true;
  }
  return false;
}

std::string_view WithoutPrefix(const std::string& text) {
  std::string_view view = text;
  if (view.starts_with(kDriverPrefix)) view.remove_prefix(sizeof kDriverPrefix - 1);
  return view;
}

void Append(std::string* out, std::string_view part) {
  if (part.empty()) return;
  if (!out->empty()) *out += "; ";
  out->append(part);
}

}  // namespace

void DriverLog::Add(int level, const char* text) {
  LogLine line{level, text, false};
  if (holding_) {
    held_.push_back(line);
  } else {
    line.shown = Show(line);
  }
  lines_.push_back(line);
}

void DriverLog::Release(bool show) {
  holding_ = false;
  if (show) {
    for (size_t i = 0; i < held_.size(); ++i) {
      const bool shown = Show(held_[i]);
      if (heldFrom_ + i < lines_.size()) lines_[heldFrom_ + i].shown = shown;
    }
  }
  held_.clear();
}

bool DriverLog::Show(const LogLine& line) {
  if (line.level < minLevel_) return false;
  recent_.push_back(line);
  if (recent_.size() > kRecentLines) recent_.pop_front();
  if (out_ == nullptr) return false;
  std::fprintf(out_, "[%d] %s\n", line.level, line.text.c_str());
  std::fflush(out_);
  return true;
}

std::string JoinReasons(const std::vector<LogLine>& lines) {
  const bool anyError = AnyError(lines);
  std::string out;
  for (const LogLine& line : lines) {
    if (anyError && line.level < kLevelError) continue;
    Append(&out, WithoutPrefix(line.text));
  }
  return out;
}

std::string ReasonOnce(const std::vector<LogLine>& lines, const std::string& stationMap, bool* anyShown) {
  const bool anyError = AnyError(lines);
  *anyShown = false;
  std::string out;
  for (const LogLine& line : lines) {
    if (anyError && line.level < kLevelError) continue;
    const std::string_view text = WithoutPrefix(line.text);
    if (!line.shown) {
      Append(&out, Annotate(text, stationMap));
      continue;
    }
    *anyShown = true;
    for (const NumberMeaning& m : FindMeanings(text, stationMap)) Append(&out, m.token + ": " + m.words);
  }
  return out;
}

bool ParseLogLevel(const std::string& text, int* level) {
  if (text == "info" || text == "all") {
    *level = kLevelInfo;
    return true;
  }
  if (text == "error") {
    *level = kLevelError;
    return true;
  }
  if (text == "none") {
    *level = kLevelNone;
    return true;
  }
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) return false;
  *level = value;
  return true;
}

}  // namespace kestatool
