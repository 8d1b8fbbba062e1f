// A network interface that sends and receives whole H1 frames: the seam
// between the transport and the operating system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "transport.h"

namespace h1link {

enum class OpenResult { kOk, kNoPermission, kNoInterface, kInterfaceDown, kError };

class FrameLink : public Link {
 public:
  // The next frame that arrived on the interface (not one this host sent),
  // waiting up to `timeoutMs`: its length, 0 when none came, -1 when the
  // interface failed.
  virtual int Receive(uint8_t* buffer, size_t capacity, int timeoutMs) = 0;
  // The interface's own Ethernet address.
  virtual const uint8_t* mac() const = 0;
};

// Opens the named interface of this system; on failure `detail` says what
// the system said.
OpenResult OpenFrameLink(const char* interfaceName, std::unique_ptr<FrameLink>* out,
                         std::string* detail);

}  // namespace h1link
