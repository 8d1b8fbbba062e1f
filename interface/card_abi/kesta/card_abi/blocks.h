// The card library's request blocks, as the driver fills them and a card
// library reads and answers them. The driver builds the connect block and
// the transfer block at offset 0 of the work area's transfer area; the
// defaults block is a 46-byte block of its own. The blocks hold no pointers
// and are the same on every build. Only the bytes named here are written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kesta/bytes.h"

namespace kesta {

// H1ConnectBlock. The fixed bytes (4 and 1 at offsets 0 and 1, zero at 9,
// 10 and 57) are the values the card library expects in every connect
// block; what they select is the library's business, not ours, so they are
// written exactly so and never derived from anything. Each address and TSAP
// is preceded by its length (6 for the Ethernet address, 8 for a TSAP). The
// connection number is preset to -1; the library writes the number it
// opened there.
inline constexpr size_t kCbFixed0 = 0;        // 4
inline constexpr size_t kCbFixed1 = 1;        // 1
inline constexpr size_t kCbMacLength = 2;     // 6
inline constexpr size_t kCbMac = 3;           // 6 bytes
inline constexpr size_t kCbFixed9 = 9;        // 0
inline constexpr size_t kCbFixed10 = 10;      // 0
inline constexpr size_t kCbOwnTsapLength = 23;  // 8
inline constexpr size_t kCbOwnTsap = 24;        // 9 bytes: direction TSAP
inline constexpr size_t kCbStationTsapLength = 40;  // 8
inline constexpr size_t kCbStationTsap = 41;        // 9 bytes
inline constexpr size_t kCbFixed57 = 57;            // 0
inline constexpr size_t kCbConnection = 74;         // int16
inline constexpr size_t kCbStatus = 76;             // uint16
inline constexpr size_t kCbCard = 78;               // uint16
inline constexpr size_t kConnectBlockSize = 80;
static_assert(kCbOwnTsap + 9 <= kCbStationTsapLength && kCbStationTsap + 9 == 50 &&
              kCbConnection + 2 == kCbStatus && kCbStatus + 2 == kCbCard &&
              kCbCard + 2 == kConnectBlockSize);

// H1TransferBlock, send view
inline constexpr size_t kTbConnection = 0;     // uint16, bit 15: more pieces follow
inline constexpr size_t kTbLength = 2;         // uint16
inline constexpr size_t kTbSendStatus = 4;     // uint16
inline constexpr size_t kTbSendData = 10;
// H1TransferBlock, receive view
inline constexpr size_t kTbReceived = 4;       // uint16
inline constexpr size_t kTbReceiveStatus = 6;  // uint16
inline constexpr size_t kTbReceiveData = 12;
inline constexpr size_t kTransferBlockSize = 1024;
inline constexpr uint16_t kTbMorePieces = 0x8000;
inline constexpr uint16_t kReceiveRequestLength = 1024;
// The most data one receive can deliver inside the transfer area.
inline constexpr size_t kMaxReceivePiece = kTransferBlockSize - kTbReceiveData;  // 1012
inline constexpr size_t kMaxSendPiece = 256;
static_assert(kMaxReceivePiece == 1012 && kTbSendData + kMaxSendPiece <= kTransferBlockSize);

// H1DefaultsBlock
inline constexpr size_t kDbSize = 0;        // uint16, 46
inline constexpr size_t kDbTimeoutA = 8;    // uint16, 95 % of the timeout
inline constexpr size_t kDbTimeoutB = 10;   // uint16, the same
inline constexpr size_t kDbTimeoutMs = 30;  // uint32, the timeout
inline constexpr size_t kDefaultsBlockSize = 46;
static_assert(kDbTimeoutMs + 4 <= kDefaultsBlockSize);

// The two 16-bit timeout words hold 95 % of the timeout in ms, truncated.
// From kDbFirstTimeoutPastWord ms on that no longer fits a word, and the
// driver puts the largest word, 0xFFFF, there instead: a card library takes
// such timeouts from the 32-bit field.
inline constexpr uint16_t kDbTimeoutWordMax = 0xFFFF;
inline constexpr uint32_t kDbFirstTimeoutPastWord = 68986;
constexpr uint16_t DefaultsTimeoutWord(uint32_t timeoutMs) {
  const double percent95 = static_cast<double>(timeoutMs) * 0.95;
  return percent95 >= kDbTimeoutWordMax ? kDbTimeoutWordMax : static_cast<uint16_t>(percent95);
}
static_assert(DefaultsTimeoutWord(kDbFirstTimeoutPastWord - 2) == 65534 &&
              uint64_t{kDbFirstTimeoutPastWord - 1} * 95 / 100 == kDbTimeoutWordMax &&
              uint64_t{kDbFirstTimeoutPastWord} * 95 / 100 > kDbTimeoutWordMax);

// Fills the connect block: fixed bytes, the station's Ethernet address, the
// direction TSAP and the station TSAP (9 bytes each, with their NUL), the
// connection preset to -1 and the card number. Other bytes stay as they are.
inline void BuildConnectBlock(uint8_t* block, const uint8_t* mac, const uint8_t* ownTsap,
                              const uint8_t* stationTsap, uint8_t card) {
  block[kCbFixed0] = 4;
  block[kCbFixed1] = 1;
  block[kCbMacLength] = 6;
  std::memcpy(block + kCbMac, mac, 6);
  block[kCbFixed9] = 0;
  block[kCbFixed10] = 0;
  block[kCbOwnTsapLength] = 8;
  std::memcpy(block + kCbOwnTsap, ownTsap, 9);
  block[kCbStationTsapLength] = 8;
  std::memcpy(block + kCbStationTsap, stationTsap, 9);
  block[kCbFixed57] = 0;
  PutLe16(block + kCbConnection, 0xFFFF);
  PutLe16(block + kCbCard, card);
}
inline int16_t ConnectBlockConnection(const uint8_t* block) {
  return static_cast<int16_t>(GetLe16(block + kCbConnection));
}
inline uint16_t ConnectBlockStatus(const uint8_t* block) { return GetLe16(block + kCbStatus); }

// Send view: connection word (with bit 15 when more pieces follow), length and
// the piece's data at offset 10. `length` is at most 256.
inline void BuildSendBlock(uint8_t* block, uint16_t connection, bool morePieces,
                           const uint8_t* data, uint16_t length) {
  const uint16_t word =
      static_cast<uint16_t>((connection & 0x7FFF) | (morePieces ? kTbMorePieces : 0));
  PutLe16(block + kTbConnection, word);
  PutLe16(block + kTbLength, length);
  std::memmove(block + kTbSendData, data, length);
}
inline uint16_t SendBlockStatus(const uint8_t* block) { return GetLe16(block + kTbSendStatus); }

// Receive view: connection word and the requested length of 1024.
inline void BuildReceiveBlock(uint8_t* block, uint16_t connection) {
  PutLe16(block + kTbConnection, static_cast<uint16_t>(connection & 0x7FFF));
  PutLe16(block + kTbLength, kReceiveRequestLength);
}
inline uint16_t ReceiveBlockReceived(const uint8_t* block) { return GetLe16(block + kTbReceived); }
inline uint16_t ReceiveBlockStatus(const uint8_t* block) {
  return GetLe16(block + kTbReceiveStatus);
}
inline const uint8_t* ReceiveBlockData(const uint8_t* block) { return block + kTbReceiveData; }

// Defaults block: the size word before H1HoleStandardwerte, the timeouts
// before H1SetzeStandardwerte.
inline void PrepareDefaultsBlock(uint8_t* block) {
  PutLe16(block + kDbSize, static_cast<uint16_t>(kDefaultsBlockSize));
}
inline void PutDefaultsTimeouts(uint8_t* block, uint16_t percent95, uint32_t timeoutMs) {
  PutLe16(block + kDbTimeoutA, percent95);
  PutLe16(block + kDbTimeoutB, percent95);
  PutLe32(block + kDbTimeoutMs, timeoutMs);
}

}  // namespace kesta
