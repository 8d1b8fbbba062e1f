// The traffic trace: off by default; when H1TCP_TRACE names a file, every
// frame of a session against the simulator lands there as pcapng that
// tshark reads with no malformed frame. A trace that cannot be written
// never fails a transfer.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "card_client.h"
#include "child_process.h"
#include "h1tcp.h"
#include "kesta/bytes.h"
#include "sim_process.h"

namespace {

using namespace h1tcp;
using e2e::kStationMac;
using e2e::S5Request;

class Trace : public ::testing::Test {
 protected:
  void TearDown() override {
    unsetenv("H1TCP_TRACE");
    std::remove(map_.c_str());
    std::remove(trace_.c_str());
  }
  // A session: a write in pieces, its read back, a large answer, and the
  // end of the connection. False when any transfer fails.
  bool Session(uint16_t port) {
    e2e::CardClient card;
    if (!card.ok() || card.h1().H1DriverOpen() != 0 || card.SetTimeout(2000) != 0) return false;
    e2e::WriteStationMap(map_, "0 * = 127.0.0.1:" + std::to_string(port) + "\n");
    const auto c = card.Connect(kStationMac);
    if (c.status != 0) return false;
    const auto conn = static_cast<uint16_t>(c.connection);
    std::vector<uint8_t> write = S5Request(3, 1, 9, 0, 300);
    for (int i = 0; i < 600; ++i) write.push_back(static_cast<uint8_t>(i));
    std::vector<uint8_t> answer;
    bool ok = card.SendMessage(conn, write) == 0 && card.ReceiveMessage(conn, &answer) == 0 &&
              answer.size() == 16;
    ok = ok && card.Send(conn, S5Request(5, 1, 9, 0, 2072)) == 0 &&
         card.ReceiveMessage(conn, &answer) == 0 && answer.size() == 16 + 4144;
    card.h1().H1StoppeVerbindung(conn);
    card.h1().H1DriverClose();
    return ok;
  }
  // One line per frame of the trace as tshark decodes it, TPKT on `port`:
  // the COTP type codes, the malformed mark, and the expert severities.
  struct Frame {
    std::string cotpTypes, malformed, severities;
  };
  std::vector<Frame> Tshark(uint16_t port) {
    const auto r = posix_test::RunProgram({"/usr/bin/tshark", "-n", "-r", trace_, "-d",
                                           "tcp.port==" + std::to_string(port) + ",tpkt", "-T", "fields",
                                           "-e", "cotp.type", "-e", "_ws.malformed", "-e",
                                           "_ws.expert.severity"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::vector<Frame> frames;
    size_t at = 0;
    while (at < r.out.size()) {
      size_t end = r.out.find('\n', at);
      if (end == std::string::npos) end = r.out.size();
      const std::string line = r.out.substr(at, end - at);
      const size_t tab1 = line.find('\t');
      const size_t tab2 = tab1 == std::string::npos ? std::string::npos : line.find('\t', tab1 + 1);
      if (tab2 != std::string::npos) {
        frames.push_back({line.substr(0, tab1), line.substr(tab1 + 1, tab2 - tab1 - 1), line.substr(tab2 + 1)});
      }
      at = end + 1;
    }
    return frames;
  }

  std::string map_ = ::testing::TempDir() + "h1tcp_trace_" + std::to_string(getpid()) + ".cfg";
  std::string trace_ = ::testing::TempDir() + "h1tcp_trace_" + std::to_string(getpid()) + ".pcapng";
};

TEST_F(Trace, ASessionOpensInTsharkWithNoMalformedFrame) {
  posix_test::SimProcess sim;
  ASSERT_TRUE(sim.Start({"--db", "9=4096", "--tpdu-size", "256"}));
  // Off by default: no file appears.
  ASSERT_TRUE(Session(sim.port()));
  struct stat st;
  EXPECT_NE(stat(trace_.c_str(), &st), 0);

  setenv("H1TCP_TRACE", trace_.c_str(), 1);
  ASSERT_TRUE(Session(sim.port()));
  ASSERT_EQ(stat(trace_.c_str(), &st), 0);
  // CR, CC, the gathered write, its acknowledgement, the fetch, the answer's
  // DTs, DR: COTP frames both ways, and nothing tshark calls malformed.
  // tshark gives each expert severity as its number; 8388608 is "error".
  size_t cotp = 0, requests = 0;
  for (const Frame& f : Tshark(sim.port())) {
    SCOPED_TRACE(f.cotpTypes);
    if (!f.cotpTypes.empty()) ++cotp;
    if (f.cotpTypes.find("0x0e") != std::string::npos) ++requests;
    EXPECT_EQ(f.malformed, "");
    EXPECT_EQ(f.severities.find("8388608"), std::string::npos);
  }
  EXPECT_GE(cotp, 7u);
  EXPECT_EQ(requests, 1u);
}

TEST_F(Trace, ATraceThatCannotBeWrittenNeverFailsATransfer) {
  posix_test::SimProcess sim;
  ASSERT_TRUE(sim.Start({"--db", "9=4096"}));
  const std::string fifo = trace_ + ".fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {::testing::TempDir(), fifo, std::string("/nonexistent/dir/t.pcapng")}) {
    SCOPED_TRACE(path);
    setenv("H1TCP_TRACE", path.c_str(), 1);
    EXPECT_TRUE(Session(sim.port()));
  }
  unlink(fifo.c_str());
}

// A symbolic link as the trace path is refused: the file it points at is
// neither overwritten nor created, and transfers go on without a trace.
TEST_F(Trace, ASymbolicLinkIsNeverFollowed) {
  posix_test::SimProcess sim;
  ASSERT_TRUE(sim.Start({"--db", "9=4096"}));
  const std::string target = trace_ + ".target";
  const std::string link = trace_ + ".link";
  const std::string kept = "not a trace\n";
  for (const bool targetExists : {true, false}) {
    SCOPED_TRACE(targetExists ? "link to a file" : "dangling link");
    std::remove(target.c_str());
    if (targetExists) {
      std::FILE* f = std::fopen(target.c_str(), "wb");
      ASSERT_NE(f, nullptr);
      std::fputs(kept.c_str(), f);
      std::fclose(f);
    }
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    setenv("H1TCP_TRACE", link.c_str(), 1);
    EXPECT_TRUE(Session(sim.port()));
    struct stat st;
    if (targetExists) {
      std::FILE* f = std::fopen(target.c_str(), "rb");
      ASSERT_NE(f, nullptr);
      char text[64] = {};
      const size_t n = std::fread(text, 1, sizeof text - 1, f);
      std::fclose(f);
      EXPECT_EQ(std::string(text, n), kept);
    } else {
      EXPECT_NE(lstat(target.c_str(), &st), 0);
    }
    unlink(link.c_str());
  }
  std::remove(target.c_str());
}

}  // namespace
