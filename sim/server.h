// Serves one controller over ISO-on-TCP, or over plain TCP (the S5 header
// straight on the stream): a listening socket and one thread per
// connection. Each connection reads what its socket has into a buffer, takes
// requests from it (through its Link for ISO-on-TCP, through the S5 stream
// framer for plain TCP), hands them to the controller and sends each answer
// in one send. Connections beyond the limit, or arriving when descriptors
// run out, are refused (with a DR on ISO-on-TCP); idle ones are closed, so
// every connection thread ends. Every listener of the program shares one
// connection count, its limit and the connection numbers.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "controller.h"
#include "link.h"
#include "net.h"
#include "options.h"

namespace s5sim {

// What every listener of one program shares.
struct ServerShared {
  std::mutex mutex;  // the controller and the log
  std::atomic<uint32_t> active{0};
  std::atomic<unsigned> nextId{1};
  uint32_t limit = 0;  // set by the first Listen
};

enum class Wire { kIsoOnTcp, kPlainTcp };

struct Endpoint {
  std::string host;
  std::string port;
  Wire wire = Wire::kIsoOnTcp;
  TcpRole role = TcpRole::kBoth;  // plain TCP only
};

class Server {
 public:
  Server(const Options& options, Controller& controller, ServerShared& shared, Endpoint endpoint);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens; false with a message.
  bool Listen(std::string* error);
  uint16_t port() const { return port_; }
  // Accepts connections until the program ends.
  void Run();
  // Held around every use of the controller (and the log).
  std::mutex& mutex() { return shared_.mutex; }

 private:
  struct Connection;
  enum class Read { kGot, kClosed, kIdle, kFailed };

  static void ConnectionThread(void* connection);
  void Admit(net::Socket s, const std::string& peer);
  void RefuseAtAccept(net::Socket s, const std::string& peer, const std::string& why);
  void AcceptWithSpare();
  void Serve(Connection* c);
  void ServePlain(Connection* c);
  void RefusePlain(Connection* c, const uint8_t* data, size_t size, uint8_t error, const std::string& why);
  bool RoleRefuses(Connection* c, const uint8_t* request);
  Read ReadMore(Connection* c);
  bool Answer(Connection* c, const uint8_t* request, size_t length);
  void Frame(Connection* c, const uint8_t* data, size_t length, bool whole);
  bool SendFaulty(Connection* c, const std::vector<uint8_t>& answer);
  void Note(const Connection* c, const std::string& text);
  void Report(unsigned id, const std::string& peer, const std::string& text);

  const Options& options_;
  Controller& controller_;
  ServerShared& shared_;
  const Endpoint endpoint_;
  LinkSettings settings_;  // shared by every connection's link, read only
  size_t largestBuffer_;   // one whole TPKT, or one whole plain-TCP request
  net::Socket listener_ = net::kNoSocket;
  net::Socket spare_ = net::kNoSocket;  // a descriptor given up to accept and refuse a client when none are left
  uint16_t port_ = 0;
};

}  // namespace s5sim
