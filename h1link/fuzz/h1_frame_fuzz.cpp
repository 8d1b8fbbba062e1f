// Arbitrary bytes as a received frame: the frame parser, the TPDU decoder
// and a responder's and an initiator's state machines must take anything
// without reading outside it; a TPDU that decodes must encode back to a
// TPDU that decodes the same way.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "frame.h"
#include "transport.h"

namespace {

struct NullLink : h1link::Link {
  void SendFrame(const uint8_t* frame, size_t length) override {
    h1link::FrameView v;
    if (!h1link::ParseFrame(frame, length, &v)) std::abort();  // we send only H1 frames
  }
};

const uint8_t kOwn[6] = {0x08, 0x00, 0x06, 0x01, 0x02, 0x03};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace h1link;
  FrameView v;
  if (ParseFrame(data, size, &v)) {
    if (v.tpdu + v.tpduLength > data + size) std::abort();
  }
  // The bytes as a TPDU on their own, too.
  Tpdu t;
  if (DecodeTpdu(data, size, &t) == DecodeResult::kOk) {
    if (t.dataLength > size) std::abort();
    uint8_t out[4096];
    const size_t n = EncodeTpdu(t, t.hasChecksum, out, sizeof out);
    Tpdu back;
    if (n != 0 && (DecodeTpdu(out, n, &back) != DecodeResult::kOk || back.code != t.code ||
                   back.dstRef != t.dstRef || back.dataLength != t.dataLength)) {
      std::abort();
    }
  }
  // Into transports: one that accepts every CR, one with a connection
  // waiting for its CC. The frame is addressed to them whatever it says.
  static NullLink link;
  static Transport responder(link, kOwn);
  static Transport initiator(link, kOwn);
  static bool once = [] {
    responder.SetAccept([](const Tpdu&, const uint8_t*) -> uint8_t { return 0; });
    return true;
  }();
  (void)once;
  if (size >= 12) {
    uint8_t frame[kFrameMax];
    const size_t n = size < sizeof frame ? size : sizeof frame;
    std::memcpy(frame, data, n);
    std::memcpy(frame, kOwn, 6);
    static uint64_t now = 0;
    now += 7;
    const uint8_t peer[6] = {frame[6], frame[7], frame[8], frame[9], frame[10], frame[11]};
    const int id = initiator.Connect(peer, nullptr, 0, nullptr, 0, now);
    responder.OnFrame(frame, n, now);
    initiator.OnFrame(frame, n, now);
    responder.Tick(now);
    initiator.Tick(now);
    initiator.Release(id, now);
    for (int a : responder.TakeAccepted()) responder.Release(a, now);
  }
  return 0;
}
