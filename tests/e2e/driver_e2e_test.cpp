// The driver through VpiMain, with the real card library and the simulator:
// reads and writes of every kind, large blocks in pieces, S5 error numbers,
// a simulator that dies in the middle of an answer, a receive timeout and a
// write that survives the simulator's restart; over ISO-on-TCP and over
// plain TCP with the read and write connections on ports of their own. The test maps the
// simulator's memory image itself, to set and check the controller's memory
// without going through the driver.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cmath>
#include <cstring>
#include <memory>

#include <stdlib.h>
#include <unistd.h>

#include "controller.h"
#include "driver_host.h"
#include "image.h"
#include "kesta/bytes.h"
#include "sim_process.h"

namespace e2e {
namespace {

using kesta::GetLe16;
using kesta::GetLe32;
using kesta::PutLe16;
using kesta::PutLe32;
using Gate = DriverHost::Gate;

constexpr char kInitFile[] =
    "CARD = 0\n"
    "RTSAP = READ\n"
    "WTSAP = WRITE\n"
    "01 = 080006010203 , PLC1\n";

// The simulator's layout: DB 10 long enough for 2072 words, DB 20 absent,
// DB 21 of 16 words, DB 12 answering every request with error 5.
const std::vector<std::string> kSimLayout = {"--db", "10=4096", "--db", "20=0", "--db", "21=16",
                                             "--error", "db12=5"};

s5sim::ControllerConfig SimConfig() {
  s5sim::ControllerConfig c;
  c.dbWords[10] = 4096;
  c.dbWords[20] = 0;
  c.dbWords[21] = 16;
  return c;
}

// The transports the station is reached over. On plain TCP the simulator
// serves fetches on one port and writes on another and refuses a request
// of the other kind, so a connection routed to the wrong port fails.
enum class Transport { kIsoOnTcp, kPlainTcp };

void PrintTo(Transport t, std::ostream* os) { *os << (t == Transport::kIsoOnTcp ? "ISO-on-TCP" : "plain TCP"); }

class DriverE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host.ok());
    std::string error;
    ASSERT_TRUE(image.Open(ImagePath(), SimConfig(), &error)) << error;
    plc = std::make_unique<s5sim::Controller>(SimConfig(), image.memory());
  }

  // Connections closed (with their disconnect requests) while the
  // simulator still runs.
  void TearDown() override { host.EndVpi(); }

  std::string ImagePath() const { return host.dir() + "/image.bin"; }

  // Starts the simulator on the test's image and points the map at it.
  void StartSim(const std::vector<std::string>& faults = {}) {
    std::vector<std::string> args = kSimLayout;
    args.insert(args.end(), {"--image", ImagePath()});
    args.insert(args.end(), faults.begin(), faults.end());
    if (transport == Transport::kPlainTcp) {
      args.insert(args.end(), {"--tcp", "127.0.0.1:0", "--tcp-role", "fetch", "--tcp", "127.0.0.1:0",
                               "--tcp-role", "write"});
    }
    ASSERT_TRUE(sim.Start(args));
    if (transport == Transport::kIsoOnTcp) {
      host.MapStation(sim.port());
      return;
    }
    const std::vector<uint16_t> ports = sim.PlainTcpPorts(2);
    ASSERT_EQ(ports.size(), 2u) << sim.output();
    host.MapStationTo("tcp:127.0.0.1:" + std::to_string(ports[0]) + "," + std::to_string(ports[1]) +
                      " WTSAP=WRITE");
  }

  void Boot(int32_t timeout10ms = 0, const std::vector<std::string>& faults = {}) {
    StartSim(faults);
    host.WriteInitFile(kInitFile);
    ASSERT_EQ(host.ColdStart(timeout10ms), 0) << ::testing::PrintToString(host.lines());
  }

  Transport transport = Transport::kIsoOnTcp;
  DriverHost host;
  s5sim::MemoryImage image;
  std::unique_ptr<s5sim::Controller> plc;  // the simulator's memory, seen from here
  SimProcess sim;
};

// The tests that hold for every transport.
class OverEveryTransport : public DriverE2e, public ::testing::WithParamInterface<Transport> {
 protected:
  void SetUp() override {
    transport = GetParam();
    DriverE2e::SetUp();
  }
};

INSTANTIATE_TEST_SUITE_P(DriverE2e, OverEveryTransport,
                         ::testing::Values(Transport::kIsoOnTcp, Transport::kPlainTcp),
                         [](const ::testing::TestParamInfo<Transport>& info) {
                           return info.param == Transport::kIsoOnTcp ? "IsoOnTcp" : "PlainTcp";
                         });

float AsFloat(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}
uint32_t FloatBits(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  return bits;
}

TEST_P(OverEveryTransport, SingleReadsOfEveryKind) {
  Boot();
  plc->SetDataWord(10, 0x64, 0x1234);
  plc->SetDataWord(10, 0x66, 0x89AB);
  plc->SetDataWord(10, 0x67, 0xCDEF);
  plc->SetDataWord(10, 0x68, 0x0160);  // S5 floating point 1.5
  plc->SetDataWord(10, 0x69, 0x0000);
  std::memcpy(plc->DbBytes(10) + 2 * 0x70, "ABCDEFGH", 8);
  plc->SetFlag(0x10, 0x5A);
  plc->SetInput(5, 0x77);
  plc->SetOutput(127, 0x88);

  struct Case {
    Gate gate;
    bool value32;  // 32-bit value at offset 0, else 16-bit at offset 2
    uint32_t expected;
  };
  const Case cases[] = {
      {{"010A064 ", 0}, false, 0x1234},  {{"010A0644", 6}, false, 1},
      {{"010A064S", 0}, false, 0x34},    {{"010A064N", 0}, false, 0x12},
      {{"010A066L", 4}, true, 0x89ABCDEF}, {{"010A068Y", 3}, true, FloatBits(1.5f)},
      {{"01-M10 ", 0}, false, 0x5A},     {{"01-M103", 6}, false, 1},
      {{"01-M100", 6}, false, 0},        {{"01-E05 ", 0}, false, 0x77},
      {{"01-A7F ", 0}, false, 0x88},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.gate.address);
    std::vector<uint8_t> buffer(8, 0xEE);
    ASSERT_EQ(host.Read(k.gate, &buffer, false), 0);
    EXPECT_EQ(k.value32 ? GetLe32(buffer.data()) : GetLe16(buffer.data() + 2), k.expected);
  }
  std::vector<uint8_t> text(16, 0xEE);
  ASSERT_EQ(host.Read({"010A070$08", 7}, &text, false), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(text.data())), "ABCDEFGH");
}

TEST_P(OverEveryTransport, BlockReadsOfEveryKind) {
  Boot();
  for (uint16_t w = 0; w < 64; ++w) plc->SetDataWord(10, w, static_cast<uint16_t>(0x1000 + w));
  for (int i = 0; i < 256; ++i) plc->SetFlag(static_cast<uint8_t>(i), static_cast<uint8_t>(i ^ 0x5A));
  for (int i = 0; i < 128; ++i) {
    plc->SetInput(static_cast<uint8_t>(i), static_cast<uint8_t>(i + 1));
    plc->SetOutput(static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i));
  }
  std::vector<uint8_t> b(2048, 0xEE);

  ASSERT_EQ(host.Read({"010A000 ", 0, 50}, &b, true), 0);
  for (int i = 0; i < 50; ++i) ASSERT_EQ(GetLe16(b.data() + 2 * i), 0x1000 + i) << i;

  // Bytes of data words, pairwise exchanged: byte 2w is the low-order byte.
  ASSERT_EQ(host.Read({"010A002S", 0, 4}, &b, true), 0);
  EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + 4), (std::vector<uint8_t>{0x02, 0x10, 0x03, 0x10}));

  ASSERT_EQ(host.Read({"010A010L", 4, 5}, &b, true), 0);
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(GetLe32(b.data() + 4 * i), (0x1010u + 2 * i) << 16 | (0x1011u + 2 * i)) << i;
  }

  plc->SetDataWord(10, 0x20, 0x0160);  // 1.5
  plc->SetDataWord(10, 0x21, 0x0000);
  plc->SetDataWord(10, 0x22, 0x02A0);  // -0.75 * 4 = -3
  plc->SetDataWord(10, 0x23, 0x0000);
  ASSERT_EQ(host.Read({"010A020Y", 3, 2}, &b, true), 0);
  EXPECT_EQ(AsFloat(GetLe32(b.data())), 1.5f);
  EXPECT_EQ(AsFloat(GetLe32(b.data() + 4)), -3.0f);

  std::memcpy(plc->DbBytes(10) + 2 * 0x30, "ONE TWO THREE ", 14);
  ASSERT_EQ(host.Read({"010A030$04", 7, 3}, &b, true), 0);
  EXPECT_STREQ(reinterpret_cast<char*>(b.data()), "ONE ");
  EXPECT_STREQ(reinterpret_cast<char*>(b.data() + 81), "TWO ");
  EXPECT_STREQ(reinterpret_cast<char*>(b.data() + 162), "THRE");

  struct Area {
    const char* address;
    int count;
    uint8_t (s5sim::Controller::*get)(uint8_t) const;
  };
  const Area areas[] = {{"01-M00 ", 256, &s5sim::Controller::Flag},
                        {"01-E00 ", 128, &s5sim::Controller::Input},
                        {"01-A00 ", 128, &s5sim::Controller::Output}};
  for (const Area& a : areas) {
    SCOPED_TRACE(a.address);
    ASSERT_EQ(host.Read({a.address, 0, a.count}, &b, true), 0);
    for (int i = 0; i < a.count; ++i) ASSERT_EQ(b[i], ((*plc).*a.get)(static_cast<uint8_t>(i))) << i;
  }
}

TEST_P(OverEveryTransport, SingleAndBlockWritesOfEveryKind) {
  Boot();
  plc->SetDataWord(10, 6, 0x0100);
  plc->SetDataWord(10, 7, 0x1122);
  plc->SetDataWord(10, 9, 0x3344);
  plc->SetFlag(0x21, 0x01);
  auto value16 = [](uint16_t v) {
    std::vector<uint8_t> b(8, 0);
    PutLe16(b.data() + 2, v);
    return b;
  };
  auto value32 = [](uint32_t v) {
    std::vector<uint8_t> b(8, 0);
    PutLe32(b.data(), v);
    return b;
  };
  EXPECT_EQ(host.Write({"010A005 ", 0}, value16(0xBEEF), false), 0);
  EXPECT_EQ(plc->DataWord(10, 5), 0xBEEF);
  EXPECT_EQ(host.Write({"010A0063", 6}, value16(1), false), 0);  // read, set bit 3, write
  EXPECT_EQ(plc->DataWord(10, 6), 0x0108);
  EXPECT_EQ(host.Write({"010A007S", 0}, value16(0xAB), false), 0);  // low-order byte
  EXPECT_EQ(plc->DataWord(10, 7), 0x11AB);
  EXPECT_EQ(host.Write({"010A009N", 0}, value16(0xCD), false), 0);  // high-order byte
  EXPECT_EQ(plc->DataWord(10, 9), 0xCD44);
  EXPECT_EQ(host.Write({"010A00CL", 4}, value32(0x01020304), false), 0);
  EXPECT_EQ(plc->DataWord(10, 0x0C), 0x0102);
  EXPECT_EQ(plc->DataWord(10, 0x0D), 0x0304);
  EXPECT_EQ(host.Write({"010A00EY", 3}, value32(FloatBits(1.5f)), false), 0);
  EXPECT_EQ(plc->DataWord(10, 0x0E), 0x0160);
  EXPECT_EQ(plc->DataWord(10, 0x0F), 0x0000);
  std::vector<uint8_t> text(16, 0);
  std::memcpy(text.data(), "HELLO", 6);
  EXPECT_EQ(host.Write({"010A070$08", 7}, text, false), 0);
  EXPECT_EQ(std::memcmp(plc->DbBytes(10) + 2 * 0x70, "HELLO\0\0\0", 8), 0);
  EXPECT_EQ(host.Write({"01-M20 ", 0}, value16(0x99), false), 0);
  EXPECT_EQ(plc->Flag(0x20), 0x99);
  EXPECT_EQ(host.Write({"01-M215", 6}, value16(1), false), 0);
  EXPECT_EQ(plc->Flag(0x21), 0x21);
  EXPECT_EQ(host.Write({"01-A10 ", 0}, value16(0x42), false), 0);
  EXPECT_EQ(plc->Output(0x10), 0x42);
  // Inputs are not writable: refused before anything goes out.
  EXPECT_EQ(host.Write({"01-E10 ", 0}, value16(0x42), false), 1);
  EXPECT_EQ(plc->Input(0x10), 0);

  // Blocks. 292 words make a 600-byte request, sent as 256 + 256 + 88.
  std::vector<uint8_t> words(2 * 292);
  for (int i = 0; i < 292; ++i) PutLe16(words.data() + 2 * i, static_cast<uint16_t>(0xA000 + i));
  EXPECT_EQ(host.Write({"010A100 ", 0, 292}, words, true), 0);
  for (int i = 0; i < 292; ++i) ASSERT_EQ(plc->DataWord(10, static_cast<uint16_t>(0x100 + i)), 0xA000 + i) << i;

  std::vector<uint8_t> doubles(16);
  for (int i = 0; i < 4; ++i) PutLe32(doubles.data() + 4 * i, 0x11223344u * static_cast<uint32_t>(i + 1));
  EXPECT_EQ(host.Write({"010A200L", 4, 4}, doubles, true), 0);
  EXPECT_EQ(plc->DataWord(10, 0x200), 0x1122);
  EXPECT_EQ(plc->DataWord(10, 0x207), static_cast<uint16_t>(0x11223344u * 4));

  // S5 floating point: exponent byte, then sign and mantissa.
  std::vector<uint8_t> floats(8);
  PutLe32(floats.data(), FloatBits(1.5f));
  PutLe32(floats.data() + 4, FloatBits(-3.0f));
  EXPECT_EQ(host.Write({"010A210Y", 3, 2}, floats, true), 0);
  EXPECT_EQ(plc->DataWord(10, 0x210), 0x0160);
  EXPECT_EQ(plc->DataWord(10, 0x211), 0x0000);
  EXPECT_EQ(plc->DataWord(10, 0x212), 0x02A0);
  EXPECT_EQ(plc->DataWord(10, 0x213), 0x0000);
  std::vector<uint8_t> back(8, 0xEE);
  ASSERT_EQ(host.Read({"010A210Y", 3, 2}, &back, true), 0);
  EXPECT_EQ(AsFloat(GetLe32(back.data())), 1.5f);
  EXPECT_EQ(AsFloat(GetLe32(back.data() + 4)), -3.0f);

  const std::vector<uint8_t> bytes = {0x01, 0x02, 0x03, 0x04};
  EXPECT_EQ(host.Write({"010A300S", 0, 4}, bytes, true), 0);
  EXPECT_EQ(plc->DataWord(10, 0x300), 0x0201);  // byte 2w is the low-order byte
  EXPECT_EQ(plc->DataWord(10, 0x301), 0x0403);

  std::vector<uint8_t> flags(16);
  for (int i = 0; i < 16; ++i) flags[i] = static_cast<uint8_t>(0xF0 + i);
  EXPECT_EQ(host.Write({"01-M40 ", 0, 16}, flags, true), 0);
  EXPECT_EQ(host.Write({"01-A00 ", 0, 16}, flags, true), 0);
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(plc->Flag(static_cast<uint8_t>(0x40 + i)), 0xF0 + i);
    EXPECT_EQ(plc->Output(static_cast<uint8_t>(i)), 0xF0 + i);
  }
}

// Texts are written one gate at a time: a block of them is refused before
// anything goes out, and the connection stays in step.
TEST_P(OverEveryTransport, TextBlockWriteIsRefusedWithoutSendingAnything) {
  Boot(0, {"--verbose"});
  std::vector<uint8_t> texts(3 * 81, 0);
  std::memcpy(texts.data(), "ONE", 4);
  EXPECT_EQ(host.Write({"010A030$04", 7, 3}, texts, true), 1);
  EXPECT_EQ(plc->DataWord(10, 0x30), 0);
  std::vector<uint8_t> b(8, 0);
  ASSERT_EQ(host.Read({"010A031 ", 0}, &b, false), 0);
  // The fetch is the first request the simulator saw.
  ASSERT_TRUE(sim.WaitForOutput("fetch DB10 start 49 length 1"));
  EXPECT_EQ(sim.output().find("write "), std::string::npos) << sim.output();
}

TEST_P(OverEveryTransport, BlockReadOf2072WordsAndLongBlockWriteGoOverTheWire) {
  Boot();
  for (uint16_t w = 0; w < 2072; ++w) plc->SetDataWord(10, w, static_cast<uint16_t>(w * 3 + 1));
  std::vector<uint8_t> b(2 * 2072 + 8, 0xEE);
  ASSERT_EQ(host.Read({"010A000 ", 0, 2072}, &b, true), 0);
  for (int w = 0; w < 2072; ++w) ASSERT_EQ(GetLe16(b.data() + 2 * w), static_cast<uint16_t>(w * 3 + 1)) << w;
  EXPECT_EQ(b[2 * 2072], 0xEE);

  // Writes of up to 2072 words go out in pieces of 256 bytes.
  for (int w = 0; w < 2072; ++w) PutLe16(b.data() + 2 * w, static_cast<uint16_t>(~w));
  ASSERT_EQ(host.Write({"010A000 ", 0, 2072}, b, true), 0);
  for (uint16_t w = 0; w < 2072; ++w) ASSERT_EQ(plc->DataWord(10, w), static_cast<uint16_t>(~w)) << w;
}

TEST_P(OverEveryTransport, S5ErrorNumbersOfTheControllerGiveResult1) {
  Boot();
  struct Case {
    const char* address;
    int error;
  };
  const Case cases[] = {
      {"010C000 ", 5},  // forced for DB 12
      {"0114000 ", 2},  // DB 20 does not exist
      {"0115010 ", 3},  // DB 21 has only 16 words
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.address);
    host.ClearLog();
    std::vector<uint8_t> b(8, 0);
    EXPECT_EQ(host.Read({k.address, 0}, &b, false), 1);
    EXPECT_TRUE(host.Logged("S5err" + std::to_string(k.error))) << ::testing::PrintToString(host.lines());
    std::vector<uint8_t> v(8, 0);
    EXPECT_EQ(host.Write({k.address, 0}, v, false), 1);
  }
  // The connection stays usable after error answers.
  std::vector<uint8_t> b(8, 0);
  EXPECT_EQ(host.Read({"010A000 ", 0}, &b, false), 0);
}

TEST_P(OverEveryTransport, SimulatorDyingMidAnswerFailsTheReadAndWarmStartRecovers) {
  Boot(0, {"--exit-mid-answer", "--max-dt", "200"});
  for (uint16_t w = 0; w < 600; ++w) plc->SetDataWord(10, w, w);
  std::vector<uint8_t> b(2 * 600, 0);
  EXPECT_EQ(host.Read({"010A000 ", 0, 600}, &b, true), 2);
  EXPECT_TRUE(host.Logged("DoRead() error reading answer"));
  int status = 0;
  ASSERT_TRUE(sim.WaitExit(5000, &status));
  EXPECT_EQ(status, 3);

  EXPECT_EQ(host.WarmStart(1), 0);
  StartSim();
  ASSERT_EQ(host.Read({"010A000 ", 0, 600}, &b, true), 0);
  EXPECT_EQ(GetLe16(b.data() + 2 * 599), 599);
}

TEST_F(DriverE2e, ReceiveTimeoutComesWithinTheColdStartTimeout) {
  Boot(50, {"--delay", "2000"});  // 500 ms
  std::vector<uint8_t> b(8, 0);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(host.Read({"010A000 ", 0}, &b, false), 2);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  // 95 % of the timeout, with room above for a loaded machine; far below
  // the card library's default of 4750 ms.
  EXPECT_GE(ms, 450);
  EXPECT_LT(ms, 500 + 150);
  EXPECT_TRUE(host.Logged("DoRead() error reading answer"));
}

TEST_P(OverEveryTransport, AcknowledgedWriteSurvivesKillAndRestartOfTheSimulator) {
  Boot();
  std::vector<uint8_t> v(8, 0);
  PutLe16(v.data() + 2, 0x4242);
  ASSERT_EQ(host.Write({"010A007 ", 0}, v, false), 0);
  EXPECT_EQ(sim.Stop(true), -SIGKILL);

  StartSim();
  std::vector<uint8_t> b(8, 0);
  // The card library notices the old connection's end and connects anew.
  ASSERT_EQ(host.Read({"010A007 ", 0}, &b, false), 0);
  EXPECT_EQ(GetLe16(b.data() + 2), 0x4242);
}

// The plain-TCP set-up by hand: a simulator with one plain-TCP listener,
// one map line for every station of the card, and kesta writing a word,
// reading it back and reading a block of 2000 words whose last word it
// wrote too.
TEST(KestaOverPlainTcp, WritesAWordReadsItBackAndReadsA2000WordBlock) {
  SimProcess sim;
  ASSERT_TRUE(sim.Start({"--tcp", "127.0.0.1:0"}));
  const std::vector<uint16_t> ports = sim.PlainTcpPorts(1);
  ASSERT_EQ(ports.size(), 1u) << sim.output();
  std::string dir = ::testing::TempDir() + "kesta_plain_tcp_XXXXXX";
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  std::FILE* init = std::fopen((dir + "/KESTA01.INT").c_str(), "w");
  ASSERT_NE(init, nullptr);
  std::fputs("CARD = 0\nRTSAP = TAMREAD\nWTSAP = TAMWRITE\n0A = 080006010203 , TAMBOR\n", init);
  std::fclose(init);
  WriteStationMap(dir + "/H1TCP.CFG", "0 * = tcp:127.0.0.1:" + std::to_string(ports[0]) + "\n");

  struct Step {
    std::vector<std::string> args;
    std::string expected;  // a part of the output
  } const steps[] = {
      {{"write", "0A01000=0x1234", "0A017CF=0x4321"}, "wrote 0A01000 = 4660"},
      {{"read", "0A01000"}, "0A01000 = 4660"},
      {{"read", "0A01000", "--count", "2000"}, " 1990: 0 0 0 0 0 0 0 0 0 17185\n"},
  };
  for (const Step& step : steps) {
    std::vector<std::string> all = {KESTA_CLI_PATH, "--dir", dir};
    all.insert(all.end(), step.args.begin(), step.args.end());
    SCOPED_TRACE(::testing::PrintToString(all));
    const posix_test::RunResult r = posix_test::RunProgram(all);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(step.expected), std::string::npos) << r.out << r.err;
  }
  unsetenv("H1TCP_CONFIG");
  for (const char* name : {"KESTA01.INT", "H1TCP.CFG"}) unlink((dir + "/" + name).c_str());
  rmdir(dir.c_str());
}

// Wait per transaction on loopback: well under a millisecond, never the
// 40 ms of a delayed acknowledgement meeting a small second segment.
TEST_F(DriverE2e, TransactionsTakeWellUnderAMillisecondOnLoopback) {
  Boot();
  std::vector<uint8_t> b(2 * 2072, 0);
  std::vector<uint8_t> words(2 * 292, 0x5A);
  ASSERT_EQ(host.Read({"010A000 ", 0, 2072}, &b, true), 0);  // connections opened
  ASSERT_EQ(host.Write({"010A000 ", 0, 292}, words, true), 0);
  constexpr int kRounds = 50;
  std::vector<double> reads, writes;
  for (int i = 0; i < kRounds; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(host.Read({"010A000 ", 0, 2072}, &b, true), 0);
    auto t1 = std::chrono::steady_clock::now();
    ASSERT_EQ(host.Write({"010A000 ", 0, 292}, words, true), 0);
    auto t2 = std::chrono::steady_clock::now();
    reads.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    writes.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  std::sort(reads.begin(), reads.end());
  std::sort(writes.begin(), writes.end());
  std::printf("block read of 2072 words: median %.3f ms, slowest %.3f ms; "
              "block write of 600 bytes: median %.3f ms, slowest %.3f ms (%d rounds)\n",
              reads[kRounds / 2], reads.back(), writes[kRounds / 2], writes.back(), kRounds);
  RecordProperty("read_2072_words_median_ms", std::to_string(reads[kRounds / 2]));
  RecordProperty("write_600_bytes_median_ms", std::to_string(writes[kRounds / 2]));
  // A delayed acknowledgement meeting a small second segment stalls most
  // rounds by 40 ms: it lifts the median far above 2 ms and puts many
  // rounds above 30 ms. A loaded machine (tests in parallel, sanitizers)
  // slows single rounds, not the median, so a few slow rounds may pass.
  constexpr double kMedianLimitMs = 2.0;
  constexpr double kStallMs = 30.0;
  constexpr long kStalledRoundsAllowed = 3;
  auto stalled = [](const std::vector<double>& v) {
    return std::count_if(v.begin(), v.end(), [](double ms) { return ms > kStallMs; });
  };
  EXPECT_LT(reads[kRounds / 2], kMedianLimitMs);
  EXPECT_LT(writes[kRounds / 2], kMedianLimitMs);
  EXPECT_LE(stalled(reads), kStalledRoundsAllowed);
  EXPECT_LE(stalled(writes), kStalledRoundsAllowed);
}

}  // namespace
}  // namespace e2e
