// Ctrl-C and SIGTERM on POSIX systems: the signals are blocked in every
// thread and taken by one thread of their own with sigwait, so the work on
// an interrupt is ordinary code rather than a signal handler.
#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <set>
#include <thread>
#include <utility>

#include "interrupt.h"

namespace kestatool {
namespace {

std::atomic<bool> g_interrupted{false};

// Sockets the process had before the driver was loaded (inherited from the
// parent): shutting one down would end the parent's connection too. Never
// freed: the watching thread may still read it while the program exits.
using SocketId = std::pair<dev_t, ino_t>;
std::set<SocketId>* const g_inherited = new std::set<SocketId>;

template <typename Visit>
void ForEachSocket(Visit visit) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return;
  const int own = dirfd(dir);
  while (const dirent* entry = readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    // stdin, stdout and stderr may be sockets a parent handed over.
    if (end == entry->d_name || *end != '\0' || fd <= 2 || fd == own) continue;
    struct stat st {};
    if (fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    visit(static_cast<int>(fd), SocketId{st.st_dev, st.st_ino});
  }
  closedir(dir);
}

// Ends every socket wait of the card library: a connected or connecting
// socket that is shut down reads as closed at once. Listening sockets are
// not the card library's and stay as they are.
void CutPendingWaits() {
  ForEachSocket([](int fd, const SocketId& id) {
    if (g_inherited->count(id) != 0) return;
    int listening = 0;
    socklen_t length = sizeof listening;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 && listening != 0) return;
    shutdown(fd, SHUT_RDWR);
  });
}

void Watch(sigset_t signals) {
  int signal = 0;
  if (sigwait(&signals, &signal) != 0) return;
  g_interrupted = true;
  // Cut again every 20 ms until the program ends: a request the main thread
  // began just before it saw the flag opens its connection after the first
  // cut. Only EndVpi follows, which closes what is left anyway.
  for (;;) {
    CutPendingWaits();
    const timespec pause{0, 20 * 1000 * 1000};
    signal = sigtimedwait(&signals, nullptr, &pause);
    if (signal > 0) break;
  }
  // The second one: the default action, the end of the program.
  std::signal(signal, SIG_DFL);
  pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
  raise(signal);
}

}  // namespace

void InstallInterruptHandler() {
  g_interrupted = false;
  ForEachSocket([](int, const SocketId& id) { g_inherited->insert(id); });
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Blocked before the thread starts, so every thread inherits the mask and
  // only the watching thread takes the signals.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread(Watch, signals).detach();
  std::signal(SIGPIPE, SIG_IGN);
}

bool Interrupted() { return g_interrupted; }

}  // namespace kestatool
