#include "platform/text_file.h"

#include <cstdio>

#include "platform/platform.h"

namespace kesta {

#if defined(_WIN32)
namespace {
constexpr int kCtrlZ = 0x1A;
}  // namespace
#endif

TextFile* OpenTextFile(const char* name, uint64_t maxBytes) {
  if (!IsRegularFileOfAtMost(name, maxBytes)) return nullptr;
  return reinterpret_cast<TextFile*>(std::fopen(name, "rb"));
}

int ReadTextChar(TextFile* file) {
  std::FILE* f = reinterpret_cast<std::FILE*>(file);
  const int c = std::getc(f);
  if (c == EOF) return kEndOfText;
#if defined(_WIN32)
  // As text the Windows C runtime ends a file at a Ctrl-Z (old editors put
  // one at the end); it stays unread, so the file ends there for good.
  if (c == kCtrlZ) {
    std::ungetc(c, f);
    return kEndOfText;
  }
#endif
  return c;
}

void UnreadTextChar(TextFile* file, int c) {
  std::ungetc(c, reinterpret_cast<std::FILE*>(file));
}

void CloseTextFile(TextFile* file) { std::fclose(reinterpret_cast<std::FILE*>(file)); }

}  // namespace kesta
