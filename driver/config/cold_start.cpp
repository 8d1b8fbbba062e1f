#include "config/cold_start.h"

#include "config/init_file.h"
#include "core/log.h"
#include "core/work_area.h"
#include "h1/card_library.h"
#include "h1/load_h1_dlls.h"
#include "kesta/card_abi/blocks.h"

namespace kesta {
namespace {

// Log texts: byte-exact on purpose, old spellings included (see core/log.h).
// Filled with the build's date and time.
constexpr char kMsgVersion[] = "KESTA> version compiled on %s at time %s";
constexpr char kMsgLoadFailed[] = "KESTA> ColdStart() error loading DLL, driver not started";
constexpr char kMsgDriverMissing[] = "KESTA> ColdStart() H1 protocol driver not installed";
constexpr char kMsgTimeoutFailed[] = "KESTA> ColdStart() error putting VIPA H1 timeout rc=%d";
constexpr char kMsgTimeout[] = "KESTA> Coldstart() timeout: %d";
constexpr char kMsgInstalled[] = "KESTA> ColdStart() QZ VIPA SINEC H1 driver installed";
constexpr char kMsgExited[] = "KESTA> ColdStart() exited, %d";

}  // namespace

int32_t ColdStartTimeoutMs(int32_t timeout) {
  if (timeout <= 0) return kDefaultTimeoutMs;
  const int64_t ms = static_cast<int64_t>(timeout) * 10;
  return ms > INT32_MAX ? INT32_MAX : static_cast<int32_t>(ms);
}

Result SetTimeout(int32_t timeoutMs) {
  uint8_t block[kDefaultsBlockSize] = {};
  PrepareDefaultsBlock(block);
  if (g_h1.H1HoleStandardwerte.load()(block) != 0) return kResultRefused;
  // 95 percent in the 16-bit words, saturated (see DefaultsTimeoutWord).
  const uint32_t ms = static_cast<uint32_t>(timeoutMs);
  PutDefaultsTimeouts(block, DefaultsTimeoutWord(ms), ms);
  return g_h1.H1SetzeStandardwerte.load()(block) == 0 ? kResultOk : kResultRefused;
}

Result ColdStart(VpiCallBlock* call) {
  Log(kLevelInfo, kMsgVersion, __DATE__, __TIME__);
  if (LoadH1DLLs() != kResultOk) {
    Log(kLevelError, kMsgLoadFailed);
    return kResultRefused;  // the work area is left as it was
  }
  uint8_t* work = call->work;
  ResetWorkArea(work);  // forgets, without closing, connections of an earlier start
  ReadInitFile(call);

  const auto* params = static_cast<const ColdStartParams*>(call->params);
  if (params->openDriver == 0) return kResultOk;

  Result result = kResultOk;
  if (g_h1.H1DriverOpen.load()() != 0) {
    Log(kLevelError, kMsgDriverMissing);
    result = kResultRefused;
  } else {
    const int32_t timeoutMs = ColdStartTimeoutMs(params->timeout);
    SetTimeoutMs(work, timeoutMs);
    // Without our timeouts the card library keeps its own; the VPI still starts.
    const Result rc = SetTimeout(timeoutMs);
    if (rc != kResultOk) {
      Log(kLevelError, kMsgTimeoutFailed, static_cast<int>(rc));
    } else {
      Log(kLevelInfo, kMsgTimeout, static_cast<int>(timeoutMs));
    }
    Log(kLevelInfo, kMsgInstalled);
    SetActive(work, true);
  }
  if (result != kResultOk) Log(kLevelInfo, kMsgExited, static_cast<int>(result));
  return result;
}

}  // namespace kesta
