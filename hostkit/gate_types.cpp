#include "gate_types.h"

#include <cstdio>

namespace kestatool {
namespace {

struct TypeName {
  const char* name;
  int32_t code;
};
constexpr TypeName kTypeNames[] = {
    {"word", kTypeWord},       {"float", kTypeFloat},     {"long", kTypeLong},
    {"digital", kTypeDigital}, {"string", kTypeString},    {"byte", kTypeWord},
    {"status", kTypeWord},
};

struct KindInfo {
  int32_t kind;
  const char* name;
};
constexpr KindInfo kKinds[] = {
    {kKindWord, "data word"},   {kKindString, "string"},     {kKindByte, "byte of data word"},
    {kKindDouble, "double word"}, {kKindFloat, "S5 float"},   {kKindFlag, "flag byte"},
    {kKindInput, "input byte"},  {kKindOutput, "output byte"}, {kKindStatus, "station status"},
};

struct FlagName {
  uint8_t mask;
  const char* name;
};
constexpr FlagName kFlagNames[] = {
    {kFlagDefined, "defined"},         {kFlagReadOpen, "read open"},
    {kFlagWriteOpen, "write open"},    {kFlagLastReadOk, "last read ok"},
    {kFlagLastWriteOk, "last write ok"},
};

std::string Format(const char* format, long a, long b = 0) {
  char text[64];
  std::snprintf(text, sizeof text, format, a, b);
  return text;
}

}  // namespace

std::optional<int32_t> GateTypeFromName(std::string_view name) {
  for (const TypeName& t : kTypeNames) {
    if (name == t.name) return t.code;
  }
  if (name.size() == 1 && name[0] >= '0' && name[0] <= '7') return name[0] - '0';
  return std::nullopt;
}

std::string GateTypeName(int32_t type) {
  switch (type) {
    case 0:
    case 1:
    case 2:
      return type == kTypeWord ? "word" : "word(" + std::to_string(type) + ")";
    case kTypeFloat:
      return "float";
    case 4:
    case 5:
      return type == kTypeLong ? "long" : "long(5)";
    case kTypeDigital:
      return "digital";
    case kTypeString:
      return "string";
    default:
      return std::to_string(type);
  }
}

std::string GateTypeNameFor(const GateFields& f, int32_t type) {
  if (type == kTypeWord && f.bit == kNoBit) {
    if (f.kind == kKindStatus) return "status";
    if (f.kind == kKindByte || f.kind == kKindFlag || f.kind == kKindInput || f.kind == kKindOutput) return "byte";
  }
  return GateTypeName(type);
}

bool IsKnownKind(int32_t kind) {
  for (const KindInfo& k : kKinds) {
    if (k.kind == kind) return true;
  }
  return false;
}

int32_t InferGateType(const GateFields& f) {
  if (f.bit != kNoBit) return kTypeDigital;
  switch (f.kind) {
    case kKindString:
      return kTypeString;
    case kKindFloat:
      return kTypeFloat;
    case kKindDouble:
      return kTypeLong;
    default:
      return kTypeWord;
  }
}

const char* KindName(int32_t kind) {
  for (const KindInfo& k : kKinds) {
    if (k.kind == kind) return k.name;
  }
  return "unknown kind";
}

std::string DescribeLocation(const GateFields& f) {
  const uint32_t packed = static_cast<uint32_t>(f.s5Address);
  const long unit = static_cast<long>(packed & 0xFFFFu);
  const long db = static_cast<long>((packed >> 16) & 0xFFu);
  const long length = static_cast<long>(packed >> 24);
  if (f.kind == kKindStatus) return Format("status of station 0x%02lX", static_cast<long>(packed & 0xFFu));
  std::string out = Format("station 0x%02lX", f.station);
  switch (f.kind) {
    case kKindWord:
      out += Format(", DB %ld, DW %ld", db, unit);
      break;
    case kKindDouble:
    case kKindFloat:
      out += Format(", DB %ld, DW %ld", db, unit * 2);
      break;
    case kKindByte:
      out += Format(", DB %ld, DW %ld", db, unit / 2);
      out += (unit % 2 == 0) ? ", low byte" : ", high byte";
      break;
    case kKindString:
      out += Format(", DB %ld, DW %ld", db, unit * length / 2);
      out += Format(", %ld characters", length);
      break;
    case kKindFlag:
    case kKindInput:
    case kKindOutput:
      out += Format(", byte %ld", unit);
      break;
    default:
      break;
  }
  if (f.bit != kNoBit) out += Format(", bit %ld", f.bit);
  return out;
}

std::string DescribeFlags(uint32_t flags) {
  std::string out;
  for (const FlagName& f : kFlagNames) {
    if ((flags & f.mask) == 0) continue;
    if (!out.empty()) out += ", ";
    out += f.name;
  }
  return out.empty() ? "none" : out;
}

}  // namespace kestatool
