#include "read_plan.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <tuple>

#include "kesta/host_abi/s5_value.h"

namespace kestatool {
namespace {

// Where a gate's fetch reads: `count` units from `start` of an area, as the
// driver's single read of it asks. `plannable` is false for gates a block
// cannot serve (station status, unknown kinds, a range the driver's 16-bit
// request fields would wrap).
struct Span {
  bool plannable = false;
  int32_t area = kKindWord;  // kKindWord: data-block words; else the byte area's kind
  uint32_t db = 0;
  uint32_t start = 0;
  uint32_t count = 0;
};

Span SpanOf(const GateFields& f) {
  const uint32_t unit = kesta::S5Unit(f.s5Address);
  const uint32_t db = kesta::S5DbNumber(f.s5Address);
  Span s{true, kKindWord, db, unit, 1};
  switch (f.kind) {
    case kKindWord:
      break;
    case kKindByte:
      s.start = unit >> 1;
      break;
    case kKindDouble:
    case kKindFloat:
      s.start = unit * 2;
      s.count = 2;
      break;
    case kKindString: {
      const uint32_t length = kesta::S5StringLength(f.s5Address);
      if (length % 2 != 0) return Span{};
      s.start = unit * (length / 2);
      s.count = length / 2;
      break;
    }
    case kKindFlag:
    case kKindInput:
    case kKindOutput:
      s = Span{true, f.kind, 0, unit, 1};
      break;
    default:
      return Span{};
  }
  if (kesta::S5SingleSize(f.kind, f.s5Address) == 0 || s.start + s.count > 0x10000u) return Span{};
  return s;
}

size_t UnitBytes(int32_t area) { return area == kKindWord ? 2 : 1; }

// The block's range made to cover exactly its gates.
void FitBlock(const std::vector<Gate>& gates, PlanBlock* block) {
  uint32_t start = UINT32_MAX;
  uint32_t end = 0;
  for (const size_t i : block->gates) {
    const Span s = SpanOf(gates[i].fields);
    start = std::min(start, s.start);
    end = std::max(end, s.start + s.count);
  }
  block->start = start;
  block->count = end - start;
  block->single = block->gates.size() == 1;
}

// One area's gates, sorted by start, into blocks: a neighbour joins when its
// gap is small enough and the block stays within the limit.
void MergeArea(const std::vector<Gate>& gates, std::vector<size_t> members, const PlanOptions& options,
               ReadPlan* plan) {
  std::stable_sort(members.begin(), members.end(), [&](size_t a, size_t b) {
    return SpanOf(gates[a].fields).start < SpanOf(gates[b].fields).start;
  });
  const Span first = SpanOf(gates[members.front()].fields);
  const uint32_t perWord = static_cast<uint32_t>(UnitBytes(first.area) == 2 ? 1 : 2);
  const uint32_t gap = static_cast<uint32_t>(std::max(0, options.maxGapWords)) * perWord;
  const uint32_t limit = static_cast<uint32_t>(std::clamp(options.maxWords, 1, kMaxPlanWords)) * perWord;
  const size_t firstBlock = plan->blocks.size();
  PlanBlock current;
  uint32_t end = 0;
  for (const size_t i : members) {
    const Span s = SpanOf(gates[i].fields);
    const uint32_t newEnd = std::max(end, s.start + s.count);
    const bool joins = options.maxGapWords >= 0 && s.start <= end + gap && newEnd - current.start <= limit;
    if (!current.gates.empty() && joins) {
      current.gates.push_back(i);
      end = newEnd;
      continue;
    }
    if (!current.gates.empty()) plan->blocks.push_back(current);
    current = PlanBlock{gates[i].fields.station, s.area, s.db, s.start, 0, false, {i}};
    end = s.start + s.count;
  }
  plan->blocks.push_back(current);
  for (size_t b = firstBlock; b < plan->blocks.size(); ++b) FitBlock(gates, &plan->blocks[b]);
}

// The data block's words as they came on the wire (the driver stores a
// word block as little-endian values).
void WordsToWire(std::vector<uint8_t>* data) {
  for (size_t i = 0; i + 1 < data->size(); i += 2) std::swap((*data)[i], (*data)[i + 1]);
}

Outcome ReadWholeBlock(DriverSession& session, const std::vector<Gate>& gates, const PlanBlock& block,
                       std::vector<PlannedRead>* out) {
  std::vector<uint8_t> data(block.count * UnitBytes(block.kind));
  Gate request;
  request.address = gates[block.gates.front()].address;  // names the block in the driver's lines
  request.gateType = kTypeWord;
  request.fields.station = block.station;
  request.fields.kind = block.kind;
  request.fields.s5Address = kesta::PackS5Address(0, block.db, block.start);
  request.fields.width = block.kind == kKindWord ? kesta::kWidthWord : kesta::kWidthByte;
  const Outcome o = ReadBlock(session, request, static_cast<int32_t>(block.count), data.data());
  if (o.result != 0) return o;
  if (block.kind == kKindWord) WordsToWire(&data);
  for (const size_t i : block.gates) {
    const GateFields& f = gates[i].fields;
    const size_t at = (SpanOf(f).start - block.start) * UnitBytes(block.kind);
    PlannedRead& r = (*out)[i];
    r = PlannedRead{};
    r.outcome = o;
    kesta::StoreS5Single(f.kind, f.s5Address, f.bit, data.data() + at, r.buffer);
  }
  return o;
}

// A refused block becomes two, each covering half of its gates.
void SplitBlock(const std::vector<Gate>& gates, ReadPlan* plan, size_t b) {
  PlanBlock second = plan->blocks[b];
  PlanBlock& first = plan->blocks[b];
  const size_t half = first.gates.size() / 2;
  second.gates.assign(first.gates.begin() + static_cast<std::ptrdiff_t>(half), first.gates.end());
  first.gates.resize(half);
  FitBlock(gates, &first);
  FitBlock(gates, &second);
  plan->blocks.insert(plan->blocks.begin() + static_cast<std::ptrdiff_t>(b) + 1, std::move(second));
}

}  // namespace

size_t ReadPlan::Requests() const {
  size_t n = 0;
  for (const PlanBlock& b : blocks) n += b.kind == kKindStatus ? 0 : 1;
  return n;
}

ReadPlan PlanReads(const std::vector<Gate>& gates, const PlanOptions& options) {
  ReadPlan plan;
  std::vector<int32_t> stations;
  std::map<std::tuple<int32_t, int32_t, uint32_t>, std::vector<size_t>> areas;
  std::map<int32_t, std::vector<size_t>> singles;
  for (size_t i = 0; i < gates.size(); ++i) {
    const GateFields& f = gates[i].fields;
    if (std::find(stations.begin(), stations.end(), f.station) == stations.end()) stations.push_back(f.station);
    const Span s = SpanOf(f);
    if (s.plannable) {
      areas[{f.station, s.area, s.db}].push_back(i);
    } else {
      singles[f.station].push_back(i);
    }
  }
  for (const int32_t station : stations) {
    for (auto& [key, members] : areas) {
      if (std::get<0>(key) == station) MergeArea(gates, members, options, &plan);
    }
    for (const size_t i : singles[station]) {
      plan.blocks.push_back(PlanBlock{station, gates[i].fields.kind, 0, 0, 0, true, {i}});
    }
  }
  return plan;
}

void ReadPlanned(DriverSession& session, const std::vector<Gate>& gates, ReadPlan* plan,
                 std::vector<PlannedRead>* out, const std::function<void()>& progress) {
  out->assign(gates.size(), PlannedRead{});
  std::map<int32_t, Outcome> failed;  // stations whose communication failed, and how
  const Outcome* stop = nullptr;      // the interrupted request, which ends the reading
  Outcome interrupted;
  for (size_t b = 0; b < plan->blocks.size(); ++b) {
    const PlanBlock& block = plan->blocks[b];
    if (stop == nullptr && session.interrupted()) {
      // The host is stopping: no further request starts.
      interrupted = Outcome{2, "not read: the host is stopping", {}, true};
      stop = &interrupted;
    }
    const auto down = failed.find(block.station);
    if (stop != nullptr || down != failed.end()) {
      for (const size_t i : block.gates) {
        (*out)[i].outcome = stop != nullptr ? *stop : down->second;
        (*out)[i].done = true;
      }
      continue;
    }
    Outcome o;
    if (block.single) {
      PlannedRead& r = (*out)[block.gates.front()];
      o = r.outcome = ReadGate(session, gates[block.gates.front()], r.buffer);
    } else {
      o = ReadWholeBlock(session, gates, block, out);
      if (o.result == 1 && !o.interrupted) {
        SplitBlock(gates, plan, b);
        --b;  // the first half next
        continue;
      }
      if (o.result != 0) {
        for (const size_t i : block.gates) (*out)[i].outcome = o;
      }
    }
    for (const size_t i : block.gates) (*out)[i].done = true;
    if (progress) progress();
    if (o.interrupted) {
      interrupted = o;
      stop = &interrupted;
    } else if (o.result == 2) {
      failed[block.station] = o;
    }
  }
}

std::string DescribeBlock(const PlanBlock& block) {
  char text[160];
  const unsigned station = static_cast<unsigned>(block.station) & 0xFFu;
  if (block.kind == kKindStatus) {
    std::snprintf(text, sizeof text, "station status, no request");
  } else if (block.single) {
    std::snprintf(text, sizeof text, "station %02X: single read", station);
  } else if (block.kind == kKindWord) {
    std::snprintf(text, sizeof text, "station %02X: DB %u words 0x%04X to 0x%04X (%u words)", station, block.db,
                  block.start, block.start + block.count - 1, block.count);
  } else {
    std::snprintf(text, sizeof text, "station %02X: %s 0x%02X to 0x%02X (%u bytes)", station, KindName(block.kind),
                  block.start, block.start + block.count - 1, block.count);
  }
  return text;
}

}  // namespace kestatool
