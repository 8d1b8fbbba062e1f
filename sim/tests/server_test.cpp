// s5sim as a program, spoken to over loopback with raw ISO-on-TCP: what it
// confirms, how it refuses what it cannot take, and how it keeps serving new
// clients while others hold connections open.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "kesta/bytes.h"
#include "kesta/iso8073/class0.h"
#include "loopback.h"

namespace s5sim {
namespace {

using namespace iso8073;
using posix_test::ChildProcess;
using posix_test::SimProcess;
using posix_test::Stream;

using Bytes = std::vector<uint8_t>;


using posix_test::SteadyMs;

// One raw client connection and what it reads of ISO-on-TCP; every wait
// bounded.
class Client : public posix_test::LoopbackClient {
 public:
  // The payload of the next TPKT; empty on close, timeout or garbage.
  Bytes ReceiveTpkt(int timeoutMs = 5000) {
    const int64_t deadline = SteadyMs() + timeoutMs;
    const Bytes header = Receive(kTpktHeaderSize, deadline);
    size_t payload = 0;
    if (header.size() != kTpktHeaderSize || !ParseTpktHeader(header.data(), &payload)) return {};
    Bytes body = Receive(payload, deadline);
    return body.size() == payload ? body : Bytes{};
  }
  // True when the peer closed (end of stream or reset) within the time.
  bool Closed(int timeoutMs = 5000) {
    const int64_t deadline = SteadyMs() + timeoutMs;
    for (;;) {
      pollfd p{fd(), POLLIN, 0};
      const int64_t left = deadline - SteadyMs();
      if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return false;
      uint8_t buffer[256];
      if (recv(fd(), buffer, sizeof buffer, 0) <= 0) return true;
    }
  }
};

ConnectTpdu Request(uint8_t sizeCode) {
  ConnectTpdu cr;
  cr.code = kTpduCr;
  cr.srcRef = 0x0123;
  cr.tpduSizeCode = sizeCode;
  cr.callingLength = 8;
  std::memcpy(cr.calling, "TAMREAD ", 8);
  cr.calledLength = 8;
  std::memcpy(cr.called, "PLC1    ", 8);
  return cr;
}

Bytes ConnectFrame(uint8_t sizeCode) {
  uint8_t frame[128];
  const size_t n = BuildConnectFrame(Request(sizeCode), frame, sizeof frame);
  return Bytes(frame, frame + n);
}

// A TPKT around `payload` as given (LI and code included).
Bytes Tpkt(const Bytes& payload) {
  Bytes frame(kTpktHeaderSize);
  PutTpktHeader(frame.data(), payload.size());
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

Bytes Dt(const Bytes& data) {
  Bytes frame(kDtFrameOverhead);
  PutDtHeader(frame.data(), data.size(), true);
  frame.insert(frame.end(), data.begin(), data.end());
  return frame;
}

Bytes Fetch(uint8_t org, uint8_t db, uint16_t start, uint16_t count) {
  Bytes r = {'S', '5', 0x10, 0x01, 0x03, 0x05, 0x03, 0x08, org, db, 0, 0, 0, 0, 0xFF, 0x02};
  kesta::PutBe16(r.data() + 10, start);
  kesta::PutBe16(r.data() + 12, count);
  return r;
}

// Connects and passes the CR; the CC's payload.
Bytes Connected(Client* c, uint16_t port) {
  if (!c->Connect(port) || !c->Send(ConnectFrame(10))) return {};
  return c->ReceiveTpkt();
}

size_t CountLines(const std::string& text, const std::string& part) {
  size_t count = 0;
  size_t from = 0;
  while (from < text.size()) {
    size_t eol = text.find('\n', from);
    if (eol == std::string::npos) eol = text.size();
    if (text.substr(from, eol - from).find(part) != std::string::npos) ++count;
    from = eol + 1;
  }
  return count;
}

// The CC confirms at most the size offered, never more; an offer below what
// class 0 allows is refused with a DR.
TEST(Server, ConfirmsTheOfferedTpduSizeOrLessAndRefusesWhatItCannotServe) {
  struct Case {
    const char* simSize;
    uint8_t offer;     // 0: no parameter
    int confirmed;     // size code of the CC; -1: a DR refuses
  } const cases[] = {
      {"1024", 0, 7},  {"1024", 7, 7},   {"1024", 10, 10}, {"1024", 11, 10}, {"1024", 13, 10},
      {"2048", 11, 11}, {"2048", 13, 11}, {"128", 10, 7},   {"1024", 6, -1},  {"1024", 1, -1},
  };
  SimProcess sim;
  for (const char* size : {"1024", "2048", "128"}) {
    ASSERT_TRUE(sim.Start({"--tpdu-size", size}));
    for (const Case& k : cases) {
      if (std::strcmp(k.simSize, size) != 0) continue;
      SCOPED_TRACE(std::string("sim ") + size + ", offer " + std::to_string(k.offer));
      Client c;
      ASSERT_TRUE(c.Connect(sim.port()));
      ASSERT_TRUE(c.Send(ConnectFrame(k.offer)));
      const Bytes answer = c.ReceiveTpkt();
      ConnectTpdu got;
      ASSERT_TRUE(ParseConnectTpdu(answer.data(), answer.size(), &got));
      if (k.confirmed < 0) {
        EXPECT_EQ(got.code, kTpduDr);
        EXPECT_EQ(answer[6], 0x82) << "reason: connection negotiation failed";
        EXPECT_TRUE(c.Closed());
      } else {
        EXPECT_EQ(got.code, kTpduCc);
        EXPECT_EQ(got.dstRef, 0x0123);
        EXPECT_EQ(got.tpduSizeCode, k.confirmed);
      }
    }
    sim.Stop();
  }
}

// Whatever a peer sends that the simulator cannot take is answered with an
// ER or a DR saying why, the connection is closed, and one line names the
// peer.
TEST(Server, MalformedInputIsAnsweredWithItsReasonThenClosed) {
  Bytes badSize = ConnectFrame(10);
  badSize[12] = 2;  // the size parameter's length
  badSize.insert(badSize.begin() + 14, 0x00);
  PutTpktHeader(badSize.data(), badSize.size() - kTpktHeaderSize);
  badSize[4] = static_cast<uint8_t>(badSize[4] + 1);
  // LI, CR, refs, class, a calling TSAP of 33 bytes.
  Bytes longTsap = {0, kTpduCr, 0, 0, 0x01, 0x23, 0, kParamCallingTsap, 33};
  longTsap.insert(longTsap.end(), 33, 'A');
  longTsap[0] = static_cast<uint8_t>(longTsap.size() - 1);
  const Bytes longCr = Tpkt(longTsap);
  Bytes badLi = Tpkt({0x09, kTpduDt, kDtEot, 'S', '5'});
  struct Case {
    const char* name;
    bool connectFirst;
    Bytes send;
    uint8_t reply;  // TPDU code of the answer
  } const cases[] = {
      {"TPDU size parameter of 2 bytes", false, badSize, kTpduEr},
      {"calling TSAP of 33 bytes", false, longCr, kTpduEr},
      {"DT before CR", false, Dt(Fetch(1, 1, 0, 1)), kTpduEr},
      {"second CR", true, ConnectFrame(10), kTpduEr},
      {"not a TPKT", false, Bytes{'G', 'E', 'T', ' ', '/', '\r', '\n', '\r', '\n'}, kTpduEr},
      {"LI beyond the TPDU", true, badLi, kTpduEr},
      {"a CC to the responder", true, Tpkt({6, kTpduCc, 0, 0, 0, 1, 0}), kTpduEr},
      {"not S5 data", true, Dt(Bytes{'X', 'Y', 0x10, 1, 3, 5, 3, 8, 1, 1, 0, 0, 0, 1, 0xFF, 2}), kTpduDr},
      {"unknown op code", true, Dt(Bytes{'S', '5', 0x10, 1, 3, 9, 3, 8, 1, 1, 0, 0, 0, 1, 0xFF, 2}), kTpduDr},
      {"short request", true, Dt(Bytes{'S', '5', 0x10, 1, 3, 5}), kTpduDr},
  };
  SimProcess sim;
  ASSERT_TRUE(sim.Start({}));
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Client c;
    if (k.connectFirst) {
      ASSERT_EQ(Connected(&c, sim.port()).at(1) & 0xF0, kTpduCc);
    } else {
      ASSERT_TRUE(c.Connect(sim.port()));
    }
    ASSERT_TRUE(c.Send(k.send));
    const Bytes answer = c.ReceiveTpkt();
    ASSERT_GE(answer.size(), 2u) << "no answer before the close";
    EXPECT_EQ(answer[1] & 0xF0, k.reply);
    EXPECT_TRUE(c.Closed());
    const std::string peer = c.Address();
    ASSERT_TRUE(sim.WaitForOutput(peer, 5000)) << sim.output();
    EXPECT_EQ(CountLines(sim.output(), peer), 1u) << sim.output();
  }
  // A readable request with a fault of its own still gets its S5 error.
  Client c;
  ASSERT_EQ(Connected(&c, sim.port()).at(1) & 0xF0, kTpduCc);
  Bytes fetch = Fetch(1, 1, 0, 1);
  fetch[2] = 0x0F;
  ASSERT_TRUE(c.Send(Dt(fetch)));
  const Bytes answer = c.ReceiveTpkt();
  ASSERT_EQ(answer.size(), 3u + 16u);
  EXPECT_EQ(answer[3 + 8], 6);
}

// The buffered reader: a request trickling in byte by byte, and two requests
// in one segment, are each answered in full.
TEST(Server, RequestsInPiecesOrBackToBackAreEachAnswered) {
  SimProcess sim;
  ASSERT_TRUE(sim.Start({"--tpdu-size", "128"}));
  Client c;
  ASSERT_EQ(Connected(&c, sim.port()).at(1) & 0xF0, kTpduCc);
  const Bytes one = Dt(Fetch(1, 1, 0, 1));
  for (uint8_t byte : one) {
    ASSERT_TRUE(c.Send(Bytes{byte}));
    usleep(1000);
  }
  Bytes answer = c.ReceiveTpkt();
  ASSERT_EQ(answer.size(), 3u + 16u + 2u);
  EXPECT_EQ(answer[2], kDtEot);
  Bytes two = Dt(Fetch(1, 1, 0, 100));
  const Bytes second = Dt(Fetch(2, 0, 0, 3));
  two.insert(two.end(), second.begin(), second.end());
  ASSERT_TRUE(c.Send(two));
  // 200 data bytes and the header in DTs of at most 125, then 3 flag bytes.
  size_t data = 0;
  for (;;) {
    answer = c.ReceiveTpkt();
    ASSERT_GE(answer.size(), 3u);
    ASSERT_LE(answer.size(), 128u);
    data += answer.size() - 3;
    if (answer[2] & kDtEot) break;
  }
  EXPECT_EQ(data, 16u + 200u);
  answer = c.ReceiveTpkt();
  ASSERT_EQ(answer.size(), 3u + 16u + 3u);
  EXPECT_EQ(answer[2], kDtEot);
}

// The threads of a process, counted from /proc.
int Threads(pid_t pid) {
  DIR* d = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

TEST(Server, IdleConnectionsAreClosedAndTheirThreadsEnd) {
  SimProcess sim;
  ASSERT_TRUE(sim.Start({"--idle-timeout", "1"}));
  const int before = Threads(sim.pid());
  Client connected;
  ASSERT_EQ(Connected(&connected, sim.port()).at(1) & 0xF0, kTpduCc);
  Client silent;
  ASSERT_TRUE(silent.Connect(sim.port()));
  // A DR says why, then the close; a generous bound, not a timing claim.
  const Bytes dr = connected.ReceiveTpkt(10000);
  ASSERT_GE(dr.size(), 2u);
  EXPECT_EQ(dr[1] & 0xF0, kTpduDr);
  EXPECT_TRUE(connected.Closed(10000));
  EXPECT_TRUE(silent.Closed(10000));
  int threads = Threads(sim.pid());
  for (int i = 0; i < 500 && threads > before; ++i) {
    usleep(10000);
    threads = Threads(sim.pid());
  }
  EXPECT_EQ(threads, before);
}

TEST(Server, ConnectionsBeyondTheLimitAreRefusedWithAReason) {
  SimProcess sim;
  ASSERT_TRUE(sim.Start({"--max-connections", "2"}));
  auto a = std::make_unique<Client>();
  Client b, c;
  ASSERT_EQ(Connected(a.get(), sim.port()).at(1) & 0xF0, kTpduCc);
  ASSERT_EQ(Connected(&b, sim.port()).at(1) & 0xF0, kTpduCc);
  const Bytes refused = Connected(&c, sim.port());
  ASSERT_GE(refused.size(), 2u);
  EXPECT_EQ(refused[1] & 0xF0, kTpduDr);
  // The reason as additional information: parameter 0xE0 behind the fixed part.
  ASSERT_GT(refused.size(), 9u);
  EXPECT_EQ(refused[6], kReasonCongestion);
  EXPECT_EQ(refused[7], kParamAdditionalInfo);
  EXPECT_EQ(std::string(refused.begin() + 9, refused.end()), "connection limit of 2 reached");
  EXPECT_TRUE(c.Closed());
  EXPECT_TRUE(sim.WaitForOutput("connection limit", 5000)) << sim.output();
  // Room again once one closes.
  a.reset();
  Bytes cc;
  for (int i = 0; i < 100; ++i) {
    Client d;
    cc = Connected(&d, sim.port());
    if (cc.size() >= 2 && (cc[1] & 0xF0) == kTpduCc) break;
    usleep(20000);
  }
  ASSERT_GE(cc.size(), 2u);
  EXPECT_EQ(cc[1] & 0xF0, kTpduCc);
}

// 70 idle connections against a descriptor limit of 64: a new client still
// gets an answer (a CC or a refusal) at once.
TEST(Server, ANewClientIsAnsweredWhateverTheDescriptorLimit) {
  ChildProcess sim;
  ASSERT_TRUE(sim.Start({"/bin/sh", "-c", "ulimit -n 64 && exec \"$0\" --listen 127.0.0.1:0",
                         S5SIM_PATH},
                        Stream::Memory(), Stream::Memory()));
  ASSERT_TRUE(sim.WaitForOutput("listening on", 5000)) << sim.Err();
  const std::string out = sim.Out();
  const uint16_t port = static_cast<uint16_t>(std::atoi(out.c_str() + out.rfind(':') + 1));
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 70; ++i) {
    idle.push_back(std::make_unique<Client>());
    ASSERT_TRUE(idle.back()->Connect(port));
  }
  Client fresh;
  const Bytes answer = Connected(&fresh, port);
  ASSERT_GE(answer.size(), 2u) << sim.Out() << sim.Err();
  const uint8_t code = answer[1] & 0xF0;
  EXPECT_TRUE(code == kTpduCc || code == kTpduDr) << int(code);
  sim.Stop(SIGTERM);
}

// Someone else cuts the image short while the simulator runs: it stops with
// a message instead of dying by SIGBUS.
TEST(Server, AnImageTruncatedWhileRunningStopsTheSimulatorWithAMessage) {
  char dir[] = "/tmp/s5sim_server_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/image.bin";
  const std::string errors = std::string(dir) + "/stderr.txt";
  SimProcess sim;
  ASSERT_TRUE(sim.Start({"--image", path}, Stream::Memory(), Stream::File(errors)));
  ASSERT_EQ(truncate(path.c_str(), 4096), 0);
  Client c;
  ASSERT_EQ(Connected(&c, sim.port()).at(1) & 0xF0, kTpduCc);
  ASSERT_TRUE(c.Send(Dt(Fetch(1, 200, 0, 1))));
  c.ReceiveTpkt(5000);
  int status = 0;
  ASSERT_TRUE(sim.WaitExit(5000, &status));
  EXPECT_EQ(status, 1);
  char text[512] = {};
  if (FILE* f = std::fopen(errors.c_str(), "r")) {
    text[std::fread(text, 1, sizeof text - 1, f)] = '\0';
    std::fclose(f);
  }
  EXPECT_NE(std::strstr(text, "truncated"), nullptr) << text;
  std::remove(errors.c_str());
  std::remove(path.c_str());
  rmdir(dir);
}

}  // namespace
}  // namespace s5sim
