#include "s5/transfer.h"

#include "kesta/card_abi/blocks.h"
#include "h1/card_library.h"
#include "platform/platform.h"

namespace kesta {
namespace {

// After a ColdStart that found the library without an entry, that entry is
// null for every VPI of the process: it counts as a refused call, status 0.
constexpr H1Outcome kNoEntry = {0xFFFF, 0};

}  // namespace

H1Outcome SendWithBusyRepeat(uint8_t* block) {
  const auto entry = g_h1.H1SendeDaten.load();
  if (entry == nullptr) return kNoEntry;
  H1Outcome out{entry(block), 0};
  out.status = SendBlockStatus(block);
  if (out.rc == 0 && out.status == kH1StatusBusy) {
    CurrentPlatform().sleepMs(kBusyWaitMs);
    out.rc = entry(block);
    out.status = SendBlockStatus(block);
  }
  return out;
}

H1Outcome ReceiveWithBusyRepeat(uint8_t* block) {
  const auto entry = g_h1.H1LeseDaten.load();
  if (entry == nullptr) return kNoEntry;
  H1Outcome out{entry(block), 0};
  out.status = ReceiveBlockStatus(block);
  if (out.rc == 0 && out.status == kH1StatusBusy) {
    CurrentPlatform().sleepMs(kBusyWaitMs);
    out.rc = entry(block);
    out.status = ReceiveBlockStatus(block);
  }
  return out;
}

}  // namespace kesta
