// ISO 8073 numbers shared by every class: TPDU codes, parameter codes, TPDU
// size codes, DR reasons and ER reject causes. The class 0 codec (ISO-on-TCP)
// and the class 4 codec (H1 frames) both take theirs from here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace iso8073 {

// TPDU codes: the high nibble of the second octet (CR, CC and AK carry the
// credit in the low nibble).
inline constexpr uint8_t kTpduCr = 0xE0;
inline constexpr uint8_t kTpduCc = 0xD0;
inline constexpr uint8_t kTpduDr = 0x80;
inline constexpr uint8_t kTpduDc = 0xC0;
inline constexpr uint8_t kTpduDt = 0xF0;
inline constexpr uint8_t kTpduAk = 0x60;
inline constexpr uint8_t kTpduEr = 0x70;

// The EOT bit of a DT's third (class 0) or fifth (class 4) octet.
inline constexpr uint8_t kDtEot = 0x80;

// Parameter codes.
inline constexpr uint8_t kParamTpduSize = 0xC0;
inline constexpr uint8_t kParamCallingTsap = 0xC1;
inline constexpr uint8_t kParamCalledTsap = 0xC2;
inline constexpr uint8_t kParamChecksum = 0xC3;
inline constexpr uint8_t kParamVersion = 0xC4;
inline constexpr uint8_t kParamAdditionalOptions = 0xC6;
inline constexpr uint8_t kParamAckTime = 0x85;
// CR: the classes offered besides the preferred one, one octet each.
inline constexpr uint8_t kParamAlternativeClasses = 0xC7;
// ER: the refused TPDU's header (same code as the calling TSAP of a CR).
inline constexpr uint8_t kParamInvalidTpdu = 0xC1;
// DR: additional information, here a text.
inline constexpr uint8_t kParamAdditionalInfo = 0xE0;

// TPDU sizes as 2^code bytes: 128 (7) up to 2048 (11) in class 0 and up to
// 8192 (13) in class 4; 128 when a CC does not say.
inline constexpr uint8_t kTpduSizeMinCode = 7;
inline constexpr uint8_t kTpduSizeDefaultCode = 7;
inline constexpr uint8_t kClass0TpduSizeMaxCode = 11;
inline constexpr uint8_t kClass4TpduSizeMaxCode = 13;

// The longest TSAP either codec takes.
inline constexpr size_t kMaxTsap = 32;

// DR reasons.
inline constexpr uint8_t kReasonNotSpecified = 0x00;
inline constexpr uint8_t kReasonCongestion = 0x01;         // congestion at the TSAP
inline constexpr uint8_t kReasonAddressUnknown = 0x03;     // a TSAP not served
inline constexpr uint8_t kReasonNormal = 0x80;             // normal disconnect
inline constexpr uint8_t kReasonRemoteCongestion = 0x81;   // congestion at connect time
inline constexpr uint8_t kReasonNegotiationFailed = 0x82;  // class or TPDU size not served
inline constexpr uint8_t kReasonProtocolError = 0x85;

// ER reject causes.
inline constexpr uint8_t kRejectNotSpecified = 0;
inline constexpr uint8_t kRejectInvalidParameterCode = 1;
inline constexpr uint8_t kRejectInvalidTpduType = 2;
inline constexpr uint8_t kRejectInvalidParameterValue = 3;

}  // namespace iso8073
