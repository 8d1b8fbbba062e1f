// The H1 link on Linux: a packet socket (AF_PACKET) on one named interface
// that sends and receives whole 802.3 frames with LLC. Needs CAP_NET_RAW.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "frame_link.h"

namespace h1link {

class PacketLink : public FrameLink {
 public:
  PacketLink() = default;
  ~PacketLink() override { Close(); }
  PacketLink(const PacketLink&) = delete;
  PacketLink& operator=(const PacketLink&) = delete;

  // Opens the interface; on failure `detail` says what the system said.
  OpenResult Open(const char* interfaceName, std::string* detail);
  void Close();
  void SendFrame(const uint8_t* frame, size_t length) override;
  int Receive(uint8_t* buffer, size_t capacity, int timeoutMs) override;
  const uint8_t* mac() const override { return mac_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  int ifindex_ = 0;
  uint8_t mac_[6] = {};
};

}  // namespace h1link
