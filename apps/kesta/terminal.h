// The console kesta writes to: whether it redraws in place, and its size.
// One implementation per system (terminal_posix.cpp, terminal_win32.cpp).
#pragma once

#include <cstddef>
#include <cstdio>

namespace kestatool {

struct TerminalSize {
  size_t columns = 0;  // 0: not known
  size_t rows = 0;
};

// True when `out` is a terminal that understands the cursor movements of
// watch's in-place table (on Windows: a console switched to them here).
bool IsRedrawingTerminal(std::FILE* out);

// The size of the terminal `out` shows on; zeros when not known.
TerminalSize TerminalSizeOf(std::FILE* out);

}  // namespace kestatool
