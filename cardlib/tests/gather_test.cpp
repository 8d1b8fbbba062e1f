// How messages go over the wire: the pieces of one message leave as DT
// TPDUs of the negotiated size (not one TPDU a piece), and an answer that
// trickles in a byte at a time is put together whole.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>
#include <vector>

#include "card_client.h"
#include "h1tcp.h"
#include "kesta/bytes.h"
#include "loopback.h"
#include "sim_process.h"

namespace {

using namespace h1tcp;
using e2e::kStationMac;
using e2e::S5Request;

// A peer that confirms with 1024-byte TPDUs, reads one message and keeps
// the data length of each of its DTs, then answers with `answer` (as given,
// a byte a send when `trickle`) and waits for the library to close.
class RecordingPeer {
 public:
  RecordingPeer(std::vector<uint8_t> answer, bool trickle) : answer_(std::move(answer)), trickle_(trickle) {
    listener_ = posix_test::ListenOnLoopback(&port_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~RecordingPeer() {
    thread_.join();
    close(listener_);
  }
  uint16_t port() const { return port_; }
  const std::vector<size_t>& dts() const { return dts_; }
  const std::vector<uint8_t>& message() const { return message_; }

 private:
  static bool ReadTpkt(int fd, std::vector<uint8_t>* tpkt) {
    tpkt->assign(4, 0);
    if (recv(fd, tpkt->data(), 4, MSG_WAITALL) != 4) return false;
    const size_t length = kesta::GetBe16(tpkt->data() + 2);
    if (length < 7) return false;
    tpkt->resize(length);
    return recv(fd, tpkt->data() + 4, length - 4, MSG_WAITALL) == static_cast<ssize_t>(length - 4);
  }
  void Serve() {
    const int fd = accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::vector<uint8_t> tpkt;
    if (ReadTpkt(fd, &tpkt) && tpkt.size() >= 10) {
      const uint8_t cc[] = {0x03, 0x00, 0x00, 0x0E, 0x09, 0xD0, tpkt[8], tpkt[9], 0x00, 0x01, 0x00, 0xC0, 0x01, 0x0A};
      send(fd, cc, sizeof cc, MSG_NOSIGNAL);
      while (ReadTpkt(fd, &tpkt) && (tpkt[5] & 0xF0) == 0xF0) {
        dts_.push_back(tpkt.size() - 7);
        message_.insert(message_.end(), tpkt.begin() + 7, tpkt.end());
        if (tpkt[6] & 0x80) break;
      }
      if (trickle_) {
        for (uint8_t b : answer_) send(fd, &b, 1, MSG_NOSIGNAL);
      } else {
        send(fd, answer_.data(), answer_.size(), MSG_NOSIGNAL);
      }
      uint8_t rest[64];
      while (recv(fd, rest, sizeof rest, 0) > 0) {
      }
    }
    close(fd);
  }

  std::vector<uint8_t> answer_;
  bool trickle_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::vector<size_t> dts_;
  std::vector<uint8_t> message_;
  std::thread thread_;
};

class Wire : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(card.ok());
    ASSERT_EQ(card.h1().H1DriverOpen(), 0);
    ASSERT_EQ(card.SetTimeout(2000), 0);
  }
  void TearDown() override { std::remove(path_.c_str()); }
  uint16_t Connect(uint16_t port) {
    e2e::WriteStationMap(path_, "0 * = 127.0.0.1:" + std::to_string(port) + "\n");
    const auto c = card.Connect(kStationMac);
    EXPECT_EQ(c.status, 0);
    return static_cast<uint16_t>(c.connection);
  }
  static std::vector<uint8_t> Dt(const std::vector<uint8_t>& data, bool eot) {
    std::vector<uint8_t> f = {0x03, 0x00, 0, 0, 0x02, 0xF0, static_cast<uint8_t>(eot ? 0x80 : 0)};
    kesta::PutBe16(f.data() + 2, static_cast<uint16_t>(data.size() + 7));
    f.insert(f.end(), data.begin(), data.end());
    return f;
  }

  e2e::CardClient card;
  std::string path_ = ::testing::TempDir() + "h1tcp_wire_" + std::to_string(getpid()) + ".cfg";
};

TEST_F(Wire, PiecesOfAMessageLeaveAsTpdusOfTheNegotiatedSize) {
  const std::vector<uint8_t> ack = Dt(S5Request(4, 0, 0, 0, 0), true);
  struct Case {
    size_t length;
    std::vector<size_t> dts;
  };
  // 256-byte pieces: 616 bytes in one DT; 2200 bytes in DTs of 1021.
  const Case cases[] = {{616, {616}}, {2200, {1021, 1021, 158}}, {256, {256}}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.length);
    std::vector<uint8_t> message = S5Request(3, 1, 9, 0, static_cast<uint16_t>((k.length - 16) / 2));
    for (size_t i = 16; i < k.length; ++i) message.push_back(static_cast<uint8_t>(i * 13));
    std::vector<uint8_t> answer;
    {
      RecordingPeer peer(ack, false);
      const uint16_t conn = Connect(peer.port());
      ASSERT_EQ(card.SendMessage(conn, message), 0u);
      EXPECT_EQ(card.ReceiveMessage(conn, &answer), 0u);
      card.h1().H1StoppeVerbindung(conn);
      EXPECT_EQ(peer.dts(), k.dts);
      EXPECT_EQ(peer.message(), message);
    }
  }
}

TEST_F(Wire, AnAnswerThatTricklesInAByteAtATimeArrivesWhole) {
  std::vector<uint8_t> data = S5Request(6, 0, 0, 0, 0);
  for (int i = 0; i < 1500; ++i) data.push_back(static_cast<uint8_t>(i * 7));
  std::vector<uint8_t> frames = Dt({data.begin(), data.begin() + 1000}, false);
  const std::vector<uint8_t> tail = Dt({data.begin() + 1000, data.end()}, true);
  frames.insert(frames.end(), tail.begin(), tail.end());
  RecordingPeer peer(frames, true);
  const uint16_t conn = Connect(peer.port());
  ASSERT_EQ(card.Send(conn, S5Request(5, 1, 9, 0, 742)), 0u);
  std::vector<uint8_t> answer;
  std::vector<size_t> pieces;
  ASSERT_EQ(card.ReceiveMessage(conn, &answer, &pieces), 0u);
  EXPECT_EQ(answer, data);
  for (size_t p : pieces) EXPECT_LE(p, 1012u);
  card.h1().H1StoppeVerbindung(conn);
}

}  // namespace

namespace {

// The map is read at every connect: what cannot be read as a map gives its
// own status at once, through the entry as the driver calls it.
TEST(MapAtConnect, AMapThatIsNoRegularFileFailsTheConnectAtOnce) {
  e2e::CardClient card;
  ASSERT_TRUE(card.ok());
  ASSERT_EQ(card.h1().H1DriverOpen(), 0);
  for (const char* path : {"/dev/zero", "/tmp"}) {
    SCOPED_TRACE(path);
    setenv("H1TCP_CONFIG", path, 1);
    const auto c = card.Connect(kStationMac);
    EXPECT_EQ(c.status, kStatusMapUnreadable);
    EXPECT_EQ(c.rc, kStatusMapUnreadable);
    EXPECT_EQ(c.connection, -1);
  }
  unsetenv("H1TCP_CONFIG");
  card.h1().H1DriverClose();
}

}  // namespace
