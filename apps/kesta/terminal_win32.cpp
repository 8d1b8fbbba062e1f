#include "terminal.h"

#include <io.h>
#include <windows.h>

#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif

namespace kestatool {
namespace {

HANDLE ConsoleOf(std::FILE* out) {
  const intptr_t handle = _get_osfhandle(_fileno(out));
  if (handle == -1) return INVALID_HANDLE_VALUE;
  DWORD mode = 0;
  // A pipe or a file is no console, whatever _isatty says of NUL.
  return GetConsoleMode(reinterpret_cast<HANDLE>(handle), &mode) ? reinterpret_cast<HANDLE>(handle)
                                                                 : INVALID_HANDLE_VALUE;
}

}  // namespace

// A console understands the escape sequences only once switched to them
// (Windows 10 and later); an older one gets the plain tables instead.
bool IsRedrawingTerminal(std::FILE* out) {
  const HANDLE console = ConsoleOf(out);
  if (console == INVALID_HANDLE_VALUE) return false;
  DWORD mode = 0;
  if (!GetConsoleMode(console, &mode)) return false;
  if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0) return true;
  return SetConsoleMode(console, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

TerminalSize TerminalSizeOf(std::FILE* out) {
  TerminalSize size;
  const HANDLE console = ConsoleOf(out);
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (console != INVALID_HANDLE_VALUE && GetConsoleScreenBufferInfo(console, &info)) {
    // The visible window, not the scroll-back buffer.
    size.columns = static_cast<size_t>(info.srWindow.Right - info.srWindow.Left + 1);
    size.rows = static_cast<size_t>(info.srWindow.Bottom - info.srWindow.Top + 1);
  }
  return size;
}

}  // namespace kestatool
