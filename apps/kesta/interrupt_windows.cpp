// Ctrl-C and Ctrl-Break on Windows: the console calls the handler on a thread
// of its own. The flag is set here; cutting short a pending socket wait as
// interrupt_posix.cpp does is still to be done on this system, so a request
// that waits runs to its timeout before the VPI is ended.
#include <windows.h>

#include <atomic>

#include "interrupt.h"

namespace kestatool {
namespace {

std::atomic<bool> g_interrupted{false};

BOOL WINAPI OnConsoleEvent(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  if (g_interrupted) return FALSE;  // the second one ends the program
  g_interrupted = true;
  return TRUE;
}

}  // namespace

void InstallInterruptHandler() {
  g_interrupted = false;
  SetConsoleCtrlHandler(&OnConsoleEvent, TRUE);
}

bool Interrupted() { return g_interrupted; }

}  // namespace kestatool
