// H1 frames around TPDUs: layout, padding, and what the parser refuses.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "frame.h"

namespace h1link {
namespace {

const uint8_t kDst[6] = {0x08, 0x00, 0x06, 0x01, 0x02, 0x03};
const uint8_t kSrc[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};

TEST(Frame, ShortTpduIsPaddedAndTheLengthFieldCountsOnlyLlcAndTpdu) {
  const uint8_t tpdu[] = {0x04, 0x61, 0x12, 0x34, 0x05};
  uint8_t frame[kFrameMax];
  const size_t n = BuildFrame(kDst, kSrc, tpdu, sizeof tpdu, frame);
  ASSERT_EQ(n, kFrameMin);
  EXPECT_EQ(0, std::memcmp(frame, kDst, 6));
  EXPECT_EQ(0, std::memcmp(frame + 6, kSrc, 6));
  EXPECT_EQ(frame[12], 0);
  EXPECT_EQ(frame[13], 4 + sizeof tpdu);
  const uint8_t llc[] = {0xFE, 0xFE, 0x03, 0x00};
  EXPECT_EQ(0, std::memcmp(frame + 14, llc, 4));
  EXPECT_EQ(0, std::memcmp(frame + 18, tpdu, sizeof tpdu));
  for (size_t i = 18 + sizeof tpdu; i < n; ++i) EXPECT_EQ(frame[i], 0) << i;

  // Padding is never part of the TPDU, even when it is not zero.
  std::memset(frame + 18 + sizeof tpdu, 0xEE, n - 18 - sizeof tpdu);
  FrameView v;
  ASSERT_TRUE(ParseFrame(frame, n, &v));
  EXPECT_EQ(v.tpduLength, sizeof tpdu);
  EXPECT_EQ(0, std::memcmp(v.tpdu, tpdu, sizeof tpdu));
  EXPECT_EQ(0, std::memcmp(v.src, kSrc, 6));
}

TEST(Frame, LargestTpduFillsOneFrame) {
  std::vector<uint8_t> tpdu(kMaxFrameTpdu, 0x42);
  uint8_t frame[kFrameMax];
  EXPECT_EQ(BuildFrame(kDst, kSrc, tpdu.data(), tpdu.size(), frame), kFrameMax);
  tpdu.push_back(0);
  EXPECT_EQ(BuildFrame(kDst, kSrc, tpdu.data(), tpdu.size(), frame), 0u);
}

TEST(Frame, ForeignAndBrokenFramesAreRefused) {
  const uint8_t tpdu[] = {0x04, 0x61, 0x12, 0x34, 0x05};
  uint8_t good[kFrameMax];
  const size_t n = BuildFrame(kDst, kSrc, tpdu, sizeof tpdu, good);
  struct Case {
    const char* what;
    size_t at;
    uint8_t value;
    size_t length;
  };
  const Case cases[] = {
      {"Ethernet II type", 12, 0x08, n},
      {"length beyond the bytes received", 13, 60, n},
      {"length without a TPDU", 13, 4, n},
      {"other DSAP", 14, 0x42, n},
      {"other SSAP", 15, 0xAA, n},
      {"not UI", 16, 0x13, n},
      {"a network header", 17, 0x81, n},
      {"cut frame", 0, good[0], 18},
  };
  for (const Case& c : cases) {
    uint8_t f[kFrameMax];
    std::memcpy(f, good, n);
    f[c.at] = c.value;
    FrameView v;
    EXPECT_FALSE(ParseFrame(f, c.length, &v)) << c.what;
  }
}

}  // namespace
}  // namespace h1link
