// Answers nobody asked for. Fetch/Write carries no request id, so the library
// cannot tell a repeated answer from the one it waits for; what it can do is
// notice bytes that arrived while no request was outstanding and start the
// next request on a fresh connection, so that the stray bytes are never read
// as that request's answer.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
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

// How the peer misbehaves.
enum class Stray {
  kRepeatOnNextRequest,  // every answer again, just after the next request arrived
  kLateCopy,             // every answer again 50 ms after the first
};

// A controller on loopback that confirms every connection, answers each
// fetch of one word with the number of the request (counted over all
// connections), and sends stray copies as `mode` says.
class StrayPeer {
 public:
  explicit StrayPeer(Stray mode) : mode_(mode) {
    listener_ = posix_test::ListenOnLoopback(&port_, 4);
    thread_ = std::thread([this] { Serve(); });
  }
  ~StrayPeer() {
    stop_ = true;
    shutdown(listener_, SHUT_RDWR);
    if (const int fd = current_; fd >= 0) shutdown(fd, SHUT_RDWR);
    thread_.join();
    close(listener_);
  }
  uint16_t port() const { return port_; }
  int connections() const { return connections_; }
  // Answers and copies sent so far.
  int sent() const { return sent_; }

 private:
  static bool ReadTpkt(int fd, std::vector<uint8_t>* tpkt) {
    tpkt->assign(4, 0);
    if (recv(fd, tpkt->data(), 4, MSG_WAITALL) != 4) return false;
    const size_t length = kesta::GetBe16(tpkt->data() + 2);
    if (length < 7) return false;
    tpkt->resize(length);
    return recv(fd, tpkt->data() + 4, length - 4, MSG_WAITALL) == static_cast<ssize_t>(length - 4);
  }
  static std::vector<uint8_t> Answer(uint8_t value) {
    return {0x03, 0x00, 0x00, 0x19, 0x02, 0xF0, 0x80, 0x53, 0x35, 0x10, 0x01, 0x03, 0x06,
            0x0F, 0x03, 0x00, 0xFF, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, value};
  }
  void Serve() {
    while (!stop_) {
      const int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      ++connections_;
      current_ = fd;
      std::vector<uint8_t> tpkt;
      if (ReadTpkt(fd, &tpkt) && tpkt.size() >= 10) {
        const uint8_t cc[] = {0x03, 0x00, 0x00, 0x0B, 0x06, 0xD0, tpkt[8], tpkt[9], 0x00, 0x01, 0x00};
        send(fd, cc, sizeof cc, MSG_NOSIGNAL);
        std::vector<uint8_t> previous;
        while (!stop_ && ReadTpkt(fd, &tpkt)) {
          const std::vector<uint8_t> answer = Answer(static_cast<uint8_t>(++requests_));
          std::vector<uint8_t> out;
          if (mode_ == Stray::kRepeatOnNextRequest) out = previous;  // copy first, then the answer
          out.insert(out.end(), answer.begin(), answer.end());
          send(fd, out.data(), out.size(), MSG_NOSIGNAL);
          sent_ += previous.empty() || mode_ != Stray::kRepeatOnNextRequest ? 1 : 2;
          if (mode_ == Stray::kLateCopy) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
            ++sent_;
          }
          previous = answer;
        }
      }
      current_ = -1;
      close(fd);
    }
  }

  Stray mode_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> current_{-1};
  std::atomic<int> connections_{0};
  std::atomic<int> requests_{0};
  std::atomic<int> sent_{0};
  std::thread thread_;
};

class StrayAnswers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(card.ok());
    ASSERT_EQ(card.h1().H1DriverOpen(), 0);
    ASSERT_EQ(card.SetTimeout(2000), 0);
  }
  void TearDown() override {
    card.h1().H1DriverClose();
    std::remove(path_.c_str());
  }
  uint16_t Connect(uint16_t port) {
    e2e::WriteStationMap(path_, "0 080006010203 = 127.0.0.1:" + std::to_string(port) + "\n");
    const auto c = card.Connect(kStationMac);
    EXPECT_EQ(c.status, 0);
    return static_cast<uint16_t>(c.connection);
  }
  // One fetch; the value of its answer, or -1.
  int Fetch(uint16_t conn) {
    if (card.Send(conn, S5Request(5, 1, 1, 0, 1)) != 0) return -1;
    std::vector<uint8_t> answer;
    if (card.ReceiveMessage(conn, &answer) != 0 || answer.size() != 18) return -1;
    return answer[17];
  }
  static void WaitUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 400 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  e2e::CardClient card;
  std::string path_ = ::testing::TempDir() + "h1tcp_stray_" + std::to_string(getpid()) + ".cfg";
};

TEST_F(StrayAnswers, ARepeatedAnswerIsNeverTakenForTheRequestAfterIt) {
  StrayPeer peer(Stray::kRepeatOnNextRequest);
  const uint16_t conn = Connect(peer.port());
  EXPECT_EQ(Fetch(conn), 1);
  // The copy of answer 1 comes in front of answer 2, right behind our
  // request: nothing tells them apart, and the copy is taken (the limit of
  // the protocol). Answer 2 itself then waits unasked for ...
  EXPECT_EQ(Fetch(conn), 1);
  WaitUntil([&] { return peer.sent() == 3; });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // ... and the next request goes out on a new connection instead of
  // taking it.
  EXPECT_EQ(Fetch(conn), 3);
  EXPECT_EQ(peer.connections(), 2);
}

TEST_F(StrayAnswers, ALateCopyRestartsTheConnectionBeforeTheNextRequest) {
  StrayPeer peer(Stray::kLateCopy);
  const uint16_t conn = Connect(peer.port());
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Fetch(conn), i + 1);
    WaitUntil([&] { return peer.sent() == 2 * (i + 1); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(peer.connections(), 3);
}

}  // namespace
