// Serves one controller over ISO-on-TCP: a listening socket and one thread
// per connection. Each connection reads what its socket has into a buffer,
// lets its Link take TPKTs from it, hands complete requests to the
// controller and sends each answer in one send. Connections beyond the
// limit, or arriving when descriptors run out, are refused with a DR; idle
// ones are closed, so every connection thread ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "controller.h"
#include "link.h"
#include "options.h"

namespace s5sim {

class Server {
 public:
  Server(const Options& options, Controller& controller);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens; false with a message.
  bool Listen(std::string* error);
  uint16_t port() const { return port_; }
  // Accepts connections until the program ends.
  void Run();
  // Held around every use of the controller (and the log).
  std::mutex& mutex() { return mutex_; }

 private:
  struct Connection;
  enum class Read { kGot, kClosed, kIdle, kFailed };

  static void* ConnectionThread(void* connection);
  void Admit(int fd, const std::string& peer);
  void RefuseAtAccept(int fd, const std::string& peer, const std::string& why);
  void AcceptWithSpare();
  void Serve(Connection* c);
  Read ReadMore(Connection* c);
  bool Answer(Connection* c);
  bool SendFaulty(Connection* c, const std::vector<uint8_t>& answer);
  void Note(const Connection* c, const std::string& text);
  void Report(unsigned id, const std::string& peer, const std::string& text);

  const Options& options_;
  Controller& controller_;
  LinkSettings settings_;  // shared by every connection's link, read only
  std::mutex mutex_;  // the controller and the log
  std::atomic<uint32_t> active_{0};
  uint32_t limit_ = 0;
  unsigned nextId_ = 1;
  int listener_ = -1;
  int spare_ = -1;  // a descriptor given up to accept and refuse a client when none are left
  uint16_t port_ = 0;
};

}  // namespace s5sim
