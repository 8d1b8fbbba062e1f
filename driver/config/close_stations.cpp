// Closing connections: WarmStart for one station, EndVpi for all of them.
#include "config/close_stations.h"

#include <cstring>

#include "core/log.h"
#include "core/work_area.h"
#include "h1/card_library.h"
#include "platform/platform.h"

namespace kesta {
namespace {

// Log texts: byte-exact on purpose, old spellings included (see core/log.h).
constexpr char kMsgWarmStartExited[] = "KESTA> WarmStart() VPI%u plc%02Xh exited rc-%d";
constexpr char kMsgWarmStartBadStation[] = "KESTA> WarmStart() VPI%u plc%02Xh invalid station number";
constexpr char kMsgEndVpiExited[] = "KESTA> EndVpi() exited, %d";

// Gives the card library time to release the station's connections.
constexpr uint32_t kWarmStartWaitMs = 100;

// The library's 16-bit status of closing `conn`; 0 when nothing is open.
// Without a bound library no connection can be open in it.
uint16_t CloseConnection(int16_t conn) {
  const auto stop = g_h1.H1StoppeVerbindung.load();
  if (conn == kNoConnection || stop == nullptr) return 0;
  return stop(static_cast<uint16_t>(conn));
}

uint16_t CloseBoth(uint8_t* work, uint32_t station) {
  uint16_t result = CloseConnection(StationConn(work, station, Direction::Read));
  result |= CloseConnection(StationConn(work, station, Direction::Write));
  return result;
}

}  // namespace

Result WarmStart(VpiCallBlock* call) {
  uint32_t station = 0;
  std::memcpy(&station, call->params, sizeof station);
  if (station >= kStationCount) {
    Log(kLevelInfo, kMsgWarmStartBadStation, static_cast<unsigned>(call->vpi),
        static_cast<unsigned>(station));
    return kResultRefused;
  }
  uint8_t* work = call->work;
  const uint16_t result = CloseBoth(work, station);
  // Marked closed whatever the closes answered.
  SetStationConn(work, station, Direction::Read, kNoConnection);
  SetStationConn(work, station, Direction::Write, kNoConnection);
  ClearStationFlagBits(work, station, READ_OPEN | WRITE_OPEN);
  CurrentPlatform().sleepMs(kWarmStartWaitMs);
  Log(kLevelInfo, kMsgWarmStartExited, static_cast<unsigned>(call->vpi),
      static_cast<unsigned>(station), static_cast<int>(result));
  return CardStatusResult(result);
}

Result EndVpi(VpiCallBlock* call) {
  uint8_t* work = call->work;
  uint16_t result = 0;
  // Numbers and open bits stay: the next ColdStart resets them, and a
  // WarmStart before that closes the same numbers again.
  for (uint32_t station = 0; station < kStationCount; ++station) {
    result |= CloseBoth(work, station);
  }
  SetActive(work, false);
  Log(kLevelInfo, kMsgEndVpiExited, static_cast<int>(result));
  return CardStatusResult(result);
}

}  // namespace kesta
