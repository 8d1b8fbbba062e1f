// A scratch directory that is the process's working directory while it
// lives: the driver reads its init file and the card library its station
// map (H1TCP.CFG, H1TCP_CONFIG unset) from there. Removed with the files
// named at its end, and the old working directory restored.
#pragma once

#include <string>
#include <vector>

namespace posix_test {

class ScratchDir {
 public:
  // `prefix` names the directory below /tmp ("kesta_e2e" → /tmp/kesta_e2e_XXXXXX).
  explicit ScratchDir(const char* prefix);
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  // Empty when the directory could not be made or entered.
  const std::string& path() const { return dir_; }
  // Writes `text` to `name` inside it; false on any failure.
  bool WriteFile(const char* name, const std::string& text) const;
  // A file removed before the directory at its end (the init file and the
  // map always are).
  void RemoveAtEnd(const char* name) { extra_.push_back(name); }

 private:
  std::string dir_;
  std::string oldDir_;
  std::vector<std::string> extra_;
};

}  // namespace posix_test
