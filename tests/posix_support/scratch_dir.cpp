#include "scratch_dir.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>

namespace posix_test {

ScratchDir::ScratchDir(const char* prefix) {
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) != nullptr) oldDir_ = cwd;
  std::string pattern = std::string("/tmp/") + prefix + "_XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr || chdir(pattern.c_str()) != 0) return;
  dir_ = pattern;
  unsetenv("H1TCP_CONFIG");
}

ScratchDir::~ScratchDir() {
  if (dir_.empty()) return;
  for (const char* name : {"KESTA01.INT", "H1TCP.CFG"}) unlink((dir_ + "/" + name).c_str());
  for (const std::string& name : extra_) unlink((dir_ + "/" + name).c_str());
  if (!oldDir_.empty() && chdir(oldDir_.c_str()) == 0) rmdir(dir_.c_str());
}

bool ScratchDir::WriteFile(const char* name, const std::string& text) const {
  if (dir_.empty()) return false;
  std::FILE* f = std::fopen((dir_ + "/" + name).c_str(), "w");
  if (f == nullptr) return false;
  const bool ok = std::fputs(text.c_str(), f) >= 0;
  return std::fclose(f) == 0 && ok;
}

}  // namespace posix_test
