// The plain-TCP transport through the card library's entries: the routing of a station's two connections to the fetch and the
// write port, answers handed over in pieces, error answers, and a session's
// trace as tshark reads it.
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
#include "sim_process.h"

namespace {

using e2e::CardClient;
using e2e::kStationMac;
using e2e::S5Request;
using posix_test::SimProcess;

class PlainTcp : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(card.ok());
    ASSERT_EQ(card.h1().H1DriverOpen(), 0);
    ASSERT_EQ(card.SetTimeout(3000), 0);
  }
  void TearDown() override {
    for (int16_t c : open_) card.h1().H1StoppeVerbindung(static_cast<uint16_t>(c));
    card.h1().H1DriverClose();
    unsetenv("H1TCP_TRACE");
    unsetenv("H1TCP_CONFIG");
    std::remove(map_.c_str());
    std::remove(trace_.c_str());
  }
  // A simulator with one plain-TCP listener per role ("" for both).
  std::vector<uint16_t> StartSim(const std::vector<std::string>& roles) {
    std::vector<std::string> args = {"--db", "9=4096", "--db", "20=0"};
    for (const std::string& role : roles) {
      args.insert(args.end(), {"--tcp", "127.0.0.1:0"});
      if (!role.empty()) args.insert(args.end(), {"--tcp-role", role});
    }
    if (!sim.Start(args)) return {};
    return sim.PlainTcpPorts(roles.size());
  }
  void Map(const std::string& target) { e2e::WriteStationMap(map_, "0 * = " + target + "\n"); }
  uint16_t Connect(const char* ownTsap) {
    const auto c = card.Connect(kStationMac, ownTsap);
    EXPECT_EQ(c.status, 0) << ownTsap;
    if (c.status != 0) return 0;
    open_.push_back(c.connection);
    return static_cast<uint16_t>(c.connection);
  }
  // A write of `words` data words to DB 9 and its acknowledgement; the
  // status of the acknowledgement, or of the send that failed.
  uint32_t Write(uint16_t conn, uint16_t words, uint8_t seed) {
    std::vector<uint8_t> request = S5Request(3, 1, 9, 0, words);
    for (size_t i = 0; i < 2u * words; ++i) request.push_back(static_cast<uint8_t>(seed + i));
    if (const uint32_t status = card.SendMessage(conn, request); status != 0) return status;
    std::vector<uint8_t> ack;
    const uint32_t status = card.ReceiveMessage(conn, &ack);
    EXPECT_TRUE(status != 0 || ack.size() == 16) << ack.size();
    return status;
  }

  CardClient card;
  SimProcess sim;
  std::vector<int16_t> open_;
  std::string map_ = ::testing::TempDir() + "plain_tcp_" + std::to_string(getpid()) + ".cfg";
  std::string trace_ = ::testing::TempDir() + "plain_tcp_" + std::to_string(getpid()) + ".pcapng";
};

// The largest answer the driver asks for comes in pieces of at most 1012
// bytes, status 12 on all but the last, and ends where the request said.
TEST_F(PlainTcp, LargestBlocksInPiecesAndErrorAnswersAsTheirHeader) {
  const std::vector<uint16_t> ports = StartSim({""});
  ASSERT_EQ(ports.size(), 1u);
  Map("tcp:127.0.0.1:" + std::to_string(ports[0]));
  const uint16_t conn = Connect("READ    ");
  ASSERT_NE(conn, 0);
  ASSERT_EQ(Write(conn, 2072, 7), 0u);
  ASSERT_EQ(card.Send(conn, S5Request(5, 1, 9, 0, 2072)), 0u);
  std::vector<uint8_t> answer;
  std::vector<size_t> pieces;
  ASSERT_EQ(card.ReceiveMessage(conn, &answer, &pieces), 0u);
  ASSERT_EQ(answer.size(), 16u + 4144u);
  EXPECT_EQ(answer[8], 0);  // error number
  for (size_t i = 0; i < 4144; ++i) ASSERT_EQ(answer[16 + i], static_cast<uint8_t>(7 + i)) << i;
  EXPECT_EQ(pieces, (std::vector<size_t>{1012, 1012, 1012, 1012, 112}));

  // A fetch from a data block that is not there: the header alone, and the
  // connection carries the next request.
  ASSERT_EQ(card.Send(conn, S5Request(5, 1, 20, 0, 100)), 0u);
  ASSERT_EQ(card.ReceiveMessage(conn, &answer), 0u);
  ASSERT_EQ(answer.size(), 16u);
  EXPECT_NE(answer[8], 0);
  ASSERT_EQ(card.Send(conn, S5Request(5, 1, 9, 0, 1)), 0u);
  ASSERT_EQ(card.ReceiveMessage(conn, &answer), 0u);
  EXPECT_EQ(answer.size(), 18u);
}

// With a port for each connection, the write connection is the one whose
// calling TSAP the map line names (TAMWRITE unless WTSAP= says otherwise).
// The simulator serves each port for one kind of request only and closes
// a connection that brings the other, so a connection on the wrong port
// fails.
TEST_F(PlainTcp, TheCallingTsapSendsEachConnectionToItsPort) {
  const std::vector<uint16_t> ports = StartSim({"fetch", "write"});
  ASSERT_EQ(ports.size(), 2u);
  const std::string both = "tcp:127.0.0.1:" + std::to_string(ports[0]) + "," + std::to_string(ports[1]);
  struct Case {
    std::string target;
    const char* readTsap;
    const char* writeTsap;
  };
  const Case cases[] = {
      {both, "TAMREAD ", "TAMWRITE"},
      {both + " WTSAP=WRITE", "READ    ", "WRITE   "},
      {both + " WTSAP=W", "TAMWRITE", "W       "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Map(c.target);
    const uint16_t reader = Connect(c.readTsap);
    const uint16_t writer = Connect(c.writeTsap);
    ASSERT_NE(reader, 0);
    ASSERT_NE(writer, 0);
    EXPECT_EQ(Write(writer, 1, 0x40), 0u);
    ASSERT_EQ(card.Send(reader, S5Request(5, 1, 9, 0, 1)), 0u);
    std::vector<uint8_t> answer;
    EXPECT_EQ(card.ReceiveMessage(reader, &answer), 0u);
    EXPECT_EQ(answer.size(), 18u);
  }
  // The rule the other way round: the write goes to the fetch port, which
  // refuses it, and the connection says so with the status of its end.
  Map(both + " WTSAP=READ");
  const uint16_t writer = Connect("WRITE   ");
  ASSERT_NE(writer, 0);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(Write(writer, 1, 0x40), h1tcp::kStatusPeerClosed);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("H1DLLNT tcp:127.0.0.1:" + std::to_string(ports[0]) +
                     ": a write request on the fetch port"),
            std::string::npos)
      << log;
}

// A session's trace: TCP segments that tshark decodes as Fetch/Write (its
// H1 dissector finds them by their "S5" header), none malformed, and no
// TPKT or COTP anywhere.
TEST_F(PlainTcp, TheTraceDecodesAsFetchWriteWithNothingMalformed) {
  const std::vector<uint16_t> ports = StartSim({""});
  ASSERT_EQ(ports.size(), 1u);
  setenv("H1TCP_TRACE", trace_.c_str(), 1);
  card.h1().H1DriverClose();
  ASSERT_EQ(card.h1().H1DriverOpen(), 0);  // the trace opens here
  Map("tcp:127.0.0.1:" + std::to_string(ports[0]));
  const uint16_t conn = Connect("READ    ");
  ASSERT_NE(conn, 0);
  ASSERT_EQ(Write(conn, 300, 1), 0u);
  ASSERT_EQ(card.Send(conn, S5Request(5, 1, 9, 0, 2072)), 0u);
  std::vector<uint8_t> answer;
  ASSERT_EQ(card.ReceiveMessage(conn, &answer), 0u);
  card.h1().H1DriverClose();  // the trace is complete

  const auto r = posix_test::RunProgram({"/usr/bin/tshark", "-n", "-r", trace_, "-T", "fields", "-e",
                                         "frame.protocols", "-e", "_ws.malformed", "-e",
                                         "_ws.expert.severity"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  size_t frames = 0, h1 = 0;
  for (size_t at = 0, end; at < r.out.size(); at = end + 1) {
    end = r.out.find('\n', at);
    if (end == std::string::npos) end = r.out.size();
    const std::string line = r.out.substr(at, end - at);
    SCOPED_TRACE(line);
    ++frames;
    if (line.find(":h1") != std::string::npos) ++h1;
    // tshark gives each expert severity as its number; 8388608 is "error".
    EXPECT_EQ(line.find("malformed"), std::string::npos);
    EXPECT_EQ(line.find("8388608"), std::string::npos);
    EXPECT_EQ(line.find("tpkt"), std::string::npos);
    EXPECT_EQ(line.find("cotp"), std::string::npos);
  }
  // The write, its acknowledgement, the fetch and its answer (in segments).
  EXPECT_GE(h1, 4u) << r.out;
  EXPECT_EQ(h1, frames) << r.out;
}

}  // namespace
