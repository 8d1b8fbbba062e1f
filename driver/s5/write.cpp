// The write transaction, DoWrite, and the host's SingleWrite and BlockWrite.
#include "s5/write.h"

#include "core/log.h"
#include "core/work_area.h"
#include "h1/card_library.h"
#include "h1/connection.h"
#include "kesta/card_abi/blocks.h"
#include "kesta/host_abi/data_kind.h"
#include "platform/platform.h"
#include "s5/s5_frame.h"
#include "s5/transfer.h"
#include "s5/write_frame.h"

namespace kesta {
namespace {

// Log texts: byte-exact on purpose, old spellings included (see core/log.h).
constexpr char kMsgOpenFailed[] = "KESTA> DoWrite() error opening W channel vpi %u plc %02Xh";
constexpr char kMsgInputs[] = "KESTA> DoWrite() writing to inputs not allowed!";
constexpr char kMsgSendFailed[] =
    "KESTA> DoWrite() error sending data t=%5.2fs rc%d fhlr%d vpi%u plc%02Xh";
constexpr char kMsgReceiveFailed[] =
    "KESTA> DoWrite() error reading answer t1=%5.2fs t2=%5.2fs rc%d fhlr%d vpi%u plc%02Xh";
constexpr char kMsgS5Error[] = "KESTA> DoWrite() unable to write data S5err%d VPI%u '%s'";
constexpr char kMsgBadStation[] = "KESTA> DoWrite() '%s' invalid station %d";
constexpr char kMsgShortAck[] =
    "KESTA> DoWrite() '%s' acknowledgement of %d bytes shorter than its header";

bool Failed(const H1Outcome& out) { return out.rc != 0 || out.status != kH1StatusDone; }

// Sends the frame in pieces of at most 256 bytes, bit 15 on every piece but
// the last. Every piece goes out whatever became of the one before, so that
// the controller sees the whole message. `firstFailure` is the outcome of the
// first piece that failed (rc and status 0 when none did); true when the last
// piece failed.
bool SendFrame(uint8_t* block, uint16_t conn, const uint8_t* frame, uint16_t frameLength,
               H1Outcome* firstFailure) {
  *firstFailure = H1Outcome{0, kH1StatusDone};
  bool anyFailed = false;
  H1Outcome last{0, kH1StatusDone};
  for (size_t offset = 0; offset < frameLength;) {
    const size_t remaining = frameLength - offset;
    const size_t piece = remaining < kMaxSendPiece ? remaining : kMaxSendPiece;
    BuildSendBlock(block, conn, piece < remaining, frame + offset, static_cast<uint16_t>(piece));
    last = SendWithBusyRepeat(block);
    if (Failed(last) && !anyFailed) {
      anyFailed = true;
      *firstFailure = last;
    }
    offset += piece;
  }
  return Failed(last);
}

// Sends the whole frame on `conn`; `t0` and `t1` the clock before and after,
// for the times of the log lines.
Result SendWriteFrame(VpiCallBlock* call, uint32_t station, uint16_t conn, const uint8_t* frame,
                      uint16_t frameLength, uint32_t* t0, uint32_t* t1) {
  uint8_t* work = call->work;
  uint8_t* block = TransferArea(work);
  const Platform& platform = CurrentPlatform();
  *t0 = platform.clockMs();
  H1Outcome firstFailure{0, 0};
  const bool lastFailed = SendFrame(block, conn, frame, frameLength, &firstFailure);
  *t1 = platform.clockMs();
  if (!Failed(firstFailure)) return kResultOk;
  // After a lost middle piece the acknowledgement is still read, to keep
  // the connection in step; the write did not arrive whole all the same.
  // A failed last piece brings no acknowledgement, so none is read then.
  if (!lastFailed) {
    BuildReceiveBlock(block, conn);
    (void)ReceiveWithBusyRepeat(block);
  }
  Log(kLevelInfo, kMsgSendFailed, SecondsBetween(*t0, *t1), static_cast<int>(firstFailure.rc),
      static_cast<int>(firstFailure.status), call->vpi, station);
  ClearStationFlagBits(work, station, LAST_WRITE_OK);
  return kResultCommFailed;
}

// Receives the controller's acknowledgement of the write on `conn` and
// answers with its outcome.
Result ReadAcknowledgement(VpiCallBlock* call, uint32_t station, uint16_t conn, uint32_t t0,
                           uint32_t t1) {
  uint8_t* work = call->work;
  const IoRecord* io = static_cast<const IoRecord*>(call->params);
  uint8_t* block = TransferArea(work);
  BuildReceiveBlock(block, conn);
  const H1Outcome ack = ReceiveWithBusyRepeat(block);
  if (Failed(ack)) {
    const uint32_t t2 = CurrentPlatform().clockMs();
    Log(kLevelError, kMsgReceiveFailed, SecondsBetween(t0, t2), SecondsBetween(t1, t2),
        static_cast<int>(ack.rc), static_cast<int>(ack.status), call->vpi, station);
    ClearStationFlagBits(work, station, LAST_WRITE_OK);
    return kResultCommFailed;
  }
  // The error number is byte 8 of the acknowledgement; a shorter one would
  // leave it to whatever the transfer area held before (the request's own
  // bytes), so the write's outcome is unknown.
  const size_t ackLength = ReceiveBlockReceived(block);
  if (ackLength < kS5HeaderSize) {
    Log(kLevelInfo, kMsgShortAck, GateText(io), static_cast<int>(ackLength));
    ClearStationFlagBits(work, station, LAST_WRITE_OK);
    return kResultCommFailed;
  }
  SetStationFlagBits(work, station, LAST_WRITE_OK);
  const uint8_t s5Error = ReceiveBlockData(block)[kS5AnswerError];
  if (s5Error != 0) {
    Log(kLevelInfo, kMsgS5Error, static_cast<int>(s5Error), call->vpi, GateText(io));
    return kResultRefused;
  }
  return kResultOk;
}

}  // namespace

Result DoWrite(VpiCallBlock* call, WriteScope scope) {
  IoRecord* io = static_cast<IoRecord*>(call->params);

  // Station status is the driver's own and never written; refused without a
  // line, as an inactive VPI is.
  if (io->kind == kKindStatus) return kResultRefused;
  uint32_t station = 0;
  uint16_t conn = 0;
  const Result started =
      StartTransaction(call, Direction::Write, kMsgBadStation, kMsgOpenFailed, &station, &conn);
  if (started != kResultOk) return started;
  if (io->kind == kKindInput) {
    Log(kLevelInfo, kMsgInputs);
    return kResultRefused;
  }

  uint8_t* frame = DataBuffer(call->work);
  uint16_t frameLength = 0;
  const Result built = BuildWriteFrame(io, call, scope, &frameLength, frame);
  if (built != kResultOk) return built;
  uint32_t t0 = 0;
  uint32_t t1 = 0;
  const Result sent = SendWriteFrame(call, station, conn, frame, frameLength, &t0, &t1);
  if (sent != kResultOk) return sent;
  return ReadAcknowledgement(call, station, conn, t0, t1);
}

Result SingleWrite(VpiCallBlock* call) { return DoWrite(call, WriteScope::Single); }
Result BlockWrite(VpiCallBlock* call) { return DoWrite(call, WriteScope::Block); }

}  // namespace kesta
