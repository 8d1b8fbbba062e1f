// s5sim's plain-TCP Fetch/Write (--tcp), spoken to by raw clients on
// loopback: every operation, ports with one role, what it refuses, its fault
// options, and the controller's pace (--scan-ms) on plain TCP and on
// ISO-on-TCP.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "child_process.h"
#include "kesta/bytes.h"
#include "kesta/iso8073/class0.h"
#include "loopback.h"
#include "tcp/s5_stream.h"

namespace s5sim {
namespace {

using posix_test::SimProcess;
using Bytes = std::vector<uint8_t>;

using posix_test::SteadyMs;

// One raw TCP connection and what it reads of plain-TCP Fetch/Write; every
// wait bounded by a deadline.
class Client : public posix_test::LoopbackClient {
 public:
  explicit Client(uint16_t port) { Connect(port); }
  // Up to `n` bytes; fewer when the peer closed or 5 s passed.
  Bytes Receive(size_t n) { return LoopbackClient::Receive(n, SteadyMs() + 5000); }
  // One whole answer to `request`, found by the S5 stream framer.
  Bytes Answer(const Bytes& request) {
    s5tcp::S5AnswerShape shape;
    s5tcp::S5Found found;
    if (!s5tcp::S5ExpectAnswer(request.data(), request.size(), &shape, &found)) return {};
    Bytes got = Receive(s5tcp::kS5HeaderBytes);
    if (got.size() == s5tcp::kS5HeaderBytes && got[s5tcp::kS5AtError] == 0 && shape.dataBytes != 0) {
      const Bytes data = Receive(shape.dataBytes);
      got.insert(got.end(), data.begin(), data.end());
    }
    found = s5tcp::S5FindAnswer(shape, got.data(), got.size());
    return found.status == s5tcp::S5Status::kComplete && found.length == got.size() ? got : Bytes{};
  }
  // True when the peer closed within 5 s; what came before the close is
  // left in `*before`.
  bool Closed(Bytes* before = nullptr) {
    const Bytes rest = Receive(1 << 20);
    if (before != nullptr) *before = rest;
    pollfd p{fd(), POLLIN, 0};
    uint8_t byte = 0;
    return poll(&p, 1, 0) == 1 && recv(fd(), &byte, 1, MSG_DONTWAIT) <= 0;
  }
};

Bytes Request(uint8_t op, uint8_t org, uint8_t db, uint16_t start, uint16_t length, const Bytes& data = {}) {
  Bytes r = {'S', '5', 0x10, 0x01, 0x03, op, 0x03, 0x08, org, db, 0, 0, 0, 0, 0xFF, 0x02};
  kesta::PutBe16(r.data() + 10, start);
  kesta::PutBe16(r.data() + 12, length);
  r.insert(r.end(), data.begin(), data.end());
  return r;
}

Bytes Fetch(uint8_t org, uint8_t db, uint16_t start, uint16_t length) {
  return Request(s5tcp::kS5OpFetch, org, db, start, length);
}

Bytes Write(uint8_t org, uint8_t db, uint16_t start, const Bytes& data) {
  const uint16_t units = static_cast<uint16_t>(org == 1 ? data.size() / 2 : data.size());
  return Request(s5tcp::kS5OpWrite, org, db, start, units, data);
}

// A simulator with one plain-TCP listener per role ("" for both).
bool StartWithPlain(SimProcess* sim, std::vector<std::string> args, const std::vector<std::string>& roles,
                    std::vector<uint16_t>* ports) {
  for (const std::string& role : roles) {
    args.insert(args.end(), {"--tcp", "127.0.0.1:0"});
    if (!role.empty()) args.insert(args.end(), {"--tcp-role", role});
  }
  if (!sim->Start(args)) return false;
  *ports = sim->PlainTcpPorts(roles.size());
  return ports->size() == roles.size();
}

TEST(PlainTcp, ServesEveryOperationOnOneConnectionAndCountsThem) {
  SimProcess sim;
  std::vector<uint16_t> ports;
  ASSERT_TRUE(StartWithPlain(&sim, {"--verbose", "--db", "9=0", "--db", "5=4"}, {""}, &ports));
  Client c(ports[0]);
  ASSERT_TRUE(c.ok());
  struct Case {
    const char* name;
    Bytes write;  // empty: none
    Bytes fetch;
    uint8_t error;
    Bytes data;  // what the fetch returns
  } const cases[] = {
      {"data words", Write(1, 5, 1, {0x12, 0x34, 0x56, 0x78}), Fetch(1, 5, 0, 3), 0, {0, 0, 0x12, 0x34, 0x56, 0x78}},
      {"flag bytes", Write(2, 0, 200, {7, 8, 9}), Fetch(2, 0, 201, 2), 0, {8, 9}},
      {"output bytes", Write(4, 0, 127, {0xAB}), Fetch(4, 0, 127, 1), 0, {0xAB}},
      {"input bytes", {}, Fetch(3, 0, 0, 4), 0, {0, 0, 0, 0}},
      {"no such block", {}, Fetch(1, 9, 0, 1), 2, {}},
      {"past the block's end", {}, Fetch(1, 5, 3, 2), 3, {}},
      {"unknown org id", {}, Fetch(7, 0, 0, 1), 1, {}},
  };
  int served = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    if (!k.write.empty()) {
      ASSERT_TRUE(c.Send(k.write));
      const Bytes ack = c.Answer(k.write);
      ASSERT_EQ(ack.size(), 16u);
      EXPECT_EQ(ack[s5tcp::kS5AtOpCode], s5tcp::kS5OpWriteAck);
      EXPECT_EQ(ack[s5tcp::kS5AtError], 0);
      ++served;
    }
    ASSERT_TRUE(c.Send(k.fetch));
    const Bytes answer = c.Answer(k.fetch);
    ASSERT_GE(answer.size(), 16u) << "no whole answer";
    EXPECT_EQ(answer[s5tcp::kS5AtOpCode], s5tcp::kS5OpFetchAnswer);
    EXPECT_EQ(answer[s5tcp::kS5AtError], k.error);
    EXPECT_EQ(Bytes(answer.begin() + 16, answer.end()), k.data);
    ++served;
  }
  // A write too short for its length field waits for the rest: sent in two
  // pieces, it is still one request.
  const Bytes split = Write(1, 5, 0, {1, 2});
  ASSERT_TRUE(c.Send(Bytes(split.begin(), split.begin() + 17)));
  ASSERT_TRUE(c.Send(Bytes(split.begin() + 17, split.end())));
  EXPECT_EQ(c.Answer(split).size(), 16u);
  ++served;
  c.EndSending();
  EXPECT_TRUE(c.Closed());
  EXPECT_TRUE(sim.WaitForOutput("served " + std::to_string(served) + " requests", 5000)) << sim.output();
}

// A fetch port and a write port on one controller: what one writes the other
// reads; each refuses the other operation and closes, with one line.
TEST(PlainTcp, PortsWithARoleServeTheirOperationAndRefuseTheOther) {
  SimProcess sim;
  std::vector<uint16_t> ports;
  ASSERT_TRUE(StartWithPlain(&sim, {}, {"fetch", "write"}, &ports));
  const Bytes write = Write(2, 0, 10, {0x5A});
  Client writer(ports[1]);
  ASSERT_TRUE(writer.Send(write));
  ASSERT_EQ(writer.Answer(write).size(), 16u);
  Client reader(ports[0]);
  const Bytes fetch = Fetch(2, 0, 10, 1);
  ASSERT_TRUE(reader.Send(fetch));
  const Bytes answer = reader.Answer(fetch);
  ASSERT_EQ(answer.size(), 17u);
  EXPECT_EQ(answer[16], 0x5A);

  struct Case {
    uint16_t port;
    Bytes request;
    const char* line;
  } const refused[] = {
      {ports[0], Write(2, 0, 10, {0x00}), "refused: write request on a fetch port"},
      {ports[1], Fetch(2, 0, 10, 1), "refused: fetch request on a write port"},
  };
  for (const Case& k : refused) {
    SCOPED_TRACE(k.line);
    Client c(k.port);
    ASSERT_TRUE(c.Send(k.request));
    Bytes before;
    EXPECT_TRUE(c.Closed(&before));
    EXPECT_TRUE(before.empty());
    EXPECT_TRUE(sim.WaitForOutput(c.Address() + ": " + k.line, 5000)) << sim.output();
  }
  // The refused write changed nothing.
  ASSERT_TRUE(reader.Send(fetch));
  EXPECT_EQ(reader.Answer(fetch).at(16), 0x5A);
}

// What cannot be a request gets an S5 error answer when its op code says
// which answer the peer waits for, then the close, and one line each.
TEST(PlainTcp, MalformedInputIsRefusedWithOneLineAndAnErrorWhereReadable) {
  Bytes badLength = Fetch(1, 1, 0, 1);
  badLength[2] = 0x0F;
  const Bytes good = Fetch(1, 1, 0, 1);
  Bytes writeBadLength = Write(2, 0, 0, {1});
  writeBadLength[2] = 0x11;
  struct Case {
    const char* name;
    Bytes send;
    bool endSending;  // a short request followed by our close
    int answerOp;     // -1: no answer before the close
    uint8_t error;
  } const cases[] = {
      {"not S5", Bytes{'G', 'E', 'T', ' ', '/', '\r', '\n'}, false, -1, 0},
      {"a TPKT", Bytes{0x03, 0x00, 0x00, 0x16, 0x11, 0xE0}, false, -1, 0},
      {"fetch with header length 15", badLength, false, s5tcp::kS5OpFetchAnswer, 6},
      {"write with header length 17", writeBadLength, false, s5tcp::kS5OpWriteAck, 6},
      {"unknown op code", Request(9, 1, 1, 0, 1), false, -1, 0},
      {"write to an unknown org id", Write(9, 0, 0, {1}), false, s5tcp::kS5OpWriteAck, 1},
      {"half a fetch header, then a close", Bytes(good.begin(), good.begin() + 8), true,
       s5tcp::kS5OpFetchAnswer, 6},
      {"a write without its data, then a close", Request(s5tcp::kS5OpWrite, 1, 1, 0, 4), true,
       s5tcp::kS5OpWriteAck, 6},
      {"three bytes, then a close", Bytes{'S', '5', 0x10}, true, -1, 0},
  };
  SimProcess sim;
  std::vector<uint16_t> ports;
  ASSERT_TRUE(StartWithPlain(&sim, {}, {""}, &ports));
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Client c(ports[0]);
    ASSERT_TRUE(c.Send(k.send));
    if (k.endSending) c.EndSending();
    Bytes before;
    EXPECT_TRUE(c.Closed(&before));
    if (k.answerOp < 0) {
      EXPECT_TRUE(before.empty());
    } else {
      ASSERT_EQ(before.size(), 16u);
      EXPECT_EQ(before[s5tcp::kS5AtOpCode], k.answerOp);
      EXPECT_EQ(before[s5tcp::kS5AtError], k.error);
    }
    const std::string peer = c.Address();
    ASSERT_TRUE(sim.WaitForOutput(peer + ": refused: ", 5000)) << sim.output();
    const std::string out = sim.output();
    EXPECT_EQ(out.find(peer), out.rfind(peer)) << "one line per connection\n" << out;
  }
}

// The fault options act on plain-TCP connections as on ISO-on-TCP ones.
TEST(PlainTcp, FaultOptionsCutAnswersAndConnections) {
  const Bytes fetch = Fetch(1, 1, 0, 8);  // a 32-byte answer
  struct Case {
    std::vector<std::string> args;
    size_t wholeAnswers;  // before the cut
    bool cut;             // the next request ends the connection
    size_t cutBytes;      // of the next answer
    int exitCode;         // -1: the simulator keeps running
  } const cases[] = {
      {{"--drop-after", "2"}, 2, true, 0, -1},
      {{"--drop-mid-answer"}, 0, true, 16, -1},
      {{"--exit-mid-answer"}, 0, true, 16, 3},
      {{"--delay", "50"}, 3, false, 0, -1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.args[0]);
    SimProcess sim;
    std::vector<uint16_t> ports;
    ASSERT_TRUE(StartWithPlain(&sim, k.args, {""}, &ports));
    Client c(ports[0]);
    for (size_t i = 0; i < k.wholeAnswers; ++i) {
      ASSERT_TRUE(c.Send(fetch));
      ASSERT_EQ(c.Answer(fetch).size(), 32u) << "answer " << i;
    }
    if (!k.cut) continue;
    c.Send(fetch);
    Bytes before;
    EXPECT_TRUE(c.Closed(&before));
    EXPECT_EQ(before.size(), k.cutBytes);
    if (k.exitCode >= 0) {
      int code = 0;
      ASSERT_TRUE(sim.WaitExit(5000, &code));
      EXPECT_EQ(code, k.exitCode);
    }
  }
}

// ISO-on-TCP: a connection and its CC, then `requests` as DTs in one send.
bool SendIso(Client* c, const std::vector<Bytes>& requests) {
  iso8073::ConnectTpdu cr;
  cr.code = iso8073::kTpduCr;
  cr.srcRef = 1;
  cr.tpduSizeCode = 10;
  uint8_t frame[128];
  const size_t n = iso8073::BuildConnectFrame(cr, frame, sizeof frame);
  if (!c->Send(Bytes(frame, frame + n)) || c->Receive(n).size() < iso8073::kTpktHeaderSize + 7) return false;
  Bytes all;
  for (const Bytes& r : requests) {
    const size_t at = all.size();
    all.resize(at + iso8073::kDtFrameOverhead);
    iso8073::PutDtHeader(all.data() + at, r.size(), true);
    all.insert(all.end(), r.begin(), r.end());
  }
  return c->Send(all);
}

// Two requests sent back to back are taken up one after the other, so the
// second waits for the end of a later cycle than the first: its answer
// comes at least one cycle after the first's. Only that lower bound is
// asserted, on plain TCP and on ISO-on-TCP.
TEST(PlainTcp, ScanTimeHoldsEachAnswerUntilTheEndOfACycle) {
  constexpr int kScanMs = 300;
  SimProcess sim;
  std::vector<uint16_t> ports;
  ASSERT_TRUE(StartWithPlain(&sim, {"--scan-ms", std::to_string(kScanMs)}, {""}, &ports));
  const Bytes fetch = Fetch(2, 0, 0, 1);
  for (const bool iso : {false, true}) {
    SCOPED_TRACE(iso ? "ISO-on-TCP" : "plain TCP");
    Client c(iso ? sim.port() : ports[0]);
    // Measured from the send, so a slow test process only lengthens it: the
    // second request is taken up after the first is answered, at the end of
    // a cycle, and answered at the end of the next one.
    const int64_t sent = SteadyMs();
    if (iso) {
      ASSERT_TRUE(SendIso(&c, {fetch, fetch}));
    } else {
      Bytes two = fetch;
      two.insert(two.end(), fetch.begin(), fetch.end());
      ASSERT_TRUE(c.Send(two));
    }
    const size_t answerBytes = 16 + 1 + (iso ? iso8073::kDtFrameOverhead : 0);
    ASSERT_EQ(c.Receive(answerBytes).size(), answerBytes);
    ASSERT_EQ(c.Receive(answerBytes).size(), answerBytes);
    EXPECT_GE(SteadyMs() - sent, kScanMs - 20);
  }
}

}  // namespace
}  // namespace s5sim
