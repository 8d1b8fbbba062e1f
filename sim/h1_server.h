// Serves the controller over H1: ISO 8073 class 4 in raw Ethernet frames on
// one interface, under that interface's Ethernet address. One thread runs
// every H1 connection; the controller is shared with the ISO-on-TCP
// sessions under the caller's lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "controller.h"
#include "frame_link.h"
#include "h1_impairment.h"
#include "options.h"
#include "transport.h"

namespace s5sim {

class H1Server {
 public:
  H1Server(const Options& options, Controller& controller, std::mutex& controllerMutex);
  H1Server(const H1Server&) = delete;
  H1Server& operator=(const H1Server&) = delete;

  // Opens the interface; false with a message.
  bool Open(std::string* error);
  const uint8_t* mac() const { return link_->mac(); }
  // Serves until the program ends.
  void Run();

 private:
  // The transport's frames pass the outgoing faults first.
  struct Outgoing : h1link::Link {
    ImpairedPath* path = nullptr;  // nullptr: no faults, straight out
    h1link::Link* link = nullptr;
    uint64_t* now = nullptr;
    void SendFrame(const uint8_t* frame, size_t length) override {
      if (path == nullptr) link->SendFrame(frame, length);
      else path->Add(frame, length, *now);
    }
  };

  uint8_t Accept(const h1link::Tpdu& cr);
  void Serve(int id, uint64_t now);
  void Flush(uint64_t now);
  void Log(unsigned session, const std::string& line);

  const Options& options_;
  Controller& controller_;
  std::mutex& controllerMutex_;
  std::unique_ptr<h1link::FrameLink> link_;
  ImpairedPath in_;
  ImpairedPath out_;
  uint64_t now_ = 0;
  Outgoing outgoing_;
  std::unique_ptr<h1link::Transport> transport_;
  std::map<int, unsigned> sessions_;  // transport id -> number for the log
  std::map<int, uint32_t> served_;    // transport id -> requests answered
  unsigned nextSession_ = 1;
};

}  // namespace s5sim
