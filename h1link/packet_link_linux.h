// The H1 link on Linux: a packet socket (AF_PACKET) on one named interface
// that sends and receives whole 802.3 frames with LLC. Needs CAP_NET_RAW.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "transport.h"

namespace h1link {

enum class OpenResult { kOk, kNoPermission, kNoInterface, kInterfaceDown, kError };

class PacketLink : public Link {
 public:
  PacketLink() = default;
  ~PacketLink() override { Close(); }
  PacketLink(const PacketLink&) = delete;
  PacketLink& operator=(const PacketLink&) = delete;

  // Opens the interface; on failure `detail` says what the system said.
  OpenResult Open(const char* interfaceName, std::string* detail);
  void Close();
  void SendFrame(const uint8_t* frame, size_t length) override;
  // The next frame that arrived on the interface (not one this host sent),
  // waiting up to `timeoutMs`: its length, 0 when none came, -1 when the
  // socket failed.
  int Receive(uint8_t* buffer, size_t capacity, int timeoutMs);
  const uint8_t* mac() const { return mac_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  int ifindex_ = 0;
  uint8_t mac_[6] = {};
};

}  // namespace h1link
