#include "s5/transfer.h"

#include <type_traits>

#include "core/log.h"
#include "h1/card_library.h"
#include "h1/connection.h"
#include "kesta/card_abi/blocks.h"
#include "platform/platform.h"

namespace kesta {
namespace {

// After a ColdStart that found the library without an entry, that entry is
// null for every VPI of the process: it counts as a refused call, status 0.
constexpr H1Outcome kNoEntry = {0xFFFF, 0};

// Send and receive share one signature: the entry on the transfer block,
// whose status word for that direction `statusOf` reads. A busy answer is
// tried once more after kBusyWaitMs.
using TransferEntry = H1SendeDatenFn;
static_assert(std::is_same_v<TransferEntry, H1LeseDatenFn>);

H1Outcome CallWithBusyRepeat(TransferEntry entry, uint16_t (*statusOf)(const uint8_t*),
                             uint8_t* block) {
  if (entry == nullptr) return kNoEntry;
  H1Outcome out{entry(block), 0};
  out.status = statusOf(block);
  if (out.rc == 0 && out.status == kH1StatusBusy) {
    CurrentPlatform().sleepMs(kBusyWaitMs);
    out.rc = entry(block);
    out.status = statusOf(block);
  }
  return out;
}

}  // namespace

Result StartTransaction(VpiCallBlock* call, Direction dir, const char* badStation,
                        const char* openFailed, uint32_t* station, uint16_t* conn) {
  uint8_t* work = call->work;
  const IoRecord* io = static_cast<const IoRecord*>(call->params);
  if (!IsActive(work)) return kResultRefused;
  if (!IsStationNumber(io->station)) {
    Log(kLevelInfo, badStation, GateText(io), static_cast<int>(io->station));
    return kResultRefused;
  }
  *station = static_cast<uint32_t>(io->station);
  if (StationConn(work, *station, dir) == kNoConnection &&
      OpenChannel(work, *station, dir) != kResultOk) {
    Log(kLevelInfo, openFailed, call->vpi, *station);
    return kResultCommFailed;
  }
  *conn = static_cast<uint16_t>(StationConn(work, *station, dir));
  return kResultOk;
}

H1Outcome SendWithBusyRepeat(uint8_t* block) {
  return CallWithBusyRepeat(g_h1.H1SendeDaten.load(), SendBlockStatus, block);
}

H1Outcome ReceiveWithBusyRepeat(uint8_t* block) {
  return CallWithBusyRepeat(g_h1.H1LeseDaten.load(), ReceiveBlockStatus, block);
}

}  // namespace kesta
