// A connection's received bytes, arriving in pieces, through the simulator's
// ISO-on-TCP link and the controller: every frame it sends back is a whole
// TPKT, answers are DTs within the agreed size, and after a refusal or the
// peer's DR nothing more is taken.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "controller.h"
#include "kesta/iso8073/class0.h"
#include "link.h"

namespace {

using namespace iso8073;

// Checks that `bytes` are whole TPKTs, each a DT of at most `room` data
// bytes when `dts`.
void CheckFrames(const std::vector<uint8_t>& bytes, bool dts, size_t room) {
  size_t at = 0;
  if (bytes.empty()) std::abort();
  while (at < bytes.size()) {
    size_t payload = 0;
    if (bytes.size() - at < kTpktHeaderSize || !ParseTpktHeader(bytes.data() + at, &payload)) std::abort();
    at += kTpktHeaderSize;
    if (payload > bytes.size() - at) std::abort();
    const uint8_t li = bytes[at];
    if (size_t{li} + 1 > payload) std::abort();
    if (dts && (bytes[at + 1] != kTpduDt || payload - 3 > room)) std::abort();
    at += payload;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace s5sim;
  static Controller* controller = [] {
    ControllerConfig config;
    config.dbWords.fill(0);
    config.dbWords[1] = 64;
    config.dbWords[2] = 4096;
    return new Controller(config);
  }();
  if (size < 2) return 0;
  // Byte 0: piece length (1-16, or everything at once); byte 1: settings.
  const size_t piece = data[0] % 17 == 0 ? size : data[0] % 17;
  LinkSettings settings;
  settings.tpduSize = 128u << (data[1] % 5);
  settings.maxDtData = (data[1] & 0x20) ? 5 : 0;
  if (data[1] & 0x40) settings.calledTsaps.push_back("PLC1");
  data += 2;
  size -= 2;
  Link link(settings, 0x4001);
  std::vector<uint8_t> received;
  size_t begin = 0;
  size_t fed = 0;
  for (;;) {
    size_t used = 0;
    // A copy of exactly what is unread, so reading past it is seen.
    const std::vector<uint8_t> unread(received.begin() + static_cast<long>(begin), received.end());
    const LinkEvent event = link.Take(unread.data(), unread.size(), &used);
    if (used > unread.size()) std::abort();
    begin += used;
    switch (event) {
      case LinkEvent::kNothing:
        break;
      case LinkEvent::kNeedMore:
        if (used != 0) std::abort();
        if (fed == size) return 0;
        {
          const size_t n = size - fed < piece ? size - fed : piece;
          received.insert(received.end(), data + fed, data + fed + n);
          fed += n;
        }
        break;
      case LinkEvent::kReply:
        CheckFrames(link.reply(), false, 0);
        if (!link.connected()) std::abort();
        break;
      case LinkEvent::kRefused:
        CheckFrames(link.reply(), false, 0);
        if (link.why().empty()) std::abort();
        [[fallthrough]];
      case LinkEvent::kPeerClosed: {
        size_t after = 0;
        if (link.Take(unread.data(), unread.size(), &after) != LinkEvent::kNeedMore || after != 0) std::abort();
        return 0;
      }
      case LinkEvent::kRequest: {
        if (!link.connected()) std::abort();
        const std::vector<uint8_t>& request = link.request();
        std::vector<uint8_t> answer = controller->Handle(request.data(), request.size());
        if (answer.empty()) {
          link.Disconnect(kReasonProtocolError, UnanswerableReason(request.data(), request.size()));
          CheckFrames(link.reply(), false, 0);
          return 0;
        }
        link.RequestDone();
        std::vector<uint8_t> wire;
        link.FrameAnswer(answer.data(), answer.size(), true, &wire);
        CheckFrames(wire, true, settings.maxDtData ? settings.maxDtData : settings.tpduSize - 3);
        break;
      }
    }
  }
}
