// The driver over H1 on a veth pair: kesta (and the e2e host) in one
// namespace, s5sim --h1 in the other. Every gate kind and the largest
// blocks; a link that loses, duplicates and reorders frames; a simulator
// that dies in the middle of an answer; and tshark's reading of the frames.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "card_client.h"
#include "child_process.h"
#include "controller.h"
#include "driver_host.h"
#include "frame_link.h"
#include "h1tcp.h"
#include "image.h"
#include "kesta/bytes.h"
#include "sim_process.h"
#include "transport.h"
#include "veth_pair.h"

namespace h1test {
namespace {

using posix_test::ChildProcess;
using posix_test::RunProgram;
using posix_test::RunResult;
using posix_test::Stream;

// The driver finds the card library beside itself on LD_LIBRARY_PATH, as a
// Linux host arranges it; ip netns exec keeps the environment.
const bool kCardLibraryOnPath = [] {
  const std::string driver = KESTA_PATH;
  setenv("LD_LIBRARY_PATH", driver.substr(0, driver.rfind('/')).c_str(), 1);
  return true;
}();

// DB 10 holds the largest blocks.
s5sim::ControllerConfig SimConfig() {
  s5sim::ControllerConfig c;
  c.dbWords[10] = 4096;
  return c;
}

std::string Describe(const RunResult& r) {
  return "exit " + std::to_string(r.exitCode) + "\n--- stdout\n" + r.out + "--- stderr\n" + r.err;
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

// kesta, the driver and the libraries it loads, copied into DIR/nobody for a
// run as nobody: the build tree may lie where only root enters (a checkout
// under /root, mode 700). Returns the copy's folder, or "" with the reason.
std::string CopyKestaForNobody(const std::string& dir, std::string* why) {
  const std::string copy = dir + "/nobody";
  const std::string lib = std::string(KESTA_PATH).substr(0, std::string(KESTA_PATH).rfind('/'));
  std::error_code error;
  std::filesystem::create_directory(copy, error);
  for (const std::string& from : {std::string(KESTA_CLI_PATH), std::string(KESTA_PATH),
                                  std::string(TAMSYS_PATH), lib + "/H1DLLNT.DLL"}) {
    const std::string to = copy + from.substr(from.rfind('/'));
    if (!error) std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, error);
    if (error) {
      *why = "cannot copy " + from + " to " + to + ": " + error.message();
      return "";
    }
  }
  chmod(copy.c_str(), 0755);
  return copy;
}

class H1OnVeth : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!net_.Create(&why)) GTEST_SKIP() << "H1 tests skipped: " << why;
    char pattern[] = "/tmp/kesta_h1_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    chmod(dir_.c_str(), 0755);  // one test runs kesta as nobody
    WriteFile(dir_ + "/KESTA01.INT",
              "CARD = 0\nRTSAP = TAMREAD\nWTSAP = TAMWRITE\n0A = 080006010203 , TAMBOR\n");
    WriteFile(dir_ + "/H1TCP.CFG", "0 * = h1:" + net_.hostIf() + "\n");
  }

  void TearDown() override {
    if (sim_) sim_->Stop(SIGKILL);
    sim_.reset();
    net_.Remove();
    if (!dir_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(dir_, ignored);
    }
  }

  // s5sim --h1 in the station's namespace, on the test's memory image; its
  // ISO-on-TCP listener on the pair's station address.
  void StartSim(const std::vector<std::string>& extra) {
    if (sim_) sim_->Stop(SIGKILL);
    sim_ = std::make_unique<ChildProcess>();
    std::vector<std::string> args = {Tool("ip"), "netns", "exec", net_.stationNs(), S5SIM_BIN,
                                     "--listen", std::string(kStationIp) + ":0", "--h1", net_.stationIf(),
                                     "--db", "10=4096", "--image", dir_ + "/image.bin",
                                     "--tpdu-size", "1024"};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_TRUE(sim_->Start(args, Stream::Memory(), Stream::Memory()));
    ASSERT_TRUE(sim_->WaitForOutput("s5sim listening on", 10000)) << sim_->Out() << sim_->Err();
    ASSERT_NE(sim_->Out().find("s5sim H1 on " + net_.stationIf() + ", station address 080006010203"),
              std::string::npos)
        << sim_->Out();
    const std::string tag = std::string("listening on ") + kStationIp + ":";
    const size_t at = sim_->Out().find(tag);
    simPort_ = at == std::string::npos ? 0 : std::atoi(sim_->Out().c_str() + at + tag.size());
  }

  // kesta in the driver's namespace; every run bounded.
  RunResult Kesta(const std::vector<std::string>& args, int timeoutMs = 30000) {
    std::vector<std::string> all = {Tool("ip"), "netns", "exec", net_.hostNs(), KESTA_CLI_PATH, "--driver",
                                    KESTA_PATH, "--dir", dir_, "--timeout", "3000"};
    all.insert(all.end(), args.begin(), args.end());
    return RunProgram(all, timeoutMs);
  }

  // A look into the simulator's memory through its image.
  uint16_t SimWord(uint8_t db, uint16_t word) {
    s5sim::MemoryImage image;
    std::string error;
    if (!image.Open(dir_ + "/image.bin", SimConfig(), &error)) return 0xDEAD;
    s5sim::Controller plc(SimConfig(), image.memory());
    return plc.DataWord(db, word);
  }

  VethPair net_;
  std::string dir_;
  std::unique_ptr<ChildProcess> sim_;
  int simPort_ = 0;
};

TEST_F(H1OnVeth, EveryGateKindAndTheLargestBlocksRoundTrip) {
  StartSim({});
  const std::vector<std::pair<std::string, std::string>> gates = {
      {"0A01000", "4660"},        {"0A01001S", "85"},      {"0A01001N", "170"},
      {"0A010024", "1"},          {"0A01010L", "-5"},      {"0A01012Y", "3.25"},
      {"0A01005$10", "\"hi there\""}, {"0A-M10", "200"},   {"0A-M113", "1"},
      {"0A-A03", "7"},            {"0AV0101", "42"},
  };
  std::vector<std::string> write = {"write"};
  std::vector<std::string> read = {"read"};
  for (const auto& [address, value] : gates) {
    write.push_back(address + "=" + value);
    read.push_back(address);
  }
  RunResult r = Kesta(write);
  ASSERT_EQ(r.exitCode, 0) << Describe(r);
  r = Kesta(read);
  ASSERT_EQ(r.exitCode, 0) << Describe(r);
  std::string expected;
  for (const auto& [address, value] : gates) expected += address + " = " + value + "\n";
  EXPECT_EQ(r.out, expected) << Describe(r);
  r = Kesta({"read", "S0A"});
  EXPECT_EQ(r.exitCode, 0) << Describe(r);

  // 2072 words written (4144 bytes) and read back in one block each.
  std::string values;
  for (int i = 0; i < 2072; ++i) values += (i ? "," : "") + std::to_string((i * 37 + 11) & 0xFFFF);
  r = Kesta({"write", "0A0A000", "--values", values});
  ASSERT_EQ(r.exitCode, 0) << Describe(r);
  for (uint16_t w = 0; w < 2072; w += 97) EXPECT_EQ(SimWord(10, w), (w * 37 + 11) & 0xFFFF) << w;
  EXPECT_EQ(SimWord(10, 2071), (2071 * 37 + 11) & 0xFFFF);
  r = Kesta({"read", "--json", "0A0A000", "--count", "2072"});
  ASSERT_EQ(r.exitCode, 0) << Describe(r);
  const nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_TRUE(j.is_array()) << Describe(r);
  ASSERT_EQ(j[0]["values"].size(), 2072u);
  for (int i = 0; i < 2072; ++i) ASSERT_EQ(j[0]["values"][i], (i * 37 + 11) & 0xFFFF) << i;
}

// One controller, two transports at once: station 0B over ISO-on-TCP and
// station 0A over H1 reach the same simulator, each sees the other's writes.
TEST_F(H1OnVeth, BothTransportsReachTheSameController) {
  StartSim({});
  ASSERT_GT(simPort_, 0);
  WriteFile(dir_ + "/KESTA01.INT", "CARD = 0\nRTSAP = TAMREAD\nWTSAP = TAMWRITE\n"
                                   "0A = 080006010203 , TAMBOR\n0B = 080006010204 , TAMBOR\n");
  WriteFile(dir_ + "/H1TCP.CFG", "0 080006010204 = " + std::string(kStationIp) + ":" +
                                     std::to_string(simPort_) + "\n0 * = h1:" + net_.hostIf() + "\n");
  WriteFile(dir_ + "/both.gates", "0A0A020\n0B0A021\n");
  RunResult r = Kesta({"write", "0B0A020=111", "0A0A021=222"});
  ASSERT_EQ(r.exitCode, 0) << Describe(r);
  r = Kesta({"read", "0A0A020", "0B0A021"});
  ASSERT_EQ(r.exitCode, 0) << Describe(r);
  EXPECT_EQ(r.out, "0A0A020 = 111\n0B0A021 = 222\n") << Describe(r);
  // Both sessions at the same time: a watch over both stations.
  ChildProcess watch;
  ASSERT_TRUE(watch.Start({Tool("ip"), "netns", "exec", net_.hostNs(), KESTA_CLI_PATH, "--driver",
                           KESTA_PATH, "--dir", dir_, "watch", "--gates", dir_ + "/both.gates",
                           "--interval", "10", "--cycles", "20"},
                          Stream::Memory(), Stream::Memory()));
  EXPECT_EQ(watch.Wait(30000), 0) << watch.Err();
}

// 20 % of the frames lost both ways, 10 % duplicated, 10 % overtaken: a read
// gives the right value or result 2, a write reported done is in memory and
// reached the controller once, and no request hangs.
TEST_F(H1OnVeth, LossyLinkNeverLiesAndNeverHangs) {
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  StartSim({"--h1-drop", "20", "--h1-duplicate", "10", "--h1-reorder", "10", "--h1-seed",
            std::to_string(seed), "--verbose"});
  struct Done {
    uint16_t word;
    uint16_t value;
    bool reported;
  };
  std::vector<Done> writes;
  int ok = 0, failed = 0;
  for (uint16_t i = 0; i < 16; ++i) {
    const uint16_t word = static_cast<uint16_t>(0x100 + i);
    const uint16_t value = static_cast<uint16_t>(0x5000 + i * 3);
    const auto start = std::chrono::steady_clock::now();
    RunResult r = Kesta({"write", "0A0A" + [&] {
                           char hex[8];
                           std::snprintf(hex, sizeof hex, "%03X", word);
                           return std::string(hex);
                         }() + "=" + std::to_string(value)});
    ASSERT_TRUE(r.exitCode == 0 || r.exitCode == 2) << Describe(r);
    writes.push_back({word, value, r.exitCode == 0});
    (r.exitCode == 0 ? ok : failed)++;
    char address[16];
    std::snprintf(address, sizeof address, "0A0A%03X", word);
    r = Kesta({"read", "--json", address});
    ASSERT_TRUE(r.exitCode == 0 || r.exitCode == 2) << Describe(r);
    if (r.exitCode == 0) {
      const nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
      ASSERT_TRUE(j.is_array()) << Describe(r);
      // A write that failed may or may not have reached memory.
      const bool right = j[0]["value"] == value || (!writes.back().reported && j[0]["value"] == 0);
      EXPECT_TRUE(right) << Describe(r);
    }
    // Every few rounds the largest read, too.
    if (i % 5 == 4) {
      r = Kesta({"read", "0A0A000", "--count", "2072"});
      ASSERT_TRUE(r.exitCode == 0 || r.exitCode == 2) << Describe(r);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(25));
  }
  // Memory and the simulator's own log of the requests it carried out.
  sim_->Stop(SIGTERM);
  const std::string log = sim_->Out();
  for (const Done& d : writes) {
    const std::string line = "write DB10 start " + std::to_string(d.word) + " length 1 ";
    size_t n = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    if (d.reported) {
      EXPECT_EQ(SimWord(10, d.word), d.value) << d.word;
      EXPECT_EQ(n, 1u) << "word " << d.word;
    } else {
      EXPECT_LE(n, 1u) << "word " << d.word;
    }
  }
  std::printf("lossy link: %d writes done, %d failed with result 2\n", ok, failed);
  EXPECT_GT(ok, 0);
}

// The simulator ends itself in the middle of an answer: the read fails with
// result 2 within the timeout; once it runs again, a warm start brings the
// station back.
TEST_F(H1OnVeth, SimulatorKilledMidAnswerThenWarmStartRecovers) {
  StartSim({"--exit-mid-answer"});
  ASSERT_TRUE(net_.EnterHost());
  {
    e2e::DriverHost host;
    ASSERT_TRUE(host.ok());
    std::filesystem::copy_file(dir_ + "/KESTA01.INT", host.dir() + "/KESTA01.INT");
    std::filesystem::copy_file(dir_ + "/H1TCP.CFG", host.dir() + "/H1TCP.CFG");
    ASSERT_EQ(host.ColdStart(200), 0) << ::testing::PrintToString(host.lines());  // 2 s
    std::vector<uint8_t> b(2 * 600, 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(host.Read({"0A0A000 ", 0, 600}, &b, true), 2);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
    int code = 0;
    EXPECT_TRUE(sim_->WaitExit(5000, &code));
    EXPECT_EQ(code, 3);

    StartSim({});
    EXPECT_EQ(host.WarmStart(0x0A), 0);
    std::vector<uint8_t> w(8, 0);
    kesta::PutLe16(w.data() + 2, 0x4321);
    EXPECT_EQ(host.Write({"0A0A001 ", 0}, w, false), 0) << ::testing::PrintToString(host.lines());
    std::vector<uint8_t> back(8, 0);
    EXPECT_EQ(host.Read({"0A0A001 ", 0}, &back, false), 0);
    EXPECT_EQ(kesta::GetLe16(back.data() + 2), 0x4321);
    EXPECT_EQ(SimWord(10, 1), 0x4321);
    host.EndVpi();
  }
  net_.Leave();
}

// tshark reads every frame of a session as LLC, the inactive network
// layer and COTP, the requests and answers as Sinec H1, and finds nothing
// malformed. (The kernel's own IPv6 neighbour discovery on the veth is
// left out of the capture.)
TEST_F(H1OnVeth, TsharkDecodesTheSessionWithoutMalformedFrames) {
  if (RunProgram({Tool("tshark"), "--version"}).exitCode != 0) GTEST_SKIP() << "tshark not installed";
  StartSim({});
  const std::string capture = dir_ + "/h1.pcapng";
  ChildProcess tshark;
  ASSERT_TRUE(tshark.Start({Tool("ip"), "netns", "exec", net_.hostNs(), Tool("tshark"), "-i", net_.hostIf(), "-f",
                            "not ip6 and not ip and not arp", "-w", capture},
                           Stream::Memory(), Stream::Memory()));
  for (int waited = 0; waited < 20000 && tshark.Err().find("Capturing on") == std::string::npos;
       waited += 50) {
    usleep(50000);
  }
  ASSERT_NE(tshark.Err().find("Capturing on"), std::string::npos) << tshark.Err();
  usleep(300000);
  std::string values;
  for (int i = 0; i < 600; ++i) values += (i ? "," : "") + std::to_string(i);
  EXPECT_EQ(Kesta({"write", "0A0A000", "--values", values}).exitCode, 0);
  EXPECT_EQ(Kesta({"read", "0A0A000", "--count", "600"}).exitCode, 0);
  EXPECT_EQ(Kesta({"write", "0A-M10=5", "0A01000=7"}).exitCode, 0);
  usleep(500000);
  tshark.Signal(SIGINT);
  tshark.Wait(10000);

  RunResult r = RunProgram({Tool("tshark"), "-r", capture, "-T", "fields", "-e", "frame.protocols", "-e",
                            "cotp.type", "-e", "_ws.malformed"});
  ASSERT_EQ(r.exitCode, 0) << Describe(r);
  int frames = 0, h1 = 0;
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    ++frames;
    EXPECT_EQ(line.rfind("eth:llc:osi:clnp:cotp", 0), 0u) << line;
    EXPECT_EQ(line.find("malformed"), std::string::npos) << line;
    if (line.find(":h1") != std::string::npos) ++h1;
  }
  EXPECT_GE(frames, 20);
  EXPECT_GE(h1, 6);  // three requests and three answers at least
  r = RunProgram({Tool("tshark"), "-r", capture, "-V"});
  EXPECT_EQ(r.out.find("Malformed"), std::string::npos);
  EXPECT_NE(r.out.find("Class: 4"), std::string::npos) << r.out.substr(0, 3000);
}

// The card library's own statuses for each way an H1 connection fails,
// and its log line for each.
// A class 4 peer of our own on raw frames from the driver's side: the
// simulator's answer to each connection request it sends.
struct RawPeer {
  std::unique_ptr<h1link::FrameLink> link;
  uint8_t to[6] = {0x08, 0x00, 0x06, 0x01, 0x02, 0x03};  // the station, or the card library

  bool Open(const std::string& interfaceName) {
    std::string detail;
    return h1link::OpenFrameLink(interfaceName.c_str(), &link, &detail) == h1link::OpenResult::kOk;
  }
  // `extra` is appended to the CR's header as raw parameters; `src` is the
  // sender address written into the frame (default: the interface's own).
  void Send(const h1link::Tpdu& t, const std::vector<uint8_t>& extra = {}, const uint8_t* src = nullptr) {
    uint8_t tpdu[h1link::kFrameMax], frame[h1link::kFrameMax];
    size_t n = h1link::EncodeTpdu(t, extra.empty(), tpdu, sizeof tpdu);
    ASSERT_LE(extra.size(), sizeof tpdu - n);
    if (!extra.empty()) std::memcpy(tpdu + n, extra.data(), extra.size());
    n += extra.size();
    tpdu[0] = static_cast<uint8_t>(tpdu[0] + extra.size());
    const size_t fn = h1link::BuildFrame(to, src != nullptr ? src : link->mac(), tpdu, n, frame);
    link->SendFrame(frame, fn);
  }
  // The next CC, DR or DC to our reference `ref` within a generous guard
  // (code 0: none).
  h1link::Tpdu Answer(uint16_t ref, int guardMs = 3000) {
    h1link::Tpdu t;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(guardMs);
    uint8_t frame[h1link::kFrameMax];
    while (std::chrono::steady_clock::now() < until) {
      const int n = link->Receive(frame, sizeof frame, 50);
      h1link::FrameView v;
      if (n <= 0 || !h1link::ParseFrame(frame, static_cast<size_t>(n), &v)) continue;
      if (h1link::DecodeTpdu(v.tpdu, v.tpduLength, &t) != h1link::DecodeResult::kOk) continue;
      if (t.dstRef != ref) continue;
      if (t.code == h1link::kTpduCc || t.code == h1link::kTpduDr || t.code == h1link::kTpduDc) return t;
    }
    return h1link::Tpdu{};
  }
};

h1link::Tpdu RawCr(uint16_t ref, uint8_t classOption, const char* calling = "TAMREAD ") {
  h1link::Tpdu cr;
  cr.code = h1link::kTpduCr;
  cr.credit = 1;
  cr.srcRef = ref;
  cr.classOption = classOption;
  cr.sizeCode = 10;
  cr.callingLength = 8;
  std::memcpy(cr.calling, calling, 8);
  cr.calledLength = 8;
  std::memcpy(cr.called, "TAMBOR  ", 8);
  return cr;
}

// What the simulator answers to connection requests it must refuse or may
// serve: the class and the TSAPs, the TPDU size, a group sender address,
// and a reference used again after a clean end.
TEST_F(H1OnVeth, SimulatorAnswersEachConnectionRequestAsItShould) {
  StartSim({"--verbose", "--calling-tsap", "TAMREAD", "--tpdu-size", "2048"});
  ASSERT_TRUE(net_.EnterHost());
  RawPeer peer;
  ASSERT_TRUE(peer.Open(net_.hostIf()));
  using h1link::kTpduCc;
  using h1link::kTpduDr;
  struct Case {
    const char* what;
    h1link::Tpdu cr;
    std::vector<uint8_t> extra;
    uint8_t code;
    uint8_t reasonOrSize;  // DR reason, or the CC's TPDU size code
    const char* logged;    // in the simulator's output (nullptr: nothing asked)
  };
  h1link::Tpdu size2048 = RawCr(0x2001, 0x40);
  size2048.sizeCode = 11;
  h1link::Tpdu size64 = RawCr(0x2002, 0x40);
  size64.sizeCode = 0;
  const Case cases[] = {
      {"class 0", RawCr(0x2003, 0x00), {}, kTpduDr, h1link::kReasonNegotiationFailed, "class 0 without class 4"},
      {"class 2", RawCr(0x2004, 0x20), {}, kTpduDr, h1link::kReasonNegotiationFailed, "class 2 without class 4"},
      {"wrong calling TSAP at class 0", RawCr(0x2005, 0x00, "NOBODY  "), {}, kTpduDr,
       h1link::kReasonAddressUnknown, "TSAP 'NOBODY'"},
      {"TPDU size 64", size64, {h1link::kParamTpduSize, 1, 6}, kTpduDr, h1link::kReasonNegotiationFailed,
       "TPDU size below 128"},
      {"TPDU size 2048 offered", size2048, {}, kTpduCc, 10, nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    peer.Send(k.cr, k.extra);
    const h1link::Tpdu a = peer.Answer(k.cr.srcRef);
    EXPECT_EQ(a.code, k.code);
    EXPECT_EQ(a.code == kTpduDr ? a.reason : a.sizeCode, k.reasonOrSize);
    if (k.logged != nullptr) {
      EXPECT_TRUE(sim_->WaitForOutput(k.logged, 3000)) << sim_->Out();
    }
  }
  // 2048 was asked for and 1024 agreed: the help says so.
  const RunResult help = RunProgram({S5SIM_BIN, "--help"});
  EXPECT_NE(help.out.find("on H1 at most 1024"), std::string::npos) << Describe(help);
  // From a broadcast or multicast sender: no answer to anyone.
  const uint8_t groups[2][6] = {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, {0x09, 0x00, 0x06, 0x01, 0xFF, 0xEF}};
  for (const auto& g : groups) {
    peer.Send(RawCr(0x2100, 0x40), {}, g);
    EXPECT_EQ(peer.Answer(0x2100, 500).code, 0);
  }
  // A connection ended by our DR, then a CR with the same reference at once.
  peer.Send(RawCr(0x2200, 0x40));
  const h1link::Tpdu cc = peer.Answer(0x2200);
  ASSERT_EQ(cc.code, kTpduCc);
  h1link::Tpdu dr;
  dr.code = kTpduDr;
  dr.dstRef = cc.srcRef;
  dr.srcRef = 0x2200;
  dr.reason = h1link::kReasonNormal;
  peer.Send(dr);
  EXPECT_EQ(peer.Answer(0x2200).code, h1link::kTpduDc);
  peer.Send(RawCr(0x2200, 0x40));
  const h1link::Tpdu again = peer.Answer(0x2200, 1000);  // well before the freeze time
  EXPECT_EQ(again.code, kTpduCc);
  EXPECT_NE(again.srcRef, cc.srcRef);
  net_.Leave();
}

// A station whose table is full says so with a congestion DR: the card
// library gives that its own status.
TEST_F(H1OnVeth, CongestionRefusalHasItsOwnStatus) {
  StartSim({});
  ASSERT_TRUE(net_.EnterHost());
  RawPeer peer;
  ASSERT_TRUE(peer.Open(net_.hostIf()));
  // Connections we never confirm fill the simulator's table for a while.
  for (uint16_t ref = 1; ref <= 520; ++ref) {
    peer.Send(RawCr(ref, 0x40));
    peer.Answer(ref, 1000);
  }
  e2e::WriteStationMap(dir_ + "/map.cfg", "0 * = h1:" + net_.hostIf() + "\n");
  e2e::CardClient card;
  ASSERT_TRUE(card.ok());
  ASSERT_EQ(card.SetTimeout(5000), 0);
  const e2e::CardClient::ConnectResult r = card.Connect(e2e::kStationMac, "TAMREAD ", "TAMBOR  ");
  EXPECT_EQ(r.status, h1tcp::kStatusPeerBusy);
  card.h1().H1DriverClose();
  net_.Leave();
  unsetenv("H1TCP_CONFIG");
}

// A station of our own on raw frames in the station's namespace: it takes
// every CR, acknowledges the card library's DTs only once, late, with one
// AK for all of them, and answers on the first connection when told to.
class LateAckStation {
 public:
  explicit LateAckStation(int ackAfterMs) : ackAfterMs_(ackAfterMs) {}
  ~LateAckStation() { Stop(); }
  bool Open(VethPair& net) {
    const bool in = net.EnterStation();
    const bool opened = in && peer_.Open(net.stationIf());
    net.Leave();
    if (opened) thread_ = std::thread([this] { Run(); });
    return opened;
  }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  void Answer(std::vector<uint8_t> message) {
    std::lock_guard<std::mutex> lock(mutex_);
    answer_ = std::move(message);
  }
  std::atomic<bool> acked{false};      // the one AK went out
  std::atomic<int> dtsSeen{0};         // DTs of the first connection, repeats included
  std::atomic<int> drsBeforeClose{0};  // DRs from the card library before it was told to end
  std::atomic<bool> closing{false};

 private:
  void Run() {
    std::chrono::steady_clock::time_point firstDt{};
    uint8_t lastNr = 0;
    bool complete = false;
    uint8_t frame[h1link::kFrameMax];
    while (!stop_) {
      const int n = peer_.link->Receive(frame, sizeof frame, 10);
      h1link::FrameView v;
      h1link::Tpdu t;
      if (n > 0 && h1link::ParseFrame(frame, static_cast<size_t>(n), &v) &&
          h1link::DecodeTpdu(v.tpdu, v.tpduLength, &t) == h1link::DecodeResult::kOk) {
        std::memcpy(peer_.to, v.src, 6);
        if (t.code == h1link::kTpduCr) Confirm(t);
        if (t.code == h1link::kTpduDr && !closing) ++drsBeforeClose;
        if (t.code == h1link::kTpduDt && t.dstRef == kFirstRef && !acked) {
          if (dtsSeen++ == 0) firstDt = std::chrono::steady_clock::now();
          if (t.eot) {
            complete = true;
            lastNr = t.nr;
          }
        }
      }
      if (complete && !acked &&
          std::chrono::steady_clock::now() - firstDt >= std::chrono::milliseconds(ackAfterMs_)) {
        Send(h1link::kTpduAk, static_cast<uint8_t>((lastNr + 1) & 0x7F));
        acked = true;
      }
      std::vector<uint8_t> answer;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        answer.swap(answer_);
      }
      if (!answer.empty()) Send(h1link::kTpduDt, 0, answer);
    }
  }
  // CC with our reference for the n-th connection, credit 15.
  void Confirm(const h1link::Tpdu& cr) {
    if (peerRefs_.size() < 2 && std::find(peerRefs_.begin(), peerRefs_.end(), cr.srcRef) == peerRefs_.end()) {
      peerRefs_.push_back(cr.srcRef);
    }
    const auto at = std::find(peerRefs_.begin(), peerRefs_.end(), cr.srcRef);
    if (at == peerRefs_.end()) return;
    h1link::Tpdu cc;
    cc.code = h1link::kTpduCc;
    cc.credit = 15;
    cc.dstRef = cr.srcRef;
    cc.srcRef = static_cast<uint16_t>(kFirstRef + (at - peerRefs_.begin()));
    cc.sizeCode = 10;
    peer_.Send(cc);
  }
  void Send(uint8_t code, uint8_t nr, const std::vector<uint8_t>& data = {}) {
    h1link::Tpdu t;
    t.code = code;
    t.dstRef = peerRefs_.empty() ? 0 : peerRefs_[0];
    t.nr = nr;
    t.credit = 15;
    t.eot = true;
    t.data = data.data();
    t.dataLength = data.size();
    peer_.Send(t);
  }

  static constexpr uint16_t kFirstRef = 0x4400;
  const int ackAfterMs_;
  RawPeer peer_;
  std::vector<uint16_t> peerRefs_;  // the card library's references, in order
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<uint8_t> answer_;
  std::thread thread_;
};

// Several DTs acknowledged by one AK long after the first, while the host
// keeps the card library busy with calls on another connection: the AK is
// read before the give-up could run, and the request is answered.
TEST_F(H1OnVeth, OneLateAkForSeveralDtsKeepsTheConnection) {
  // The card library gives a DT up after ten tries 200 ms apart: the AK
  // comes at about half that time.
  LateAckStation station(1000);
  ASSERT_TRUE(station.Open(net_));
  ASSERT_TRUE(net_.EnterHost());
  e2e::WriteStationMap(dir_ + "/map.cfg", "0 * = h1:" + net_.hostIf() + "\n");
  {
    e2e::CardClient card;
    ASSERT_TRUE(card.ok());
    ASSERT_EQ(card.SetTimeout(5000), 0);
    const e2e::CardClient::ConnectResult a = card.Connect(e2e::kStationMac, "TAMWRITE", "TAMBOR  ");
    const e2e::CardClient::ConnectResult b = card.Connect(e2e::kStationMac, "TAMREAD ", "TAMBOR  ");
    ASSERT_EQ(a.status, 0);
    ASSERT_EQ(b.status, 0);
    // A write of 1400 words: three DTs of at most 1024 bytes.
    std::vector<uint8_t> write = e2e::S5Request(3, 1, 10, 0, 1400);
    write.resize(write.size() + 2800, 0x5A);
    ASSERT_EQ(card.SendMessage(static_cast<uint16_t>(a.connection), write), 0u);
    // Small pieces of a request on the other connection, one every 20 ms,
    // for well past the give-up time of the unacknowledged DTs.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(3000);
    const std::vector<uint8_t> piece(8, 0);
    while (std::chrono::steady_clock::now() < until) {
      ASSERT_EQ(card.Send(static_cast<uint16_t>(b.connection) | kesta::kTbMorePieces, piece), 0u);
      usleep(20000);
    }
    EXPECT_TRUE(station.acked);
    EXPECT_GE(station.dtsSeen, 3);
    const std::vector<uint8_t> answer = {0x53, 0x35, 0x10, 0x01, 0x03, 0x04, 0x03, 0x0F,
                                         0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    station.Answer(answer);
    std::vector<uint8_t> message;
    EXPECT_EQ(card.ReceiveMessage(static_cast<uint16_t>(a.connection), &message), 0u);
    EXPECT_EQ(message, answer);
    station.closing = true;
    card.h1().H1DriverClose();
  }
  station.Stop();
  EXPECT_EQ(station.drsBeforeClose, 0);
  net_.Leave();
  unsetenv("H1TCP_CONFIG");
}

TEST_F(H1OnVeth, CardLibraryStatusesForEachFailure) {
  ASSERT_TRUE(net_.EnterHost());
  e2e::WriteStationMap(dir_ + "/map.cfg", "0 * = h1:" + net_.hostIf() +
                                              "\n0 020000000001 = h1:kh1nosuch0\n");
  e2e::CardClient card;
  ASSERT_TRUE(card.ok());
  ASSERT_EQ(card.SetTimeout(5000), 0);
  const uint8_t elsewhere[6] = {0x02, 0, 0, 0, 0, 0x01};
  auto expectConnect = [&](const uint8_t* mac, uint16_t status, const char* tsap = "TAMBOR  ") {
    const e2e::CardClient::ConnectResult r = card.Connect(mac, "TAMREAD ", tsap);
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.rc, status);
  };
  expectConnect(elsewhere, h1tcp::kStatusInterfaceUnusable);
  // Nobody answers at the station's address.
  expectConnect(e2e::kStationMac, h1tcp::kStatusNoConfirmAfterRetries);
  // The station refuses the TSAP.
  StartSim({"--called-tsap", "OTHER"});
  expectConnect(e2e::kStationMac, h1tcp::kStatusPeerRefused);
  // The station ends the connection in the middle of an answer.
  StartSim({"--drop-mid-answer"});
  e2e::CardClient::ConnectResult c = card.Connect(e2e::kStationMac, "TAMREAD ", "TAMBOR  ");
  ASSERT_EQ(c.status, 0);
  ASSERT_EQ(card.SendMessage(static_cast<uint16_t>(c.connection),
                             e2e::S5Request(5, 1, 10, 0, 600)), 0u);
  std::vector<uint8_t> message;
  EXPECT_EQ(card.ReceiveMessage(static_cast<uint16_t>(c.connection), &message),
            h1tcp::kStatusPeerDisconnected);
  EXPECT_TRUE(message.empty());  // half a message is never handed over
  EXPECT_EQ(card.h1().H1StoppeVerbindung(static_cast<uint16_t>(c.connection)), 0);
  // The station is gone for good in the middle of a request.
  StartSim({});
  c = card.Connect(e2e::kStationMac, "TAMREAD ", "TAMBOR  ");
  ASSERT_EQ(c.status, 0);
  sim_->Stop(SIGKILL);
  ASSERT_EQ(card.SendMessage(static_cast<uint16_t>(c.connection),
                             e2e::S5Request(3, 1, 10, 0, 100)), 0u);
  EXPECT_EQ(card.ReceiveMessage(static_cast<uint16_t>(c.connection), &message),
            h1tcp::kStatusRetriesExhausted);
  // The interface goes down.
  ASSERT_EQ(RunProgram({Tool("ip"), "link", "set", net_.hostIf(), "down"}).exitCode, 0);
  card.h1().H1DriverClose();  // the next connect opens the interface again
  expectConnect(e2e::kStationMac, h1tcp::kStatusInterfaceUnusable);
  card.h1().H1DriverClose();
  net_.Leave();
  unsetenv("H1TCP_CONFIG");

  // Without CAP_NET_RAW (as nobody): its own status, never another transport.
  std::string why;
  const std::string copy = CopyKestaForNobody(dir_, &why);
  ASSERT_FALSE(copy.empty()) << why;
  const std::vector<std::string> asNobody = {Tool("ip"), "netns", "exec", net_.hostNs(), "env",
                                             "LD_LIBRARY_PATH=" + copy, Tool("setpriv"), "--reuid=65534",
                                             "--regid=65534", "--clear-groups"};
  std::vector<std::string> help = asNobody;
  help.insert(help.end(), {copy + "/kesta", "--help"});
  RunResult r = RunProgram(help);
  ASSERT_EQ(r.exitCode, 0) << "nobody cannot run kesta from " << copy << " (every folder above it must "
                           << "be open to others, and its file system allow programs)\n" << Describe(r);
  std::vector<std::string> read = asNobody;
  read.insert(read.end(), {copy + "/kesta", "--driver", copy + "/libkesta.so", "--dir", dir_,
                           "--log-level", "info", "read", "0A05012"});
  r = RunProgram(read);
  EXPECT_EQ(r.exitCode, 2) << Describe(r);
  EXPECT_NE(r.err.find("H1StarteVerbindungKarte iRc= 50"), std::string::npos) << Describe(r);
  EXPECT_NE(r.err.find("no permission for raw Ethernet frames (the program needs CAP_NET_RAW)"),
            std::string::npos)
      << Describe(r);
}

}  // namespace
}  // namespace h1test
