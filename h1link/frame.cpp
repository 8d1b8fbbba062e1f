#include "frame.h"

#include <cstring>

namespace h1link {

size_t BuildFrame(const uint8_t* dst, const uint8_t* src, const uint8_t* tpdu, size_t tpduLength,
                  uint8_t* out) {
  if (tpduLength == 0 || tpduLength > kMaxFrameTpdu) return 0;
  std::memcpy(out + kFrameDst, dst, kMacLength);
  std::memcpy(out + kFrameSrc, src, kMacLength);
  const size_t lengthField = (kFrameTpdu - kFrameLlc) + tpduLength;
  out[kFrameLength] = static_cast<uint8_t>(lengthField >> 8);
  out[kFrameLength + 1] = static_cast<uint8_t>(lengthField);
  out[kFrameLlc] = kLlcSap;
  out[kFrameLlc + 1] = kLlcSap;
  out[kFrameLlc + 2] = kLlcUi;
  out[kFrameNetwork] = kInactiveNetwork;
  std::memcpy(out + kFrameTpdu, tpdu, tpduLength);
  size_t length = kFrameTpdu + tpduLength;
  if (length < kFrameMin) {
    std::memset(out + length, 0, kFrameMin - length);
    length = kFrameMin;
  }
  return length;
}

bool ParseFrame(const uint8_t* frame, size_t length, FrameView* out) {
  *out = FrameView{};
  if (length < kFrameTpdu + 1) return false;
  const size_t lengthField = static_cast<size_t>(frame[kFrameLength] << 8 | frame[kFrameLength + 1]);
  // Above 1500 it is an Ethernet II type, not a length.
  if (lengthField > kMaxLengthField) return false;
  if (lengthField < kFrameTpdu - kFrameLlc + 1) return false;
  if (lengthField > length - kFrameLlc) return false;
  if (frame[kFrameLlc] != kLlcSap || frame[kFrameLlc + 1] != kLlcSap ||
      frame[kFrameLlc + 2] != kLlcUi || frame[kFrameNetwork] != kInactiveNetwork) {
    return false;
  }
  out->dst = frame + kFrameDst;
  out->src = frame + kFrameSrc;
  out->tpdu = frame + kFrameTpdu;
  out->tpduLength = lengthField - (kFrameTpdu - kFrameLlc);
  return true;
}

}  // namespace h1link
