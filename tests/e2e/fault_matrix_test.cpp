// The driver through VpiMain with the real card library, against the
// simulator and against peers that fail in one way each: refused connect,
// a stall past the timeout, a disconnect in the middle of an answer and of
// a write, bytes that are no TPKT, a disconnect request, a simulator killed
// and started again, a full connection table and a peer that reads slowly.
// The faults a plain-TCP station can show run over plain TCP too, with
// the stray bytes of an answer sent twice and answers cut by a reset or
// malformed. For each: the host's result and the driver's log line, 1000 repetitions
// without a descriptor or heap byte more at the end than after the first
// few, and a working station after WarmStart.
#include <dirent.h>
#include <malloc.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "card_client.h"
#include "driver_host.h"
#include "fault_peer.h"
#include "h1tcp.h"
#include "kesta/bytes.h"
#include "loopback.h"
#include "sim_process.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KESTA_E2E_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define KESTA_E2E_ASAN 1
#endif
#if defined(KESTA_E2E_ASAN)
// The sanitizer's own count of heap bytes in use (gcc ships no header for it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace e2e {
namespace {

using kesta::GetLe16;
using kesta::PutLe16;
using Gate = DriverHost::Gate;

constexpr int kCycles = 1000;
constexpr int kWarmUpCycles = 50;
// Heap bytes the process may hold more after the cycles than before: far
// less than one byte per cycle.
constexpr long kHeapSlackBytes = 512;

constexpr char kInitFile[] =
    "CARD = 0\n"
    "RTSAP = READ\n"
    "WTSAP = WRITE\n"
    "01 = 080006010203 , PLC1\n";

int OpenDescriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int n = 0;
  while (readdir(dir) != nullptr) ++n;
  closedir(dir);
  return n - 3;  // ".", ".." and the directory's own descriptor
}

// Bytes handed out by the allocator and not yet freed.
long HeapInUse() {
#if defined(KESTA_E2E_ASAN)
  return static_cast<long>(__sanitizer_get_current_allocated_bytes());
#else
  const struct mallinfo2 m = mallinfo2();
  return static_cast<long>(m.uordblks + m.hblkhd);
#endif
}

std::vector<uint8_t> Value16(uint16_t v) {
  std::vector<uint8_t> b(8, 0);
  PutLe16(b.data() + 2, v);
  return b;
}

class FaultMatrix : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host.ok());
    ASSERT_TRUE(healthy.Start({"--tcp", "127.0.0.1:0"}));
    host.WriteInitFile(kInitFile);
  }
  void TearDown() override { host.EndVpi(); }

  // A timeout far beyond any answer's time on a busy machine, unless the
  // fault is about the timeout.
  void ColdStart(int32_t timeout10ms = 300) {
    ASSERT_EQ(host.ColdStart(timeout10ms), 0) << ::testing::PrintToString(host.lines());
  }
  // The station is `p`, a peer of the test's own: mapped and cold-started.
  void StartWithPeer(const FaultPeer& p) {
    ASSERT_TRUE(p.ok());
    peer = &p;
    MapTo(p.port());
    ColdStart();
  }
  // The station at `port`, over the test's transport.
  void MapTo(uint16_t port) {
    if (plain) {
      host.MapStationTo("tcp:127.0.0.1:" + std::to_string(port));
    } else {
      host.MapStation(port);
    }
  }
  // A simulator with `args`, on the test's transport; its port, or 0. On
  // plain TCP `listen` (HOST:PORT, or empty for port 0) is its plain-TCP
  // listener, else its ISO-on-TCP one.
  uint16_t StartSim(SimProcess* sim, std::vector<std::string> args, const std::string& listen = "") {
    const std::string at = listen.empty() ? "127.0.0.1:0" : listen;
    args.insert(args.end(), {plain ? "--tcp" : "--listen", at});
    if (!sim->Start(args, posix_test::Stream::Memory())) return 0;
    if (!plain) return sim->port();
    const std::vector<uint16_t> ports = sim->PlainTcpPorts(1);
    return ports.empty() ? 0 : ports[0];
  }

  int32_t ReadWord(uint16_t* value = nullptr) {
    std::vector<uint8_t> b(8, 0);
    const int32_t rc = host.Read({"010A005 ", 0}, &b, false);
    if (value != nullptr) *value = GetLe16(b.data() + 2);
    return rc;
  }
  int32_t WriteWord(uint16_t v) { return host.Write({"010A005 ", 0}, Value16(v), false); }
  int32_t ReadBlock(int32_t words) {
    std::vector<uint8_t> b(2 * static_cast<size_t>(words), 0);
    return host.Read({"010A000 ", 0, words}, &b, true);
  }
  int32_t WriteBlock(int32_t words) {
    std::vector<uint8_t> b(2 * static_cast<size_t>(words), 0x5A);
    return host.Write({"010A000 ", 0, words}, b, true);
  }

  bool LoggedAny(const std::vector<std::string>& parts) {
    for (const std::string& p : parts) {
      if (host.Logged(p)) return true;
    }
    return false;
  }

  // The fault's first appearance: `op` gives `result` and logs one of
  // `lines` (a loaded machine may turn one failure into a neighbouring
  // one, so up to three tries). Then 1000 more, measured, and recovery.
  void Run(const std::function<int32_t()>& op, int32_t result,
           const std::vector<std::string>& lines) {
    bool seen = false;
    for (int attempt = 0; attempt < 3 && !seen; ++attempt) {
      host.ClearLog();
      const int32_t got = op();
      seen = got == result && (lines.empty() ? host.lines().empty() : LoggedAny(lines));
    }
    EXPECT_TRUE(seen) << "expected result " << result << " and one of "
                      << ::testing::PrintToString(lines) << ", logged "
                      << ::testing::PrintToString(host.lines());

    for (int i = 0; i < kWarmUpCycles; ++i) {
      op();
      host.ClearLog();
    }
    if (peer != nullptr) peer->WaitIdle(500);
    const int fdsBefore = OpenDescriptors();
    const long heapBefore = HeapInUse();
    int wrong = 0;
    int firstWrong = -1;
    for (int i = 0; i < kCycles; ++i) {
      const int32_t got = op();
      host.ClearLog();
      if (got != result) {
        ++wrong;
        if (firstWrong < 0) firstWrong = got;
      }
    }
    if (peer != nullptr) peer->WaitIdle(500);
    const int fdsAfter = OpenDescriptors();
    const long heapAfter = HeapInUse();
    EXPECT_EQ(wrong, 0) << "first other result " << firstWrong;
    EXPECT_EQ(fdsAfter, fdsBefore);
    EXPECT_LE(heapAfter - heapBefore, kHeapSlackBytes) << heapBefore << " -> " << heapAfter;
    RecordProperty("descriptors", std::to_string(fdsBefore) + " -> " + std::to_string(fdsAfter));
    RecordProperty("heap_bytes", std::to_string(heapBefore) + " -> " + std::to_string(heapAfter));
  }

  // WarmStart closes the station's connections; with the map pointing at
  // a working simulator, a write and a read of it then succeed.
  void ExpectRecoveryAfterWarmStart() {
    const std::vector<uint16_t> plainPorts = healthy.PlainTcpPorts(1);
    ASSERT_EQ(plainPorts.size(), 1u);
    MapTo(plain ? plainPorts[0] : healthy.port());
    // The card library's timeouts as a cold start with a generous timeout
    // sets them, so that the check does not depend on the machine's load.
    CardClient card;
    ASSERT_TRUE(card.ok());
    ASSERT_EQ(card.SetTimeout(3000), 0);
    host.ClearLog();
    EXPECT_EQ(host.WarmStart(1), 0) << ::testing::PrintToString(host.lines());
    EXPECT_EQ(WriteWord(0x4711), 0) << ::testing::PrintToString(host.lines());
    uint16_t v = 0;
    EXPECT_EQ(ReadWord(&v), 0) << ::testing::PrintToString(host.lines());
    EXPECT_EQ(v, 0x4711);
  }

  DriverHost host;
  SimProcess healthy;
  const FaultPeer* peer = nullptr;  // a peer of the test's own, if any
  bool plain = false;               // the station is reached over plain TCP
};

// The faults every TCP transport shows.
class OnEveryTcpTransport : public FaultMatrix, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    plain = GetParam();
    FaultMatrix::SetUp();
  }
};

INSTANTIATE_TEST_SUITE_P(FaultMatrix, OnEveryTcpTransport, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "PlainTcp" : "IsoOnTcp";
                         });

class FaultMatrixOnPlainTcp : public FaultMatrix {
 protected:
  void SetUp() override {
    plain = true;
    FaultMatrix::SetUp();
  }
};

TEST_P(OnEveryTcpTransport, RefusedConnect) {
  // A port that was just free: nothing listens there.
  uint16_t port = 0;
  const int fd = posix_test::ListenOnLoopback(&port);
  ASSERT_GE(fd, 0);
  close(fd);
  MapTo(port);
  ColdStart();
  host.ClearLog();
  EXPECT_EQ(ReadWord(), 2);
  EXPECT_TRUE(host.Logged("KESTA> DoRead() error opening R channel vpi1 plc01h"))
      << ::testing::PrintToString(host.lines());
  Run([&] { return ReadWord(); }, 2,
      {"KESTA> OpenChannel() H1StarteVerbindungKarte iRc= 23"});
  ExpectRecoveryAfterWarmStart();
}

TEST_P(OnEveryTcpTransport, StallPastTheTimeout) {
  SimProcess stalling;
  const uint16_t port = StartSim(&stalling, {"--delay", "1000"});
  ASSERT_NE(port, 0);
  MapTo(port);
  ColdStart(1);  // 10 ms
  Run([&] { return ReadWord(); }, 2, {"KESTA> DoRead() error reading answer", "rc0 fhlr32 vpi1 plc01h"});
  ExpectRecoveryAfterWarmStart();
}

TEST_P(OnEveryTcpTransport, DisconnectInTheMiddleOfAnAnswer) {
  SimProcess dropping;
  const uint16_t port = StartSim(&dropping, {"--drop-mid-answer", "--max-dt", "200"});
  ASSERT_NE(port, 0);
  MapTo(port);
  ColdStart();
  Run([&] { return ReadBlock(600); }, 2, {"KESTA> DoRead() error reading answer"});
  // A write's acknowledgement cut in half fails the write the same way.
  host.ClearLog();
  EXPECT_EQ(WriteWord(1), 2);
  EXPECT_TRUE(host.Logged("KESTA> DoWrite() error reading answer")) << ::testing::PrintToString(host.lines());
  ExpectRecoveryAfterWarmStart();
}

TEST_F(FaultMatrix, DisconnectInTheMiddleOfAWrite) {
  FaultPeer peer(PeerFault::kCloseMidWrite);
  ASSERT_NO_FATAL_FAILURE(StartWithPeer(peer));
  // 2072 words go out in 17 pieces; the peer resets after the first TPDU.
  // Which call sees the reset depends on timing: a later piece or the
  // acknowledgement.
  Run([&] { return WriteBlock(2072); }, 2,
      {"KESTA> DoWrite() error sending data", "KESTA> DoWrite() error reading answer"});
  ExpectRecoveryAfterWarmStart();
}

TEST_F(FaultMatrix, GarbageInsteadOfATpkt) {
  FaultPeer peer(PeerFault::kGarbageAnswer);
  ASSERT_NO_FATAL_FAILURE(StartWithPeer(peer));
  Run([&] { return ReadWord(); }, 2, {"rc0 fhlr34 vpi1 plc01h"});
  ExpectRecoveryAfterWarmStart();
}

TEST_F(FaultMatrix, DisconnectRequestInsteadOfAnAnswer) {
  FaultPeer peer(PeerFault::kDisconnectRequest);
  ASSERT_NO_FATAL_FAILURE(StartWithPeer(peer));
  Run([&] { return ReadWord(); }, 2, {"rc0 fhlr33 vpi1 plc01h"});
  ExpectRecoveryAfterWarmStart();
}

TEST_F(FaultMatrix, DisconnectRequestInsteadOfAConfirm) {
  // The simulator logs every refusal; its output goes to a file so that the
  // heap measured here is the card library's, not the captured log's.
  SimProcess refusing;
  ASSERT_TRUE(refusing.Start({"--calling-tsap", "NOBODY"}, posix_test::Stream::File(host.dir() + "/sim.out")));
  MapTo(refusing.port());
  ColdStart();
  Run([&] { return ReadWord(); }, 2, {"KESTA> OpenChannel() H1StarteVerbindungKarte iRc= 25"});
  ExpectRecoveryAfterWarmStart();
}

// Killed with SIGKILL and started again on the same port and image: the
// next request connects again by itself and finds the acknowledged write.
// A process start costs tens of milliseconds on a busy machine, so the
// simulator is restarted every 20th of the 1000 cycles (50 restarts).
TEST_P(OnEveryTcpTransport, SimulatorKilledAndStartedAgain) {
  constexpr int kRestartEvery = 20;
  const std::string image = host.dir() + "/image.bin";
  SimProcess sim;
  const uint16_t port = StartSim(&sim, {"--image", image});
  ASSERT_NE(port, 0);
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  MapTo(port);
  ColdStart();
  uint16_t n = 0;
  Run(
      [&]() -> int32_t {
        ++n;
        if (WriteWord(n) != 0) return 10;
        if (n % kRestartEvery == 1) {
          sim.Stop(true);
          if (StartSim(&sim, {"--image", image}, listen) != port) return 11;
        }
        uint16_t v = 0;
        const int32_t rc = ReadWord(&v);
        return rc != 0 ? rc : v == n ? 0 : 12;
      },
      0, {});
  ExpectRecoveryAfterWarmStart();
}

TEST_F(FaultMatrix, ConnectionTableFull) {
  MapTo(healthy.port());
  ColdStart();
  CardClient card;
  ASSERT_TRUE(card.ok());
  std::vector<int16_t> ours;
  for (int i = 0; i < h1tcp::kMaxConnections; ++i) {
    const auto c = card.Connect(kStationMac);
    if (c.status != 0) break;
    ours.push_back(c.connection);
  }
  ASSERT_EQ(ours.size(), static_cast<size_t>(h1tcp::kMaxConnections));
  Run([&] { return ReadWord(); }, 2,
      {"KESTA> OpenChannel() all connections used, increase H1 connections"});
  // Room for the station's read and write connections.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(card.h1().H1StoppeVerbindung(static_cast<uint16_t>(ours.back())), 0);
    ours.pop_back();
  }
  ExpectRecoveryAfterWarmStart();
  for (int16_t c : ours) card.h1().H1StoppeVerbindung(static_cast<uint16_t>(c));
}

TEST_F(FaultMatrix, SlowReader) {
  FaultPeer peer(PeerFault::kSlowReader);
  ASSERT_NO_FATAL_FAILURE(StartWithPeer(peer));
  Run([&] { return WriteBlock(292); }, 0, {});
  // One connection served every write.
  EXPECT_EQ(peer.connections(), 1u);
  ExpectRecoveryAfterWarmStart();
}

// An answer sent twice: the copy waits on the connection when the next
// request is due, and that request goes out on a fresh connection, so
// every read gets its own answer; the driver sees nothing of it.
TEST_F(FaultMatrixOnPlainTcp, StrayBytesSendTheNextRequestOnAFreshConnection) {
  FaultPeer peer(PeerFault::kPlainAnswerTwice);
  ASSERT_NO_FATAL_FAILURE(StartWithPeer(peer));
  uint16_t n = 0;
  Run(
      [&]() -> int32_t {
        ++n;
        if (WriteWord(n) != 0) return 10;
        uint16_t v = 0;
        const int32_t rc = ReadWord(&v);
        return rc != 0 ? rc : v == n ? 0 : 12;
      },
      0, {});
  // The write and the read connection each start afresh for (nearly)
  // every request; a copy still on its way when the next request goes out
  // is the one case the library cannot tell.
  EXPECT_GT(peer.connections(), static_cast<unsigned>(kCycles));
  ExpectRecoveryAfterWarmStart();
}

// Answers the framer refuses, and answers cut by a reset: the read fails
// with the status of each, and the next request connects again.
TEST_F(FaultMatrixOnPlainTcp, MalformedAnswer) {
  FaultPeer peer(PeerFault::kPlainGarbage);
  ASSERT_NO_FATAL_FAILURE(StartWithPeer(peer));
  Run([&] { return ReadWord(); }, 2, {"rc0 fhlr34 vpi1 plc01h"});
  ExpectRecoveryAfterWarmStart();
}

TEST_F(FaultMatrixOnPlainTcp, ResetInTheMiddleOfAnAnswer) {
  FaultPeer peer(PeerFault::kPlainResetMidAnswer);
  ASSERT_NO_FATAL_FAILURE(StartWithPeer(peer));
  Run([&] { return ReadBlock(600); }, 2, {"KESTA> DoRead() error reading answer"});
  ExpectRecoveryAfterWarmStart();
}

}  // namespace
}  // namespace e2e
