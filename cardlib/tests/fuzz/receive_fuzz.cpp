// The card library's receive path fed from a socket pair: the first byte
// picks the piece size the caller asks for, the second the negotiated TPDU
// size, the rest is what the peer sent before closing. Whatever arrives,
// every piece fits the caller's block, nothing outside the block is
// written, and the connection ends with a status, never a hang.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "h1tcp.h"
#include "isotcp/adopt.h"
#include "kesta/bytes.h"
#include "kesta/card_abi/blocks.h"

namespace {

struct Guarded {
  uint8_t before[64];
  uint8_t block[kesta::kTransferBlockSize];
  uint8_t after[64];
};

bool Intact(const Guarded& g) {
  for (size_t i = 0; i < sizeof g.before; ++i) {
    if (g.before[i] != 0xA5 || g.after[i] != 0xA5) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kesta;
  static const bool ready = [] {
    // An adopted connection has no host: a reconnect after stray bytes
    // fails at once.
    H1DriverOpen();
    uint8_t defaults[kDefaultsBlockSize];
    PrepareDefaultsBlock(defaults);
    H1HoleStandardwerte(defaults);
    PutLe16(defaults + kDbTimeoutA, 200);
    PutLe16(defaults + kDbTimeoutB, 200);
    PutLe32(defaults + kDbTimeoutMs, 200);
    H1SetzeStandardwerte(defaults);
    return true;
  }();
  (void)ready;
  if (size < 2 || size > 60000) return 0;
  const size_t requested = data[0] < 250 ? size_t{data[0]} * 5 : kReceiveRequestLength;
  const size_t maxTpdu = size_t{1} << (7 + data[1] % 5);

  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) std::abort();
  // Big enough for any input, so that the write below never waits.
  const int bufferSize = 1 << 18;
  setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &bufferSize, sizeof bufferSize);
  setsockopt(pair[1], SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof bufferSize);
  const size_t streamLength = size - 2;
  if (streamLength != 0 && send(pair[0], data + 2, streamLength, MSG_NOSIGNAL) != static_cast<ssize_t>(streamLength)) {
    std::abort();
  }
  close(pair[0]);
  const uint16_t conn = h1tcp::AdoptConnection(pair[1], maxTpdu);
  if (conn == 0) std::abort();

  Guarded g;
  std::memset(&g, 0xA5, sizeof g);
  size_t total = 0;
  for (int call = 0; call < 200; ++call) {
    PutLe16(g.block + kTbConnection, conn);
    PutLe16(g.block + kTbLength, static_cast<uint16_t>(requested));
    H1LeseDaten(g.block);
    const uint16_t status = GetLe16(g.block + kTbReceiveStatus);
    const size_t received = GetLe16(g.block + kTbReceived);
    const size_t room = requested > kTbReceiveData ? requested - kTbReceiveData : 0;
    if (received > room || received > kMaxReceivePiece || !Intact(g)) std::abort();
    if (status == h1tcp::kStatusMoreData && received == 0) std::abort();
    total += received;
    if (total > streamLength) std::abort();
    if (status == h1tcp::kStatusDone) {
      // A message ended: the next request checks for bytes nobody asked for.
      PutLe16(g.block + kTbConnection, conn);
      PutLe16(g.block + kTbLength, 16);
      std::memset(g.block + kTbSendData, 0x53, 16);
      H1SendeDaten(g.block);
      if (!Intact(g)) std::abort();
      continue;
    }
    if (status != h1tcp::kStatusMoreData) break;
  }
  H1StoppeVerbindung(conn);
  return 0;
}
