// The class 4 checksum and the TPDU codec.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kesta/iso8073/checksum.h"
#include "kesta/iso8073/class4.h"

namespace iso8073 {
namespace {

// A CR from TAMREAD to TAMBOR, TPDU size 1024, source reference 0x0123.
// Its checksum octets (38, 30) were found by trying all 65,536 pairs: no
// other pair makes both sums 0.
const std::vector<uint8_t> kCrVector = {
    0x21, 0xE8, 0x00, 0x00, 0x01, 0x23, 0x40, 0xC1, 0x08, 'T', 'A', 'M', 'R', 'E', 'A', 'D', ' ',
    0xC2, 0x08, 'T', 'A', 'M', 'B', 'O', 'R', ' ', ' ', 0xC0, 0x01, 0x0A, 0xC3, 0x02, 38, 30};

Tpdu TsapCr() {
  Tpdu t;
  t.code = kTpduCr;
  t.credit = 8;
  t.srcRef = 0x0123;
  t.sizeCode = 10;
  t.callingLength = 8;
  std::memcpy(t.calling, "TAMREAD ", 8);
  t.calledLength = 8;
  std::memcpy(t.called, "TAMBOR  ", 8);
  return t;
}

TEST(Checksum, GeneratorMatchesTheKnownVectorAndTheVerifierTakesIt) {
  uint8_t out[256];
  const size_t n = EncodeTpdu(TsapCr(), true, out, sizeof out);
  ASSERT_EQ(std::vector<uint8_t>(out, out + n), kCrVector);
  EXPECT_TRUE(ChecksumIntact(kCrVector.data(), kCrVector.size()));
}

TEST(Checksum, EveryFlippedBitAndEveryChangedOctetIsCaught) {
  std::vector<uint8_t> t = kCrVector;
  for (size_t i = 0; i < t.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      t[i] ^= static_cast<uint8_t>(1 << bit);
      EXPECT_FALSE(ChecksumIntact(t.data(), t.size())) << "octet " << i << " bit " << bit;
      t[i] ^= static_cast<uint8_t>(1 << bit);
    }
  }
  // Swapping two different octets changes C1.
  std::swap(t[9], t[10]);
  EXPECT_FALSE(ChecksumIntact(t.data(), t.size()));
}

TEST(Checksum, GeneratedForEveryPositionAndLength) {
  // DTs of many lengths, with data octets of 0 and 255 that stress the
  // modulo arithmetic: each one generated must verify.
  for (size_t data = 0; data < 600; data += 37) {
    for (uint8_t fill : {uint8_t{0}, uint8_t{255}, uint8_t{0x5A}}) {
      std::vector<uint8_t> payload(data, fill);
      Tpdu dt;
      dt.code = kTpduDt;
      dt.dstRef = 0xFFFF;
      dt.nr = 127;
      dt.eot = true;
      dt.data = payload.data();
      dt.dataLength = payload.size();
      uint8_t out[1024];
      const size_t n = EncodeTpdu(dt, true, out, sizeof out);
      ASSERT_EQ(n, kDtHeaderWithChecksum + data);
      EXPECT_TRUE(ChecksumIntact(out, n)) << data;
      Tpdu back;
      EXPECT_EQ(DecodeTpdu(out, n, &back), DecodeResult::kOk);
      if (n > kDtHeaderWithChecksum) {
        out[n - 1] ^= 0x10;
        EXPECT_EQ(DecodeTpdu(out, n, &back), DecodeResult::kBadChecksum);
      }
    }
  }
}

TEST(TpduCodec, EveryKindRoundTripsWithAndWithoutChecksum) {
  const uint8_t payload[] = {'S', '5', 1, 2, 3};
  std::vector<Tpdu> cases;
  cases.push_back(TsapCr());
  Tpdu cc = TsapCr();
  cc.code = kTpduCc;
  cc.dstRef = 0x0123;
  cc.srcRef = 0x4001;
  cc.sizeCode = 8;
  cc.hasOptions = true;
  cc.options = kOptionNoChecksum;
  cases.push_back(cc);
  Tpdu dr;
  dr.code = kTpduDr;
  dr.dstRef = 1;
  dr.srcRef = 2;
  dr.reason = kReasonNormal;
  cases.push_back(dr);
  Tpdu dc;
  dc.code = kTpduDc;
  dc.dstRef = 3;
  dc.srcRef = 4;
  cases.push_back(dc);
  Tpdu dt;
  dt.code = kTpduDt;
  dt.dstRef = 5;
  dt.nr = 100;
  dt.eot = true;
  dt.data = payload;
  dt.dataLength = sizeof payload;
  cases.push_back(dt);
  Tpdu ak;
  ak.code = kTpduAk;
  ak.dstRef = 6;
  ak.nr = 127;
  ak.credit = 15;
  cases.push_back(ak);
  Tpdu er;
  er.code = kTpduEr;
  er.dstRef = 7;
  er.reason = kRejectInvalidTpduType;
  er.refusedLength = 3;
  er.refused[0] = 2;
  er.refused[1] = 0x10;
  er.refused[2] = 0x99;
  cases.push_back(er);
  for (const Tpdu& t : cases) {
    for (bool checksum : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "code " << int(t.code) << " checksum " << checksum);
      uint8_t out[300];
      const size_t n = EncodeTpdu(t, checksum, out, sizeof out);
      ASSERT_GT(n, 0u);
      EXPECT_EQ(out[0] + 1u, n - (t.code == kTpduDt ? t.dataLength : 0));
      Tpdu back;
      ASSERT_EQ(DecodeTpdu(out, n, &back), DecodeResult::kOk);
      EXPECT_EQ(back.code, t.code);
      EXPECT_EQ(back.dstRef, t.dstRef);
      EXPECT_EQ(back.hasChecksum, checksum);
      if (t.code == kTpduCr || t.code == kTpduCc || t.code == kTpduDr || t.code == kTpduDc) {
        EXPECT_EQ(back.srcRef, t.srcRef);
      }
      if (t.code == kTpduCr || t.code == kTpduCc) {
        EXPECT_EQ(back.credit, t.credit);
        EXPECT_EQ(back.classOption, kClass4);
        EXPECT_EQ(back.sizeCode, t.sizeCode);
        EXPECT_EQ(back.hasOptions, t.hasOptions);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(back.calling), back.callingLength),
                  std::string(reinterpret_cast<const char*>(t.calling), t.callingLength));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(back.called), back.calledLength),
                  std::string(reinterpret_cast<const char*>(t.called), t.calledLength));
      }
      if (t.code == kTpduDt || t.code == kTpduAk) {
        EXPECT_EQ(back.nr, t.nr);
      }
      if (t.code == kTpduDt) {
        EXPECT_TRUE(back.eot);
        ASSERT_EQ(back.dataLength, sizeof payload);
        EXPECT_EQ(0, std::memcmp(back.data, payload, sizeof payload));
      }
      if (t.code == kTpduAk) {
        EXPECT_EQ(back.credit, 15);
      }
      if (t.code == kTpduDr || t.code == kTpduEr) {
        EXPECT_EQ(back.reason, t.reason);
      }
      if (t.code == kTpduEr) {
        EXPECT_EQ(back.refusedLength, 3);
      }
    }
  }
}

TEST(TpduCodec, MalformedHeadersAreRefused) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    DecodeResult expected;
  };
  std::vector<Case> cases = {
      {"too short", {0x01}, DecodeResult::kMalformed},
      {"LI beyond the bytes", {0x08, 0xF0, 0, 1, 0x80}, DecodeResult::kMalformed},
      {"LI 0", {0x00, 0xF0}, DecodeResult::kMalformed},
      {"DT fixed part cut", {0x02, 0xF0, 0}, DecodeResult::kMalformed},
      {"parameter longer than the header", {0x06, 0xF0, 0, 1, 0x80, 0xC3, 0x05}, DecodeResult::kMalformed},
      {"checksum of 3 octets", {0x08, 0xF0, 0, 1, 0x80, 0xC3, 3, 1, 2, 3}, DecodeResult::kMalformed},
      {"TPDU size out of range", {0x09, 0xE0, 0, 0, 0, 1, 0x40, 0xC0, 1, 0x0E}, DecodeResult::kMalformed},
      {"AK with data", {0x04, 0x61, 0, 1, 0, 0xAA}, DecodeResult::kMalformed},
      {"unknown code", {0x04, 0x10, 0, 1, 0}, DecodeResult::kUnknownCode},
      {"unknown parameter skipped", {0x07, 0x61, 0, 1, 5, 0x8A, 1, 7}, DecodeResult::kOk},
  };
  std::vector<uint8_t> longTsap = {0x29, 0xE0, 0, 0, 0, 1, 0x40, 0xC1, 33};
  longTsap.resize(longTsap.size() + 33, 'A');
  cases.push_back({"TSAP over 32 bytes", longTsap, DecodeResult::kMalformed});
  for (const Case& c : cases) {
    Tpdu t;
    EXPECT_EQ(DecodeTpdu(c.bytes.data(), c.bytes.size(), &t), c.expected) << c.what;
  }
}

TEST(TpduCodec, EncodeRefusesWhatDoesNotFit) {
  std::vector<uint8_t> payload(100, 1);
  Tpdu dt;
  dt.code = kTpduDt;
  dt.data = payload.data();
  dt.dataLength = payload.size();
  uint8_t out[64];
  EXPECT_EQ(EncodeTpdu(dt, true, out, sizeof out), 0u);
}

}  // namespace
}  // namespace iso8073
