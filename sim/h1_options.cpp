#include "h1_options.h"

#include <cstdlib>

namespace s5sim {

const char kH1Usage[] =
    "  --h1 IFACE             serve H1 (ISO transport class 4 on Ethernet) on IFACE too\n"
    "  --h1-drop PCT          drop PCT % of the H1 frames both ways\n"
    "  --h1-drop-in PCT       ... of the frames received only\n"
    "  --h1-drop-out PCT      ... of the frames sent only\n"
    "  --h1-duplicate PCT     send and take PCT % of the frames twice\n"
    "  --h1-reorder PCT       let the next frame overtake PCT % of the frames\n"
    "  --h1-delay MS          delay every H1 frame both ways\n"
    "  --h1-seed N            seed of the H1 fault generator (default 1)\n"
    "  --h1-no-checksum       choose non-use of the checksum in every connection confirm\n";

namespace {

bool Number(const char* text, uint32_t max, uint32_t* out) {
  if (text == nullptr || *text == '\0' || text[0] == '-') return false;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (*end != '\0' || v > max) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

int ParseH1Option(const std::string& arg, const char* value, H1Options* out, std::string* error) {
  if (arg == "--h1-no-checksum") {
    out->noChecksum = true;
    return 1;
  }
  if (arg.rfind("--h1", 0) != 0) return 0;
  auto bad = [&](const char* what) {
    *error = arg + ": " + what;
    return -1;
  };
  if (value == nullptr) return bad("value missing");
  uint32_t n = 0;
  if (arg == "--h1") {
    if (*value == '\0') return bad("expected an interface name");
    out->interface = value;
    return 2;
  }
  if (arg == "--h1-seed") {
    if (!Number(value, 0xFFFFFFFFu, &out->seed)) return bad("expected a number");
    return 2;
  }
  if (arg == "--h1-delay") {
    if (!Number(value, 10000, &n)) return bad("expected 0-10000 milliseconds");
    out->incoming.delayMs = out->outgoing.delayMs = n;
    return 2;
  }
  if (!Number(value, 100, &n)) return bad("expected a percentage 0-100");
  if (arg == "--h1-drop") {
    out->incoming.dropPercent = out->outgoing.dropPercent = n;
  } else if (arg == "--h1-drop-in") {
    out->incoming.dropPercent = n;
  } else if (arg == "--h1-drop-out") {
    out->outgoing.dropPercent = n;
  } else if (arg == "--h1-duplicate") {
    out->incoming.duplicatePercent = out->outgoing.duplicatePercent = n;
  } else if (arg == "--h1-reorder") {
    out->incoming.reorderPercent = out->outgoing.reorderPercent = n;
  } else {
    return bad("unknown option");
  }
  return 2;
}

}  // namespace s5sim
