#include "terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

namespace kestatool {

bool IsRedrawingTerminal(std::FILE* out) { return isatty(fileno(out)) != 0; }

TerminalSize TerminalSizeOf(std::FILE* out) {
  TerminalSize size;
  struct winsize ws {};
  if (ioctl(fileno(out), TIOCGWINSZ, &ws) == 0) {
    size.columns = ws.ws_col;
    size.rows = ws.ws_row;
  }
  return size;
}

}  // namespace kestatool
