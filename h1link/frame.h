// H1 frames: IEEE 802.3 with a length field, LLC type 1 (DSAP 0xFE, SSAP
// 0xFE, control 0x03), the one octet 0x00 of the inactive network layer,
// then one TPDU; padded with zeros to the 60-byte minimum.
#pragma once

#include <cstddef>
#include <cstdint>

namespace h1link {

inline constexpr size_t kMacLength = 6;
inline constexpr size_t kFrameDst = 0;
inline constexpr size_t kFrameSrc = 6;
inline constexpr size_t kFrameLength = 12;  // 802.3 length, big-endian
inline constexpr size_t kFrameLlc = 14;     // DSAP, SSAP, control
inline constexpr size_t kFrameNetwork = 17; // 0x00: inactive network layer
inline constexpr size_t kFrameTpdu = 18;
inline constexpr size_t kFrameMin = 60;     // without the FCS
inline constexpr size_t kMaxLengthField = 1500;
inline constexpr size_t kFrameMax = kFrameLlc + kMaxLengthField;  // 1514
// The largest TPDU one frame carries.
inline constexpr size_t kMaxFrameTpdu = kMaxLengthField - (kFrameTpdu - kFrameLlc);  // 1496
inline constexpr uint8_t kLlcSap = 0xFE;
inline constexpr uint8_t kLlcUi = 0x03;
inline constexpr uint8_t kInactiveNetwork = 0x00;

// Builds a frame around `tpdu` into `out` (at least kFrameMax bytes).
// Returns the frame length (at least 60), or 0 when the TPDU is too long.
size_t BuildFrame(const uint8_t* dst, const uint8_t* src, const uint8_t* tpdu, size_t tpduLength,
                  uint8_t* out);

// The TPDU inside a received frame: false when it is not an H1 frame (an
// Ethernet II type, another SAP, no inactive network layer, a length field
// beyond the bytes received). The TPDU ends where the length field says;
// padding is never part of it.
struct FrameView {
  const uint8_t* dst = nullptr;
  const uint8_t* src = nullptr;
  const uint8_t* tpdu = nullptr;
  size_t tpduLength = 0;
};
bool ParseFrame(const uint8_t* frame, size_t length, FrameView* out);

}  // namespace h1link
