// The class 4 state machine on a fake link and a fake clock: two
// transports, an initiator (the card library's side) and a responder (the
// simulator's side), joined by a wire the test controls frame by frame.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <algorithm>
#include <functional>
#include <utility>
#include <random>
#include <string>
#include <vector>

#include "transport.h"

namespace h1link {
namespace {

const uint8_t kMacA[6] = {0x02, 0, 0, 0, 0, 0x0A};
const uint8_t kMacB[6] = {0x08, 0x00, 0x06, 0x01, 0x02, 0x03};

using Frame = std::vector<uint8_t>;

// Frames one side sent, waiting to be carried to the other side.
struct FakeLink : Link {
  std::deque<Frame> queue;
  std::vector<Frame> all;
  void SendFrame(const uint8_t* frame, size_t length) override {
    queue.emplace_back(frame, frame + length);
    all.emplace_back(frame, frame + length);
  }
};

Tpdu Decoded(const Frame& f) {
  FrameView v;
  Tpdu t;
  if (ParseFrame(f.data(), f.size(), &v)) DecodeTpdu(v.tpdu, v.tpduLength, &t);
  return t;
}

std::vector<uint8_t> Bytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

class Wire : public ::testing::Test {
 protected:
  Wire() : a(linkA, kMacA, timers), b(linkB, kMacB, timers) {}

  void SetUp() override {
    b.SetAccept([this](const Tpdu& cr, const uint8_t*) -> uint8_t {
      lastCr = cr;
      return refuse;
    });
  }

  // What the wire does with each frame: deliver it (true) or drop it.
  // Tests replace it to lose, duplicate or reorder.
  std::function<bool(bool fromA, const Frame&)> pass = [](bool, const Frame&) { return true; };

  // Carries frames both ways until none is left in flight (bounded).
  void Settle() {
    for (int round = 0; round < 1000 && (!linkA.queue.empty() || !linkB.queue.empty()); ++round) {
      Carry(linkA, b, true);
      Carry(linkB, a, false);
    }
  }
  void Carry(FakeLink& from, Transport& to, bool fromA) {
    std::deque<Frame> frames;
    frames.swap(from.queue);
    for (const Frame& f : frames) {
      if (pass(fromA, f)) to.OnFrame(f.data(), f.size(), now);
    }
  }
  // Time passes in steps of 10 ms; both sides run their timers and the
  // wire carries what they send.
  void Advance(uint64_t ms) {
    for (uint64_t t = 0; t < ms; t += 10) {
      now += 10;
      a.Tick(now);
      b.Tick(now);
      Settle();
    }
  }

  // Connects and lets the CR, CC and AK cross; the responder's id in `*peer`.
  int Open(int* peer) {
    const int id = a.Connect(kMacB, reinterpret_cast<const uint8_t*>("TAMREAD "), 8,
                             reinterpret_cast<const uint8_t*>("TAMBOR  "), 8, now);
    Settle();
    const std::vector<int> accepted = b.TakeAccepted();
    *peer = accepted.empty() ? -1 : accepted.back();
    return id;
  }

  std::vector<Frame> SentBy(const FakeLink& l, uint8_t code) {
    std::vector<Frame> out;
    for (const Frame& f : l.all) {
      if (Decoded(f).code == code) out.push_back(f);
    }
    return out;
  }

  Settings timers;
  FakeLink linkA, linkB;
  Transport a, b;
  uint64_t now = 1000;
  uint8_t refuse = 0;
  Tpdu lastCr;
};

TEST_F(Wire, ConnectNegotiatesAndMessagesCrossBothWays) {
  int peer = -1;
  const int id = Open(&peer);
  ASSERT_GE(peer, 0);
  EXPECT_EQ(a.state(id), State::kOpen);
  // The CR: class 4, checksum, TPDU size 1024, both TSAPs.
  const Tpdu cr = lastCr;
  EXPECT_TRUE(cr.hasChecksum);
  EXPECT_EQ(cr.sizeCode, 10);
  EXPECT_EQ(cr.classOption, kClass4);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(cr.calling), 8), "TAMREAD ");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(cr.called), 8), "TAMBOR  ");
  EXPECT_EQ(a.sizeCode(id), 10);
  EXPECT_TRUE(a.checksum(id));

  // A message of several DTs (1024-byte TPDUs) one way, the answer back.
  const std::vector<uint8_t> request = Bytes(4160, 1);
  ASSERT_TRUE(a.Send(id, request.data(), request.size(), now));
  Settle();
  std::vector<uint8_t> got;
  ASSERT_TRUE(b.Receive(peer, &got));
  EXPECT_EQ(got, request);
  EXPECT_FALSE(b.Receive(peer, &got));
  const std::vector<uint8_t> answer = Bytes(18, 9);
  ASSERT_TRUE(b.Send(peer, answer.data(), answer.size(), now));
  Settle();
  ASSERT_TRUE(a.Receive(id, &got));
  EXPECT_EQ(got, answer);
  EXPECT_FALSE(a.SendPending(id));
  EXPECT_EQ(b.state(peer), State::kOpen);
  // Only the last DT of a message carries EOT.
  const std::vector<Frame> dts = SentBy(linkA, kTpduDt);
  ASSERT_EQ(dts.size(), 5u);
  for (size_t i = 0; i < dts.size(); ++i) EXPECT_EQ(Decoded(dts[i]).eot, i + 1 == dts.size());
  // Every frame of both sides is at least 60 bytes.
  for (const Frame& f : linkA.all) EXPECT_GE(f.size(), kFrameMin);
}

TEST_F(Wire, ResponderLowersTheTpduSizeAndMayChooseNoChecksum) {
  Settings small;
  small.maxSizeCode = 8;  // 256
  small.selectNoChecksum = true;
  FakeLink l;
  Transport responder(l, kMacB, small);
  responder.SetAccept([](const Tpdu&, const uint8_t*) -> uint8_t { return 0; });
  const int id = a.Connect(kMacB, nullptr, 0, nullptr, 0, now);
  Frame cr = linkA.queue.front();
  linkA.queue.clear();
  responder.OnFrame(cr.data(), cr.size(), now);
  ASSERT_EQ(l.queue.size(), 1u);
  const Tpdu cc = Decoded(l.queue.front());
  EXPECT_EQ(cc.sizeCode, 8);
  EXPECT_FALSE(cc.hasChecksum);
  EXPECT_TRUE(cc.hasOptions && (cc.options & kOptionNoChecksum));
  a.OnFrame(l.queue.front().data(), l.queue.front().size(), now);
  EXPECT_EQ(a.state(id), State::kOpen);
  EXPECT_EQ(a.sizeCode(id), 8);
  EXPECT_FALSE(a.checksum(id));
  // DTs then fit 256 bytes and go without a checksum.
  const std::vector<uint8_t> m = Bytes(600, 3);
  linkA.queue.clear();
  ASSERT_TRUE(a.Send(id, m.data(), m.size(), now));
  ASSERT_EQ(linkA.queue.size(), 3u);
  for (const Frame& f : linkA.queue) {
    const Tpdu t = Decoded(f);
    EXPECT_FALSE(t.hasChecksum);
    EXPECT_LE(t.dataLength + kDtHeaderPlain, 256u);
  }
}

TEST_F(Wire, CcRaisingTheTpduSizeIsAProtocolError) {
  timers.proposedSizeCode = 8;
  Transport small(linkA, kMacA, timers);
  linkA.queue.clear();
  const int id = small.Connect(kMacB, nullptr, 0, nullptr, 0, now);
  const Tpdu cr = Decoded(linkA.queue.front());
  Tpdu cc;
  cc.code = kTpduCc;
  cc.dstRef = cr.srcRef;
  cc.srcRef = 0x4444;
  cc.sizeCode = 10;
  uint8_t tpdu[64], frame[kFrameMax];
  const size_t n = EncodeTpdu(cc, true, tpdu, sizeof tpdu);
  const size_t fn = BuildFrame(kMacA, kMacB, tpdu, n, frame);
  linkA.all.clear();
  small.OnFrame(frame, fn, now);
  EXPECT_EQ(small.state(id), State::kFailed);
  EXPECT_EQ(small.failure(id), Failure::kProtocol);
  // A failed negotiation, as the DR says; the status names the CC.
  EXPECT_EQ(small.Status(id).fault, ProtocolFault::kCcNegotiation);
  const std::vector<Frame> drs = SentBy(linkA, kTpduDr);
  ASSERT_EQ(drs.size(), 1u);
  EXPECT_EQ(Decoded(drs[0]).reason, kReasonNegotiationFailed);
  EXPECT_EQ(Decoded(drs[0]).dstRef, 0x4444);
}

TEST_F(Wire, LostFramesAreSentAgainAfterTheRetransmissionTime) {
  int peer = -1;
  const int id = Open(&peer);
  // The first DT and the first AK are lost once each.
  int dtLost = 0, akLost = 0;
  pass = [&](bool fromA, const Frame& f) {
    const Tpdu t = Decoded(f);
    if (fromA && t.code == kTpduDt && dtLost++ == 0) return false;
    if (!fromA && t.code == kTpduAk && akLost++ == 0) return false;
    return true;
  };
  const std::vector<uint8_t> m = Bytes(3000, 5);
  ASSERT_TRUE(a.Send(id, m.data(), m.size(), now));
  Settle();
  std::vector<uint8_t> got;
  EXPECT_FALSE(b.Receive(peer, &got));  // the first DT is missing
  Advance(timers.retransmitMs + 10);
  ASSERT_TRUE(b.Receive(peer, &got));
  EXPECT_EQ(got, m);
  Advance(timers.retransmitMs * 2);
  EXPECT_FALSE(a.SendPending(id));
  EXPECT_FALSE(b.Receive(peer, &got));  // no second copy
}

TEST_F(Wire, DuplicatedAndReorderedFramesDeliverEachMessageOnceInOrder) {
  int peer = -1;
  const int id = Open(&peer);
  // Every frame twice, and each batch carried in reverse order.
  pass = [](bool, const Frame&) { return true; };
  auto carryReversedTwice = [&](FakeLink& from, Transport& to) {
    std::deque<Frame> frames;
    frames.swap(from.queue);
    for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
      to.OnFrame(it->data(), it->size(), now);
      to.OnFrame(it->data(), it->size(), now);
    }
  };
  std::vector<std::vector<uint8_t>> sent;
  for (int k = 0; k < 3; ++k) {
    sent.push_back(Bytes(1500 + 700 * k, static_cast<uint8_t>(k)));
    ASSERT_TRUE(a.Send(id, sent.back().data(), sent.back().size(), now));
  }
  for (int round = 0; round < 50; ++round) {
    carryReversedTwice(linkA, b);
    carryReversedTwice(linkB, a);
  }
  std::vector<uint8_t> got;
  for (const auto& m : sent) {
    ASSERT_TRUE(b.Receive(peer, &got));
    EXPECT_EQ(got, m);
  }
  EXPECT_FALSE(b.Receive(peer, &got));
  EXPECT_FALSE(a.SendPending(id));
}

TEST_F(Wire, NumbersWrapModulo128) {
  int peer = -1;
  const int id = Open(&peer);
  std::vector<uint8_t> got;
  for (int k = 0; k < 300; ++k) {
    const std::vector<uint8_t> m = Bytes(10 + k % 50, static_cast<uint8_t>(k));
    ASSERT_TRUE(a.Send(id, m.data(), m.size(), now));
    Settle();
    ASSERT_TRUE(b.Receive(peer, &got)) << k;
    ASSERT_EQ(got, m) << k;
  }
}

TEST_F(Wire, CreditBoundsWhatIsInFlight) {
  int peer = -1;
  const int id = Open(&peer);
  linkA.queue.clear();
  const std::vector<uint8_t> m = Bytes(1015 * 20, 1);  // 20 DTs
  ASSERT_TRUE(a.Send(id, m.data(), m.size(), now));
  EXPECT_EQ(linkA.queue.size(), timers.credit);
  Settle();
  std::vector<uint8_t> got;
  ASSERT_TRUE(b.Receive(peer, &got));
  EXPECT_EQ(got, m);
}

TEST_F(Wire, RetriesExhaustedGivesTheConnectionUpAndSaysSo) {
  int peer = -1;
  const int id = Open(&peer);
  pass = [](bool fromA, const Frame& f) { return !(fromA && Decoded(f).code == kTpduDt); };
  const std::vector<uint8_t> m = Bytes(100, 1);
  ASSERT_TRUE(a.Send(id, m.data(), m.size(), now));
  Advance(uint64_t{timers.retransmitMs} * (timers.maxTransmissions + 1));
  EXPECT_EQ(a.state(id), State::kFailed);
  EXPECT_EQ(a.failure(id), Failure::kRetriesExhausted);
  EXPECT_EQ(SentBy(linkA, kTpduDt).size(), timers.maxTransmissions);
  // The peer heard the DR and confirmed it.
  EXPECT_EQ(b.state(peer), State::kFailed);
  EXPECT_EQ(b.failure(peer), Failure::kDisconnected);
  EXPECT_FALSE(a.Send(id, m.data(), m.size(), now));
}

TEST_F(Wire, NoCcAfterEveryCr) {
  pass = [](bool, const Frame&) { return false; };
  const int id = a.Connect(kMacB, nullptr, 0, nullptr, 0, now);
  Advance(uint64_t{timers.retransmitMs} * (timers.maxTransmissions + 1));
  EXPECT_EQ(a.state(id), State::kFailed);
  EXPECT_EQ(a.failure(id), Failure::kNoConfirm);
  EXPECT_EQ(SentBy(linkA, kTpduCr).size(), timers.maxTransmissions);
}

TEST_F(Wire, RefusedCrAndPeerDisconnect) {
  refuse = kReasonAddressUnknown;
  const int refused = a.Connect(kMacB, nullptr, 0, nullptr, 0, now);
  Settle();
  EXPECT_EQ(a.failure(refused), Failure::kRefused);
  a.Release(refused, now);

  refuse = 0;
  int peer = -1;
  const int id = Open(&peer);
  ASSERT_EQ(a.state(id), State::kOpen);
  b.Release(peer, now);
  Settle();
  EXPECT_EQ(a.failure(id), Failure::kDisconnected);
  EXPECT_EQ(SentBy(linkA, kTpduDc).size(), 1u);
  EXPECT_EQ(b.state(peer), State::kFrozen);  // its DR was confirmed
}

TEST_F(Wire, IdleConnectionIsKeptByWindowAksAndEndedBySilence) {
  int peer = -1;
  const int id = Open(&peer);
  Advance(timers.inactivityMs * 3);
  EXPECT_EQ(a.state(id), State::kOpen);
  EXPECT_EQ(b.state(peer), State::kOpen);
  EXPECT_GE(SentBy(linkA, kTpduAk).size(), 3u * timers.inactivityMs / timers.windowMs - 2);
  // The peer goes silent (gone, or cut off).
  pass = [](bool fromA, const Frame&) { return fromA; };
  Advance(timers.inactivityMs + 20);
  EXPECT_EQ(a.failure(id), Failure::kInactivity);
}

TEST_F(Wire, ReferencesAreFrozenAfterAConnectionEnds) {
  int peer = -1;
  const int first = Open(&peer);
  const uint16_t oldRef = a.ownRef(first);
  // A DT of the old connection, held back by the wire.
  const std::vector<uint8_t> m = Bytes(20, 1);
  ASSERT_TRUE(b.Send(peer, m.data(), m.size(), now));
  const Frame late = linkB.queue.back();
  linkB.queue.clear();
  a.Release(first, now);
  Settle();
  // New connections while the old reference is frozen never take it.
  for (int k = 0; k < 3; ++k) {
    int p = -1;
    const int id = Open(&p);
    EXPECT_NE(a.ownRef(id), oldRef);
    a.OnFrame(late.data(), late.size(), now);
    std::vector<uint8_t> got;
    EXPECT_FALSE(a.Receive(id, &got));
  }
}

// A CR with the reference of an earlier connection of the same peer: made
// at once when that connection ended by a confirmed DR (the peer has freed
// the reference), never while it is open or ended without one.
TEST_F(Wire, CrReusingAReferenceIsAnsweredOnlyAfterACleanEnd) {
  int peer = -1;
  const int first = Open(&peer);
  const Frame oldCr = SentBy(linkA, kTpduCr).back();
  b.OnFrame(oldCr.data(), oldCr.size(), now);  // a late copy while it is open
  EXPECT_TRUE(b.TakeAccepted().empty());
  a.Release(first, now);
  Settle();  // DR and DC cross
  b.OnFrame(oldCr.data(), oldCr.size(), now);
  EXPECT_EQ(b.TakeAccepted().size(), 1u);
  EXPECT_EQ(Decoded(linkB.queue.back()).code, kTpduCc);

  // Ended by retries running out, with the DR lost: the reference stays held.
  const int second = Open(&peer);
  const Frame secondCr = SentBy(linkA, kTpduCr).back();
  pass = [](bool, const Frame&) { return false; };
  const std::vector<uint8_t> m = Bytes(20, 1);
  ASSERT_TRUE(b.Send(peer, m.data(), m.size(), now));
  Advance(uint64_t{timers.maxRetransmitMs} * (timers.maxTransmissions + 1));
  ASSERT_EQ(b.state(peer), State::kFailed);
  pass = [](bool, const Frame&) { return true; };
  linkB.queue.clear();
  b.OnFrame(secondCr.data(), secondCr.size(), now);
  EXPECT_TRUE(b.TakeAccepted().empty());
  EXPECT_TRUE(linkB.queue.empty());
  (void)second;
}

TEST_F(Wire, CorruptedFramesAreDroppedAndRecoveredByRetransmission) {
  int peer = -1;
  const int id = Open(&peer);
  int corrupted = 0;
  pass = [&](bool fromA, const Frame& f) {
    if (fromA && Decoded(f).code == kTpduDt && corrupted++ == 0) {
      Frame bad = f;
      bad[30] ^= 0x01;
      b.OnFrame(bad.data(), bad.size(), now);
      return false;
    }
    return true;
  };
  const std::vector<uint8_t> m = Bytes(200, 1);
  ASSERT_TRUE(a.Send(id, m.data(), m.size(), now));
  Settle();
  std::vector<uint8_t> got;
  EXPECT_FALSE(b.Receive(peer, &got));
  Advance(timers.retransmitMs + 10);
  ASSERT_TRUE(b.Receive(peer, &got));
  EXPECT_EQ(got, m);
}

TEST_F(Wire, DelayedAksCoverSeveralDtsAndComeInTime) {
  Settings delayed;
  delayed.ackDelayMs = 50;
  FakeLink la, lb;
  Transport x(la, kMacA, delayed), y(lb, kMacB, delayed);
  y.SetAccept([](const Tpdu&, const uint8_t*) -> uint8_t { return 0; });
  const int id = x.Connect(kMacB, nullptr, 0, nullptr, 0, now);
  auto carry = [&] {
    for (int k = 0; k < 10; ++k) {
      for (const Frame& f : std::exchange(la.queue, {})) y.OnFrame(f.data(), f.size(), now);
      for (const Frame& f : std::exchange(lb.queue, {})) x.OnFrame(f.data(), f.size(), now);
    }
  };
  carry();
  const int peer = y.TakeAccepted().at(0);
  auto aks = [&] { return std::count_if(lb.all.begin(), lb.all.end(), [](const Frame& f) { return Decoded(f).code == kTpduAk; }); };
  const auto aksBefore = aks();
  // Three one-DT messages: no AK yet, each is delivered at once.
  std::vector<uint8_t> got;
  for (uint8_t k = 0; k < 3; ++k) {
    const std::vector<uint8_t> m = Bytes(30, k);
    ASSERT_TRUE(x.Send(id, m.data(), m.size(), now));
    carry();
    ASSERT_TRUE(y.Receive(peer, &got));
  }
  EXPECT_EQ(aks(), aksBefore);
  EXPECT_TRUE(x.SendPending(id));
  // One AK for all three when the delay is over, well before the sender
  // would send again.
  now += 50;
  y.Tick(now);
  x.Tick(now);
  carry();
  EXPECT_EQ(aks(), aksBefore + 1);
  EXPECT_FALSE(x.SendPending(id));
  // Half the credit taken: acknowledged at once.
  const std::vector<uint8_t> big = Bytes(1015 * 4, 1);
  ASSERT_TRUE(x.Send(id, big.data(), big.size(), now));
  carry();
  EXPECT_FALSE(x.SendPending(id));
  EXPECT_EQ(SentBy(la, kTpduDt).size(), 7u);  // nothing sent twice
}

// Random loss, duplication and reordering both ways: every message arrives
// once and in order, or the connection says it failed.
TEST_F(Wire, LossyWireDeliversEveryMessageOnceInOrderOrFails) {
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    FakeLink la, lb;
    Settings lossy = timers;
    lossy.ackDelayMs = seed % 2 == 0 ? 50 : 0;  // both ways of acknowledging
    Transport x(la, kMacA, lossy), y(lb, kMacB, lossy);
    y.SetAccept([](const Tpdu&, const uint8_t*) -> uint8_t { return 0; });
    std::deque<Frame> held[2];
    auto carry = [&](FakeLink& from, Transport& to, int side) {
      std::deque<Frame> frames;
      frames.swap(from.queue);
      for (Frame& f : frames) {
        const unsigned r = static_cast<unsigned>(rng() % 100);
        if (r < 20) continue;  // lost
        if (r < 30) to.OnFrame(f.data(), f.size(), now);  // duplicated
        if (r < 40) {
          held[side].push_back(std::move(f));  // overtaken by later frames
          continue;
        }
        to.OnFrame(f.data(), f.size(), now);
      }
      while (held[side].size() > 2) {
        to.OnFrame(held[side].front().data(), held[side].front().size(), now);
        held[side].pop_front();
      }
    };
    const int id = x.Connect(kMacB, nullptr, 0, nullptr, 0, now);
    int peer = -1;
    std::vector<std::vector<uint8_t>> sent, got;
    int step = 0;
    for (; step < 3000 && x.state(id) != State::kFailed; ++step) {
      if (peer < 0) {
        const auto acc = y.TakeAccepted();
        if (!acc.empty()) peer = acc.back();
      }
      if (x.state(id) == State::kOpen && sent.size() < 30 && !x.SendPending(id)) {
        sent.push_back(Bytes(1 + rng() % 3000, static_cast<uint8_t>(sent.size())));
        x.Send(id, sent.back().data(), sent.back().size(), now);
      }
      now += 10;
      x.Tick(now);
      y.Tick(now);
      carry(la, y, 0);
      carry(lb, x, 1);
      std::vector<uint8_t> m;
      while (peer >= 0 && y.Receive(peer, &m)) got.push_back(m);
      if (sent.size() == 30 && got.size() == 30) break;
    }
    ASSERT_LE(got.size(), sent.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], sent[i]) << i;
    if (x.state(id) != State::kFailed) {
      EXPECT_EQ(got.size(), 30u);
    }
  }
}

}  // namespace
}  // namespace h1link

namespace h1link {
namespace {

// One TPDU as a frame from `src` to `dst`.
Frame FrameOf(const Tpdu& t, const uint8_t* dst, const uint8_t* src) {
  uint8_t tpdu[kFrameMax], frame[kFrameMax];
  const size_t n = EncodeTpdu(t, true, tpdu, sizeof tpdu);
  const size_t fn = BuildFrame(dst, src, tpdu, n, frame);
  return Frame(frame, frame + fn);
}

Tpdu Cr(uint16_t srcRef) {
  Tpdu cr;
  cr.code = kTpduCr;
  cr.srcRef = srcRef;
  cr.credit = 4;
  cr.sizeCode = 10;
  std::memcpy(cr.calling, "TAMREAD ", 8);
  cr.callingLength = 8;
  return cr;
}

// A responder serves class 4 only, and judges the TSAPs whatever class is
// offered; a side that sets no acceptance (the card library) confirms no CR.
TEST(IncomingCr, ClassSizeAndTsapDecideTheAnswer) {
  struct Case {
    const char* what;
    uint8_t classOption;
    const std::vector<uint8_t> alternatives;  // raw 0xC7 parameter (empty: none)
    bool size64;
    bool tsapRefused;
    bool withAccept;
    uint8_t drReason;  // 0: a CC
  };
  const Case cases[] = {
      {"class 4", 0x40, {}, false, false, true, 0},
      {"class 0 only", 0x00, {}, false, false, true, kReasonNegotiationFailed},
      {"class 2 only", 0x20, {}, false, false, true, kReasonNegotiationFailed},
      {"class 2, alternative 4", 0x20, {0x40}, false, false, true, 0},
      {"class 2, alternative 0", 0x20, {0x00}, false, false, true, kReasonNegotiationFailed},
      {"TPDU size 64", 0x40, {}, true, false, true, kReasonNegotiationFailed},
      {"wrong TSAP at class 0", 0x00, {}, false, true, true, kReasonAddressUnknown},
      {"wrong TSAP at class 4", 0x40, {}, false, true, true, kReasonAddressUnknown},
      {"initiator only, class 0", 0x00, {}, false, false, false, kReasonAddressUnknown},
      {"initiator only, class 4", 0x40, {}, false, false, false, kReasonAddressUnknown},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    FakeLink link;
    Transport responder(link, kMacB);
    if (k.withAccept) {
      responder.SetAccept([&k](const Tpdu&, const uint8_t*) -> uint8_t {
        return k.tsapRefused ? kReasonAddressUnknown : 0;
      });
    }
    // Parameters the encoder does not write go at the end of the header
    // (such a CR then goes without a checksum).
    std::vector<uint8_t> extra;
    if (k.size64) extra = {kParamTpduSize, 1, 6};
    if (!k.alternatives.empty()) {
      extra = {kParamAlternativeClasses, static_cast<uint8_t>(k.alternatives.size())};
      extra.insert(extra.end(), k.alternatives.begin(), k.alternatives.end());
    }
    auto crFrame = [&](uint16_t ref) {
      Tpdu cr = Cr(ref);
      cr.classOption = k.classOption;
      if (extra.empty()) return FrameOf(cr, kMacB, kMacA);
      if (k.size64) cr.sizeCode = 0;
      uint8_t tpdu[kFrameMax], frame[kFrameMax];
      size_t n = EncodeTpdu(cr, false, tpdu, sizeof tpdu);
      std::memcpy(tpdu + n, extra.data(), extra.size());
      n += extra.size();
      tpdu[0] = static_cast<uint8_t>(tpdu[0] + extra.size());
      return Frame(frame, frame + BuildFrame(kMacB, kMacA, tpdu, n, frame));
    };
    // Many of them: none may take a slot unless confirmed.
    for (uint16_t ref = 1; ref <= 600; ++ref) {
      const Frame f = crFrame(ref);
      responder.OnFrame(f.data(), f.size(), 1000);
    }
    ASSERT_EQ(link.all.size(), 600u);
    const Tpdu answer = Decoded(link.all.front());
    const size_t accepted = responder.TakeAccepted().size();
    if (k.drReason == 0) {
      EXPECT_EQ(answer.code, kTpduCc);
      EXPECT_EQ(answer.classOption, kClass4);
      EXPECT_EQ(accepted, Transport::kSlots);  // then the table is full
      EXPECT_EQ(Decoded(link.all.back()).reason, kReasonCongestion);
    } else {
      EXPECT_EQ(answer.code, kTpduDr);
      EXPECT_EQ(answer.reason, k.drReason);
      EXPECT_EQ(accepted, 0u);
      const int id = static_cast<int>(0);
      EXPECT_EQ(responder.state(id), State::kFree);  // no slot spent
    }
  }
}

// Frames whose sender is a group address are never answered.
TEST(IncomingCr, GroupSourceAddressesAreDropped) {
  const uint8_t broadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  const uint8_t multicast[6] = {0x09, 0x00, 0x06, 0x01, 0xFF, 0xEF};
  FakeLink link;
  Transport responder(link, kMacB);
  responder.SetAccept([](const Tpdu&, const uint8_t*) -> uint8_t { return 0; });
  for (const uint8_t* src : {broadcast, multicast}) {
    const Frame f = FrameOf(Cr(7), kMacB, src);
    responder.OnFrame(f.data(), f.size(), 1000);
  }
  EXPECT_TRUE(link.all.empty());
  const Frame ok = FrameOf(Cr(7), kMacB, kMacA);
  responder.OnFrame(ok.data(), ok.size(), 1000);
  EXPECT_EQ(link.all.size(), 1u);
}

// The initiator's DTs wait for the acknowledgement time the responder
// announces in its CC plus the round trip, within the floor and ceiling.
TEST(AckTime, RetransmissionFollowsThePeersAnnouncedAckTime) {
  struct Case {
    const char* what;
    uint16_t announcedMs;
    uint64_t ackAfterMs;  // the peer's AK comes this long after the DT
    bool keptUp;          // the connection stays, with no DT sent twice
  };
  const Case cases[] = {
      {"500 announced, AK after 400", 500, 400, true},
      {"3000 announced, AK after 2500", 3000, 2500, true},
      {"nothing announced, AK after 150", 0, 150, true},
      {"ceiling: 60000 announced, AK never", 60000, UINT64_MAX, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Settings timers;
    timers.retransmitMs = 200;
    timers.maxRetransmitMs = 5000;
    timers.maxTransmissions = 10;
    timers.inactivityMs = 600000;
    timers.windowMs = 600000;
    FakeLink link;
    Transport a(link, kMacA, timers);
    uint64_t now = 1000;
    const int id = a.Connect(kMacB, nullptr, 0, nullptr, 0, now);
    EXPECT_EQ(Decoded(link.all.back()).code, kTpduCr);
    const Tpdu cr = Decoded(link.all.back());
    Tpdu cc;
    cc.code = kTpduCc;
    cc.dstRef = cr.srcRef;
    cc.srcRef = 0x99;
    cc.credit = 8;
    cc.sizeCode = 10;
    cc.ackTimeMs = k.announcedMs;
    now += 4;  // the round trip
    const Frame ccFrame = FrameOf(cc, kMacA, kMacB);
    a.OnFrame(ccFrame.data(), ccFrame.size(), now);
    ASSERT_EQ(a.state(id), State::kOpen);
    const uint32_t expected = k.announcedMs == 0 ? 200 : (k.announcedMs + 4 > 5000 ? 5000 : k.announcedMs + 4);
    EXPECT_EQ(a.retransmitMs(id), expected);
    const std::vector<uint8_t> m = Bytes(100, 1);
    ASSERT_TRUE(a.Send(id, m.data(), m.size(), now));
    const uint64_t sentAt = now;
    Tpdu ak;
    ak.code = kTpduAk;
    ak.dstRef = cr.srcRef;
    ak.nr = 1;
    ak.credit = 8;
    const Frame akFrame = FrameOf(ak, kMacA, kMacB);
    for (int step = 0; step < 100000 && a.state(id) == State::kOpen && a.SendPending(id); ++step) {
      now += 1;
      if (now - sentAt == k.ackAfterMs) a.OnFrame(akFrame.data(), akFrame.size(), now);
      a.Tick(now);
    }
    size_t dts = 0;
    for (const Frame& f : link.all) dts += Decoded(f).code == kTpduDt ? 1 : 0;
    if (k.keptUp) {
      EXPECT_EQ(a.state(id), State::kOpen);
      EXPECT_EQ(dts, 1u);
    } else {
      // Bounded: every try at the ceiling's spacing, then given up.
      EXPECT_EQ(a.failure(id), Failure::kRetriesExhausted);
      EXPECT_EQ(dts, timers.maxTransmissions);
      EXPECT_GE(now - sentAt, uint64_t{5000} * timers.maxTransmissions);
    }
  }
}

// The reason of a refusing DR is kept, so that congestion can be told apart.
TEST(IncomingCr, RefusalReasonReachesTheInitiator) {
  FakeLink link;
  Transport a(link, kMacA);
  const int id = a.Connect(kMacB, nullptr, 0, nullptr, 0, 1000);
  const Tpdu cr = Decoded(link.all.back());
  Tpdu dr;
  dr.code = kTpduDr;
  dr.dstRef = cr.srcRef;
  dr.reason = kReasonCongestion;
  const Frame f = FrameOf(dr, kMacA, kMacB);
  a.OnFrame(f.data(), f.size(), 1001);
  EXPECT_EQ(a.failure(id), Failure::kRefused);
  EXPECT_EQ(a.peerReason(id), kReasonCongestion);
}

}  // namespace
}  // namespace h1link

namespace h1link {
namespace {

// An unknown TPDU type on a connection is refused with ER cause "invalid
// TPDU type" and the refused header; the side that gets the ER ends the
// connection as a protocol error, and its status says it was an ER and why.
TEST_F(Wire, UnknownTpduIsRefusedByTypeAndTheErEndsTheConnection) {
  int peer = -1;
  const int id = Open(&peer);
  ASSERT_EQ(a.state(id), State::kOpen);
  // Code 0x30 is no class 4 TPDU; it names b's reference.
  const uint16_t ref = b.ownRef(peer);
  uint8_t tpdu[8] = {4, 0x30, static_cast<uint8_t>(ref >> 8), static_cast<uint8_t>(ref), 0x00};
  uint8_t frame[kFrameMax];
  const size_t fn = BuildFrame(kMacB, kMacA, tpdu, 5, frame);
  b.OnFrame(frame, fn, now);
  const std::vector<Frame> ers = SentBy(linkB, kTpduEr);
  ASSERT_EQ(ers.size(), 1u);
  const Tpdu er = Decoded(ers[0]);
  EXPECT_EQ(er.reason, kRejectInvalidTpduType);
  ASSERT_EQ(er.refusedLength, 5u);
  EXPECT_EQ(std::memcmp(er.refused, tpdu, 5), 0);
  Settle();
  const ConnectionStatus s = a.Status(id);
  EXPECT_EQ(s.failure, Failure::kProtocol);
  EXPECT_EQ(s.fault, ProtocolFault::kPeerRejected);
  EXPECT_EQ(s.rejectCause, kRejectInvalidTpduType);
  // a's DR says protocol error, and b took it as the end.
  EXPECT_EQ(b.failure(peer), Failure::kDisconnected);
  EXPECT_EQ(b.peerReason(peer), kReasonProtocolError);
}

// Every way this side ends a connection sends a DR whose reason fits.
TEST_F(Wire, EachEndOfAConnectionSendsItsDrReason) {
  struct Case {
    const char* what;
    std::function<void(int id)> end;
    uint8_t reason;
  };
  const Case cases[] = {
      {"released by its user", [this](int id) { a.Release(id, now); }, kReasonNormal},
      {"every retry unacknowledged",
       [this](int id) {
         pass = [](bool fromA, const Frame& f) { return !(fromA && Decoded(f).code == kTpduDt); };
         const std::vector<uint8_t> m = Bytes(100, 1);
         a.Send(id, m.data(), m.size(), now);
         Advance(uint64_t{timers.retransmitMs} * (timers.maxTransmissions + 1));
       },
       kReasonNotSpecified},
      {"the peer fell silent",
       [this](int) {
         pass = [](bool fromA, const Frame&) { return fromA; };
         Advance(timers.inactivityMs + 20);
       },
       kReasonNotSpecified},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    pass = [](bool, const Frame&) { return true; };
    int peer = -1;
    const int id = Open(&peer);
    ASSERT_EQ(a.state(id), State::kOpen);
    linkA.all.clear();
    k.end(id);
    const std::vector<Frame> drs = SentBy(linkA, kTpduDr);
    ASSERT_FALSE(drs.empty());
    EXPECT_EQ(Decoded(drs.front()).reason, k.reason);
    pass = [](bool, const Frame&) { return true; };
    Advance(timers.freezeMs + 20);
  }
}

}  // namespace
}  // namespace h1link
