// The card library's DllMain on Windows. When the process ends, Windows
// has already ended every other thread before it tells the library, and the
// library's static destructors then run under the loader lock: joining an
// H1 interface's worker there, or taking a lock a vanished thread held,
// hangs the host's exit for good. So at process exit the H1 interfaces are
// left as they are. (The driver never unloads the library while the
// process runs.)
#include <windows.h>

#include "h1eth/h1_card.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_DETACH && reserved != nullptr) h1eth::AbandonAtProcessExit();
  return TRUE;
}
