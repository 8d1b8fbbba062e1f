#include "sim_control.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <vector>

namespace soak {

bool SimControl::Start(uint16_t port, std::string* error) {
  Kill();
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    *error = "no pipe";
    return false;
  }
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  std::vector<std::string> args = {program_, "--listen", listen, "--image", image_};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    dup2(fds[1], STDOUT_FILENO);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(fds[1]);
  if (pid_ < 0) {
    close(fds[0]);
    *error = "fork failed";
    return false;
  }
  output_ = fds[0];

  // "s5sim listening on HOST:PORT"
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{output_, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char buffer[256];
    const ssize_t n = read(output_, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  const size_t at = text.find("listening on ");
  const size_t colon = text.rfind(':', text.find('\n'));
  if (at == std::string::npos || colon == std::string::npos || colon < at) {
    Kill();
    *error = "the simulator did not report its port: " + text;
    return false;
  }
  port_ = static_cast<uint16_t>(std::atoi(text.c_str() + colon + 1));
  return port_ != 0;
}

void SimControl::Kill() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  if (output_ >= 0) close(output_);
  output_ = -1;
}

}  // namespace soak
