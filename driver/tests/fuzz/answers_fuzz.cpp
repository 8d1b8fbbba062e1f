// Reads and writes through VpiMain against a fake card library whose every
// answer the fuzz input shapes: connect and send statuses, and the pieces of
// each answer or acknowledgement (their data, statuses, results and
// `received` values). The controller model answers each request truly; the
// input then cuts, lengthens, splits, repeats or replaces that answer.
// Whatever arrives, the driver answers 0, 1 or 2, touches nothing outside
// its work area, stores nothing beyond the count the host asked for, and a
// write leaves the host's values as they were.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <vector>

#include "controller.h"
#include "core/work_area.h"
#include "driver_harness.h"
#include "fuzz_bytes.h"
#include "kesta/card_abi/blocks.h"
#include "kesta/host_abi/data_kind.h"
#include "s5/s5_frame.h"

namespace {

using namespace kesta;
using namespace kesta::test;

constexpr uint32_t kStation = 0x0A;
constexpr uint16_t kStatusDone = 0;
constexpr uint16_t kStatusMore = 12;
constexpr size_t kHostGuard = 64;
constexpr uint8_t kHostGuardByte = 0xC3;
constexpr size_t kStringSlot = 81;

// Every kind of gate, and addresses at the edges of their areas.
struct GateCase {
  const char* address;
  int32_t gateType;
};
constexpr GateCase kGates[] = {
    {"0A05012", 0},   {"0A0501F", 0},   {"0A05012F", 6},  {"0A050120", 6},  {"0A05012S", 0},
    {"0A05013N", 0},  {"0A05012L", 4},  {"0A05012Y", 3},  {"0A05014$20", 7}, {"0A05014$02", 7},
    {"0A05028$80", 7}, {"0A-M20", 0},   {"0A-M207", 6},   {"0A-MFF", 0},    {"0A-E12", 0},
    {"0A-E127", 6},   {"0A-A05", 0},    {"0A-A7F", 0},    {"S0A", 0},       {"0AV0001", 0},
    {"0AW0003", 4},   {"0AX0010", 0},   {"0AY0010", 0},   {"0AM0100", 0},   {"0AFD7FF", 0},
    {"0AFD7FFS", 0},  {"0AFD7FEL", 4},  {"0A00000", 0},   {"0A007FEY", 3},  {"0AFD7F0$32", 7},
};

// The host's value storage for one request: exactly what the request may
// fill, between guard bytes.
class HostValues {
 public:
  explicit HostValues(size_t size) : size_(size), bytes_(size + 2 * kHostGuard, kHostGuardByte) {
    PoisonGuard(bytes_.data(), kHostGuard);
    PoisonGuard(data() + size_, kHostGuard);
  }
  ~HostValues() { UnpoisonGuard(bytes_.data(), bytes_.size()); }
  uint8_t* data() { return bytes_.data() + kHostGuard; }
  size_t size() const { return size_; }
  bool GuardsIntact() {
    UnpoisonGuard(bytes_.data(), bytes_.size());
    for (size_t i = 0; i < kHostGuard; ++i) {
      if (bytes_[i] != kHostGuardByte || bytes_[kHostGuard + size_ + i] != kHostGuardByte) return false;
    }
    return true;
  }

 private:
  size_t size_;
  std::vector<uint8_t> bytes_;
};

// What the host must provide for `count` gates of the parsed kind.
size_t HostSize(int32_t kind, int32_t s5Address, int32_t count, bool block) {
  if (kind == kKindStatus) return 4;
  const size_t length = S5StringLength(s5Address);
  if (!block) return kind == kKindString ? length + 1 : 4;
  if (count <= 0) return 0;
  const size_t n = static_cast<size_t>(count);
  switch (kind) {
    case kKindWord: return 2 * n;
    case kKindDouble:
    case kKindFloat: return 4 * n;
    case kKindString: return kStringSlot * (n - 1) + length + 1;
    default: return n;
  }
}

// The controller behind the fake card, with the fuzz input deciding what
// becomes of each true answer.
class FuzzedController : public CardResponder {
 public:
  void Reset(FuzzBytes* in) {
    in_ = in;
    partial_.clear();
    answers_.clear();
    pieces_.clear();
    last_.clear();
  }

  void OnSend(uint16_t connectionWord, const std::vector<uint8_t>& piece) override {
    const uint16_t conn = connectionWord & 0x7FFF;
    std::vector<uint8_t>& request = partial_[conn];
    request.insert(request.end(), piece.begin(), piece.end());
    if ((connectionWord & kTbMorePieces) != 0) return;
    answers_[conn] = plc_.Handle(request.data(), request.size());
    request.clear();
  }

  std::optional<CardReply> OnReceive(uint16_t connection) override {
    const uint16_t conn = connection & 0x7FFF;
    std::deque<CardReply>& queue = pieces_[conn];
    if (queue.empty()) {
      switch (in_->Below(8)) {
        case 0:
        case 1:
        case 2:
        case 3: {  // the true answer, perhaps changed
          auto it = answers_.find(conn);
          if (it == answers_.end()) return std::nullopt;
          std::vector<uint8_t> answer = std::move(it->second);
          answers_.erase(it);
          last_ = answer;
          Mutate(&answer);
          Split(answer, &queue);
          break;
        }
        case 4:  // an earlier answer once more
          Split(last_, &queue);
          break;
        case 5:  // nothing there
          return std::nullopt;
        default:
          queue.push_back(RawPiece());
          break;
      }
    }
    if (queue.empty()) return std::nullopt;
    CardReply reply = queue.front();
    queue.pop_front();
    return reply;
  }

 private:
  void Mutate(std::vector<uint8_t>* answer) {
    const uint8_t what = in_->Byte();
    if (what & 0x01) {  // another length
      const size_t n = in_->Chance(30) ? in_->Below(20) : answer->size() + in_->Below(64) - 32;
      answer->resize(n < 4200 ? n : answer->size(), in_->Byte());
    }
    if ((what & 0x02) && answer->size() > kS5AnswerError) (*answer)[kS5AnswerError] = in_->Byte();
    if (what & 0x04) {  // some bytes replaced
      for (uint32_t k = in_->Below(8); k > 0 && !answer->empty(); --k) {
        (*answer)[in_->Below(static_cast<uint32_t>(answer->size()))] = in_->Byte();
      }
    }
  }

  // Pieces as a card delivers them: "more data" on all but the last.
  void Split(const std::vector<uint8_t>& answer, std::deque<CardReply>* queue) {
    const uint8_t pieceCode = in_->Byte();
    const size_t piece = pieceCode == 0 ? kMaxReceivePiece : size_t{pieceCode} * 5;
    size_t at = 0;
    do {
      const size_t n = answer.size() - at < piece ? answer.size() - at : piece;
      CardReply r;
      r.data.assign(answer.begin() + static_cast<std::ptrdiff_t>(at),
                    answer.begin() + static_cast<std::ptrdiff_t>(at + n));
      at += n;
      r.status = at < answer.size() ? kStatusMore : kStatusDone;
      const uint8_t twist = in_->Byte();
      if (twist >= 240) r.status = in_->Pick<uint16_t>({0, 12, 3, 99, 7, 33});
      if (twist >= 230 && twist < 240) r.received = in_->Word();
      if (twist >= 225 && twist < 230) r.rc = static_cast<uint16_t>(1 + in_->Below(9));
      queue->push_back(r);
    } while (at < answer.size());
  }

  CardReply RawPiece() {
    CardReply r;
    r.rc = in_->Chance(8) ? static_cast<uint16_t>(1 + in_->Below(9)) : 0;
    r.status = in_->Pick<uint16_t>({0, 0, 12, 12, 3, 99, 7});
    const size_t length = in_->Chance(70) ? in_->Below(40) : in_->Below(1100);
    r.data.resize(length);
    for (uint8_t& b : r.data) b = in_->Byte();
    if (length >= 9 && in_->Chance(60)) {
      r.data[0] = 'S';
      r.data[1] = '5';
    }
    if (in_->Chance(15)) r.received = in_->Word();
    return r;
  }

  FuzzBytes* in_ = nullptr;
  s5sim::Controller plc_;
  std::map<uint16_t, std::vector<uint8_t>> partial_;
  std::map<uint16_t, std::vector<uint8_t>> answers_;
  std::map<uint16_t, std::deque<CardReply>> pieces_;
  std::vector<uint8_t> last_;
};

struct Fixture {
  Fixture() {
    // A cold start through VpiMain binds the fake card library.
    ColdStartParams params{};
    params.openDriver = 1;
    if (harness.Call(1, &params) != 0) std::abort();
    harness.card.responder = &controller;
    Clear();
  }
  // Everything one input left behind, freed before the next: libFuzzer
  // takes memory still held after an input for a leak.
  void Clear() {
    harness.card.calls.clear();
    harness.card.connect.clear();
    harness.card.send.clear();
    harness.card.receive.clear();
    harness.log.clear();
    harness.platform.sleeps.clear();
    harness.platform.loadAttempts.clear();
    harness.platform.entryLookups.clear();
    controller.Reset(nullptr);
  }
  DriverHarness harness;
  FuzzedController controller;
  std::vector<uint8_t> stationsBefore = std::vector<uint8_t>(kStationCount * kStationEntrySize);
};

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture* f = new Fixture;
  DriverHarness& h = f->harness;
  FuzzBytes in(data, size);

  FakeCard& card = h.card;
  f->controller.Reset(&in);

  uint8_t* work = h.work();
  ResetWorkArea(work);
  SetActive(work, !in.Chance(3));
  SetStationFlags(work, kStation, STATION_DEFINED);
  const uint8_t mac[6] = {0x08, 0x00, 0x06, 0x01, 0x02, 0x03};
  std::memcpy(StationMac(work, kStation), mac, sizeof mac);
  StoreTsap(StationTsap(work, kStation), "PLC1", 4);
  const uint8_t open = in.Byte();
  if (open & 1) SetStationConn(work, kStation, Direction::Read, 1);
  if (open & 2) SetStationConn(work, kStation, Direction::Write, 2);

  // The request: a gate, single or block, read or write.
  const uint32_t function = in.Pick<uint32_t>({5, 6, 7, 10});
  const bool block = function == 6 || function == 10;
  const bool write = function == 7 || function == 10;
  const GateCase& gate = kGates[in.Below(sizeof kGates / sizeof kGates[0])];
  int32_t count = 1;
  if (block) {
    const uint8_t how = in.Byte();
    count = how < 200   ? static_cast<int32_t>(in.Below(300))
            : how < 240 ? static_cast<int32_t>(in.Below(2200))
            : how < 250 ? -static_cast<int32_t>(in.Below(5) + 1)
                        : static_cast<int32_t>(in.Word());
  }

  // The card library's answers to connects and sends.
  for (uint32_t i = in.Below(3); i > 0; --i) {
    CardReply c;
    c.rc = in.Chance(10) ? static_cast<uint16_t>(1 + in.Below(30)) : 0;
    c.status = in.Pick<uint16_t>({0, 0, 0, 2, 3, 9, 7});
    c.connection = static_cast<int16_t>(in.Word());
    card.connect.push_back(c);
  }
  for (uint32_t i = in.Below(6); i > 0; --i) {
    CardReply s;
    s.rc = in.Chance(10) ? 1 : 0;
    s.status = in.Pick<uint16_t>({0, 0, 0, 3, 7, 12});
    card.send.push_back(s);
  }

  ParseRecord parse{};
  parse.address = gate.address;
  parse.gateType = gate.gateType;
  if (h.Call(block ? 4 : 3, &parse) != 0) {
    f->Clear();
    return 0;
  }
  IoRecord io{};
  io.address = gate.address;
  io.station = parse.station;
  io.kind = parse.kind;
  io.s5Address = parse.s5Address;
  io.bit = parse.bit;
  io.width = parse.width;
  io.gateType = gate.gateType;
  io.count = count;

  HostValues values(HostSize(io.kind, io.s5Address, count, block));
  std::memset(values.data(), 0x5A, values.size());
  for (size_t i = 0, n = in.Below(64); i < n && i < values.size(); ++i) values.data()[i] = in.Byte();
  const std::vector<uint8_t> valuesBefore(values.data(), values.data() + values.size());
  io.data = values.data();

  std::memcpy(f->stationsBefore.data(), work + kWaStations, f->stationsBefore.size());
  PoisonGuard(work - DriverHarness::kGuard, DriverHarness::kGuard);
  PoisonGuard(work + kWorkAreaSize, DriverHarness::kGuard);
  const int32_t result = h.Call(function, &io);
  UnpoisonGuard(work - DriverHarness::kGuard, DriverHarness::kGuard);
  UnpoisonGuard(work + kWorkAreaSize, DriverHarness::kGuard);

  Check(result == 0 || result == 1 || result == 2);
  Check(h.GuardsIntact());
  Check(values.GuardsIntact());
  if (write && values.size() != 0) {
    Check(std::memcmp(valuesBefore.data(), values.data(), values.size()) == 0);
  }
  for (size_t s = 0; s < kStationCount; ++s) {
    if (s == kStation) continue;
    Check(std::memcmp(f->stationsBefore.data() + s * kStationEntrySize,
                      StationEntryOf(work, static_cast<uint32_t>(s)), kStationEntrySize) == 0);
  }
  Check((StationFlags(work, kStation) & 0xE0) == 0);
  for (uint32_t ms : h.platform.sleeps) Check(ms == 100);
  f->Clear();
  return 0;
}
