// The card-library calls of the read and write transactions: one send and one
// receive on the transfer block, each repeated once after 100 ms when the
// library answers busy.
#pragma once

#include <cstdint>

#include "core/result.h"
#include "core/work_area.h"
#include "kesta/host_abi/records.h"

namespace kesta {

struct H1Outcome {
  uint16_t rc;      // the entry's result
  uint16_t status;  // the block's status word after the (last) call
};

// H1SendeDaten on the send view in `block`, as it stands.
H1Outcome SendWithBusyRepeat(uint8_t* block);
// H1LeseDaten on the receive view in `block`, as it stands.
H1Outcome ReceiveWithBusyRepeat(uint8_t* block);

// The start every read and write shares: the VPI is active, the record names
// a station of the table (else `badStation` is logged with the gate's text
// and the station number), and the station's connection for `dir` is open,
// opened now if it was not (else `openFailed` is logged with the VPI and
// station numbers). Each caller passes its own messages. kResultOk with the
// station and connection number, else the result to answer.
Result StartTransaction(VpiCallBlock* call, Direction dir, const char* badStation,
                        const char* openFailed, uint32_t* station, uint16_t* conn);

// Milliseconds between two clock reads, in seconds for the "%5.2f" times.
inline double SecondsBetween(uint32_t fromMs, uint32_t toMs) {
  return static_cast<double>(toMs - fromMs) / 1000.0;
}

// The gate's address text for log lines; the host may have left none.
inline const char* GateText(const IoRecord* io) {
  return io->address != nullptr ? io->address : "";
}

}  // namespace kesta
