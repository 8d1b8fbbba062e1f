#include "packet_link_linux.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace h1link {

OpenResult PacketLink::Open(const char* interfaceName, std::string* detail) {
  Close();
  if (std::strlen(interfaceName) == 0 || std::strlen(interfaceName) >= IFNAMSIZ) {
    *detail = "no interface of that name";
    return OpenResult::kNoInterface;
  }
  // Frames with a length field reach packet sockets as ETH_P_802_2.
  const int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_802_2));
  if (fd < 0) {
    *detail = std::strerror(errno);
    return errno == EPERM || errno == EACCES ? OpenResult::kNoPermission : OpenResult::kError;
  }
  ifreq req{};
  std::strncpy(req.ifr_name, interfaceName, IFNAMSIZ - 1);
  if (ioctl(fd, SIOCGIFINDEX, &req) != 0) {
    *detail = std::strerror(errno);
    close(fd);
    return OpenResult::kNoInterface;
  }
  ifindex_ = req.ifr_ifindex;
  if (ioctl(fd, SIOCGIFFLAGS, &req) != 0 || (req.ifr_flags & IFF_UP) == 0) {
    *detail = "interface is down";
    close(fd);
    return OpenResult::kInterfaceDown;
  }
  if (ioctl(fd, SIOCGIFHWADDR, &req) != 0) {
    *detail = std::strerror(errno);
    close(fd);
    return OpenResult::kError;
  }
  std::memcpy(mac_, req.ifr_hwaddr.sa_data, 6);
  sockaddr_ll bound{};
  bound.sll_family = AF_PACKET;
  bound.sll_protocol = htons(ETH_P_802_2);
  bound.sll_ifindex = ifindex_;
  if (bind(fd, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0) {
    *detail = std::strerror(errno);
    close(fd);
    return errno == ENETDOWN ? OpenResult::kInterfaceDown : OpenResult::kError;
  }
  fd_ = fd;
  return OpenResult::kOk;
}

void PacketLink::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

void PacketLink::SendFrame(const uint8_t* frame, size_t length) {
  if (fd_ < 0) return;
  sockaddr_ll to{};
  to.sll_family = AF_PACKET;
  to.sll_protocol = htons(ETH_P_802_2);
  to.sll_ifindex = ifindex_;
  to.sll_halen = 6;
  std::memcpy(to.sll_addr, frame, 6);
  // A lost frame is the transport's business: it sends again.
  for (int tries = 0; tries < 3; ++tries) {
    const ssize_t n = sendto(fd_, frame, length, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to), sizeof to);
    if (n >= 0 || (errno != EINTR && errno != EAGAIN && errno != ENOBUFS)) return;
  }
}

int PacketLink::Receive(uint8_t* buffer, size_t capacity, int timeoutMs) {
  if (fd_ < 0) return -1;
  for (;;) {
    sockaddr_ll from{};
    socklen_t fromLength = sizeof from;
    const ssize_t n = recvfrom(fd_, buffer, capacity, MSG_DONTWAIT | MSG_TRUNC,
                               reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n >= 0) {
      if (from.sll_pkttype == PACKET_OUTGOING) continue;  // our own, looped back
      if (static_cast<size_t>(n) > capacity) continue;    // longer than any H1 frame
      return static_cast<int>(n);
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    if (timeoutMs <= 0) return 0;
    pollfd p{fd_, POLLIN, 0};
    const int r = poll(&p, 1, timeoutMs);
    if (r < 0 && errno != EINTR) return -1;
    if (r <= 0) return 0;
    timeoutMs = 0;  // one wait only: read what woke us, then report
  }
}

}  // namespace h1link

namespace h1link {

OpenResult OpenFrameLink(const char* interfaceName, std::unique_ptr<FrameLink>* out,
                         std::string* detail) {
  auto link = std::make_unique<PacketLink>();
  const OpenResult r = link->Open(interfaceName, detail);
  if (r == OpenResult::kOk) *out = std::move(link);
  return r;
}

}  // namespace h1link
