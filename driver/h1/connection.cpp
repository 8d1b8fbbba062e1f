#include "h1/connection.h"

#include "core/log.h"
#include "h1/card_library.h"
#include "kesta/card_abi/blocks.h"
#include "platform/platform.h"

namespace kesta {
namespace {

// Log texts: byte-exact on purpose, old spellings included (see core/log.h).
constexpr char kMsgConnectRefused[] = "KESTA> OpenChannel() H1StarteVerbindungKarte iRc= %d";
constexpr char kMsgAllConnectionsUsed[] =
    "KESTA> OpenChannel() all connections used, increase H1 connections";

}  // namespace

Result OpenChannel(uint8_t* work, uint32_t station, Direction dir) {
  if (station >= kStationCount) return kResultRefused;
  if ((StationFlags(work, station) & STATION_DEFINED) == 0) return kResultRefused;
  const auto connect = g_h1.H1StarteVerbindungKarte.load();
  if (connect == nullptr) return kResultRefused;  // no card library bound

  uint8_t* block = TransferArea(work);
  const uint8_t* ownTsap = dir == Direction::Read ? ReadTsap(work) : WriteTsap(work);
  BuildConnectBlock(block, StationMac(work, station), ownTsap, StationTsap(work, station),
                    CardNumber(work));
  const uint16_t rc = connect(block);
  if (rc != 0) {
    Log(kLevelInfo, kMsgConnectRefused, static_cast<int>(rc));
    return kResultRefused;
  }
  const uint16_t status = ConnectBlockStatus(block);
  if (status == kH1StatusAllConnectionsUsed) {
    Log(kLevelInfo, kMsgAllConnectionsUsed);
    return kResultRefused;
  }
  if (status != kH1StatusDone && status != kH1StatusBusy) return kResultRefused;

  SetStationConn(work, station, dir, ConnectBlockConnection(block));
  SetStationFlagBits(work, station, dir == Direction::Read ? READ_OPEN : WRITE_OPEN);
  // A busy connect is taken as done once the card had a moment.
  if (status == kH1StatusBusy) CurrentPlatform().sleepMs(kBusyWaitMs);
  return kResultOk;
}

}  // namespace kesta
