// The card library's eight entries, the same for every transport: they
// check the blocks, own the connection numbers and decide what a failed
// connection does next; the transport of a connection (backend.h) carries
// its bytes.
#include <atomic>
#include <cstring>

#include "backend.h"
#include "h1tcp.h"
#include "kesta/bytes.h"
#include "kesta/card_abi/blocks.h"
#include "socket_shim.h"
#include "station_map.h"

namespace h1tcp {

using kesta::GetLe16;
using kesta::GetLe32;
using kesta::PutLe16;
using kesta::PutLe32;

namespace {

// A send piece must fit the transfer block behind offset 10.
constexpr size_t kMaxSendLength = kesta::kTransferBlockSize - kesta::kTbSendData;

// One connection number as the entries see it.
struct Entry {
  bool used = false;
  uint16_t failure = 0;  // status of the failure that closed it; 0 while it works
  bool midSend = false;  // the last piece sent said that more pieces follow
  // What a reconnect needs.
  StationTarget target;
  ConnectRequest request;
};

Entry g_entries[kMaxBackends][kMaxConnections];
uint16_t g_nextSlot[kMaxBackends] = {};  // where the search for a free number starts
std::atomic<uint32_t> g_receiveTimeoutMs{kDefaultReceiveTimeoutMs};
std::atomic<uint32_t> g_sendTimeoutMs{kDefaultSendTimeoutMs};
std::atomic<uint32_t> g_connectTimeoutMs{kDefaultConnectTimeoutMs};

// The defaults block as the last H1SetzeStandardwerte left it.
uint8_t g_defaults[kesta::kDefaultsBlockSize];
bool g_defaultsSet = false;

void InitialDefaults(uint8_t* block) {
  std::memset(block, 0, kesta::kDefaultsBlockSize);
  PutLe16(block + kesta::kDbSize, static_cast<uint16_t>(kesta::kDefaultsBlockSize));
  PutLe16(block + kesta::kDbTimeoutA, static_cast<uint16_t>(kDefaultReceiveTimeoutMs));
  PutLe16(block + kesta::kDbTimeoutB, static_cast<uint16_t>(kDefaultSendTimeoutMs));
  PutLe32(block + kesta::kDbTimeoutMs, kDefaultConnectTimeoutMs);
}

Timeouts CurrentTimeouts() {
  return Timeouts{g_receiveTimeoutMs.load(), g_sendTimeoutMs.load(), g_connectTimeoutMs.load()};
}

// A connection number in use: its entry, backend row and slot; else nullptr.
struct Found {
  Entry* entry = nullptr;
  size_t row = 0;
  uint16_t slot = 0;
};

Found Find(uint16_t number) {
  Found f;
  for (size_t row = 0; row < kBackendCount; ++row) {
    const uint16_t first = kBackends[row]->firstNumber;
    if (number < first || number - first >= kMaxConnections) continue;
    const uint16_t slot = static_cast<uint16_t>(number - first);
    LockTable();
    const bool used = g_entries[row][slot].used;
    UnlockTable();
    if (used) f = Found{&g_entries[row][slot], row, slot};
    break;
  }
  return f;
}

void Release(Entry* e) {
  LockTable();
  e->used = false;
  UnlockTable();
}

// The connect block's station and TSAPs; false when the address is not 6
// bytes long or a TSAP longer than the library takes.
bool ReadConnectBlock(const uint8_t* block, ConnectRequest* out) {
  out->callingLength = block[kesta::kCbOwnTsapLength];
  out->calledLength = block[kesta::kCbStationTsapLength];
  if (block[kesta::kCbMacLength] != 6 || out->callingLength > kMaxConnectTsap ||
      out->calledLength > kMaxConnectTsap) {
    return false;
  }
  std::memcpy(out->mac, block + kesta::kCbMac, 6);
  std::memcpy(out->calling, block + kesta::kCbOwnTsap, out->callingLength);
  std::memcpy(out->called, block + kesta::kCbStationTsap, out->calledLength);
  return true;
}

// A piece on a connection that may have failed since the last one. A new
// message first makes sure the connection may carry it; the rest of a
// message whose start was lost fails too; a new message on a failed
// connection connects again first.
uint16_t SendOn(const Found& f, const uint8_t* data, size_t length, bool more) {
  Entry* e = f.entry;
  const Backend& backend = *kBackends[f.row];
  const Timeouts timeouts = CurrentTimeouts();
  if (e->failure == 0 && !e->midSend) e->failure = backend.idleStatus(f.slot);
  if (e->failure != 0) {
    if (e->midSend) {
      e->midSend = more;
      return e->failure;
    }
    const uint64_t deadline = NowMs() + timeouts.connectMs;
    if (const uint16_t status = backend.connect(f.slot, e->target, e->request, deadline, timeouts); status != 0) {
      e->failure = status;
      return status;
    }
    e->failure = 0;
  }
  const uint16_t status = backend.send(f.slot, data, length, more, timeouts);
  e->failure = status;
  e->midSend = more;
  return status;
}

}  // namespace

// Numbers go round each backend's table, so that a number closed a while
// ago does not come back at once: a caller that closes a stale number again
// then misses rather than hitting someone else's new connection.
uint16_t TakeConnectionNumber(size_t row, uint16_t* slot) {
  if (row >= kBackendCount) return 0;
  LockTable();
  for (uint16_t k = 0; k < kMaxConnections; ++k) {
    const uint16_t i = static_cast<uint16_t>((g_nextSlot[row] + k) % kMaxConnections);
    Entry* e = &g_entries[row][i];
    if (e->used) continue;
    *e = Entry{};
    e->used = true;
    g_nextSlot[row] = static_cast<uint16_t>((i + 1) % kMaxConnections);
    UnlockTable();
    *slot = i;
    return static_cast<uint16_t>(kBackends[row]->firstNumber + i);
  }
  UnlockTable();
  return 0;
}

}  // namespace h1tcp

using namespace h1tcp;

H1TCP_API uint16_t H1DriverOpen(void) {
  uint16_t result = 0;
  for (size_t row = 0; row < kBackendCount; ++row) {
    const uint16_t status = kBackends[row]->start != nullptr ? kBackends[row]->start() : 0;
    if (result == 0) result = status;
  }
  return result;
}

H1TCP_API uint16_t H1DriverClose(void) {
  for (size_t row = 0; row < kBackendCount; ++row) {
    for (uint16_t slot = 0; slot < kMaxConnections; ++slot) {
      const uint16_t number = static_cast<uint16_t>(kBackends[row]->firstNumber + slot);
      if (Find(number).entry != nullptr) H1StoppeVerbindung(number);
    }
  }
  for (size_t row = 0; row < kBackendCount; ++row) {
    if (kBackends[row]->shutdown != nullptr) kBackends[row]->shutdown();
  }
  return 0;
}

H1TCP_API uint16_t H1StarteVerbindungKarte(void* connectBlock) {
  if (connectBlock == nullptr) return kStatusBadConnectBlock;
  uint8_t* block = static_cast<uint8_t*>(connectBlock);
  auto answer = [block](uint16_t status) {
    PutLe16(block + kesta::kCbStatus, status);
    return status == kStatusTableFull ? uint16_t{0} : status;
  };
  ConnectRequest request;
  if (!ReadConnectBlock(block, &request)) return answer(kStatusBadConnectBlock);
  // The map is read within the connect timeout too.
  const Timeouts timeouts = CurrentTimeouts();
  const uint64_t deadline = NowMs() + timeouts.connectMs;
  StationTarget target;
  const uint16_t card = GetLe16(block + kesta::kCbCard);
  if (const uint16_t status = LookupStation(card, request.mac, deadline, &target); status != 0) {
    return answer(status);
  }
  // Take a free number; the slow connect runs outside the table lock.
  uint16_t slot = 0;
  const uint16_t number = TakeConnectionNumber(target.backend, &slot);
  if (number == 0) return answer(kStatusTableFull);
  Entry* e = &g_entries[target.backend][slot];
  e->target = target;
  e->request = request;
  const Backend& backend = *kBackends[target.backend];
  if (const uint16_t status = backend.connect(slot, target, request, deadline, timeouts); status != 0) {
    Release(e);
    return answer(status);
  }
  PutLe16(block + kesta::kCbConnection, number);
  return answer(0);
}

H1TCP_API uint16_t H1StoppeVerbindung(uint16_t connection) {
  const Found f = Find(connection);
  if (f.entry == nullptr) return kStatusUnknownConnection;
  kBackends[f.row]->close(f.slot);
  Release(f.entry);
  return 0;
}

H1TCP_API uint16_t H1SendeDaten(void* transferBlock) {
  if (transferBlock == nullptr) return kStatusBadLength;
  uint8_t* block = static_cast<uint8_t*>(transferBlock);
  const uint16_t word = GetLe16(block + kesta::kTbConnection);
  const bool more = (word & kesta::kTbMorePieces) != 0;
  const uint16_t length = GetLe16(block + kesta::kTbLength);
  auto answer = [block](uint16_t status) {
    PutLe16(block + kesta::kTbSendStatus, status);
    return uint16_t{0};
  };
  const Found f = Find(word & 0x7FFF);
  if (f.entry == nullptr) return answer(kStatusUnknownConnection);
  if (length > kMaxSendLength) return answer(kStatusBadLength);
  return answer(SendOn(f, block + kesta::kTbSendData, length, more));
}

H1TCP_API uint16_t H1LeseDaten(void* transferBlock) {
  if (transferBlock == nullptr) return kStatusBadLength;
  uint8_t* block = static_cast<uint8_t*>(transferBlock);
  PutLe16(block + kesta::kTbReceived, 0);
  auto answer = [block](uint16_t status) {
    PutLe16(block + kesta::kTbReceiveStatus, status);
    return uint16_t{0};
  };
  const Found f = Find(GetLe16(block + kesta::kTbConnection) & 0x7FFF);
  if (f.entry == nullptr) return answer(kStatusUnknownConnection);
  // The requested length counts from the start of the block.
  const size_t requested = GetLe16(block + kesta::kTbLength);
  size_t room = requested > kesta::kTbReceiveData ? requested - kesta::kTbReceiveData : 0;
  if (room > kesta::kMaxReceivePiece) room = kesta::kMaxReceivePiece;
  if (room == 0) return answer(kStatusBadLength);
  // A connection closed by a failure repeats the failure's status.
  if (f.entry->failure != 0) return answer(f.entry->failure);
  const ReceiveResult r = kBackends[f.row]->receive(f.slot, block + kesta::kTbReceiveData, room, CurrentTimeouts());
  f.entry->failure = r.failure;
  PutLe16(block + kesta::kTbReceived, static_cast<uint16_t>(r.filled));
  return answer(r.status);
}

H1TCP_API uint16_t H1HoleStandardwerte(void* defaultsBlock) {
  if (defaultsBlock == nullptr) return kStatusBadLength;
  uint8_t* block = static_cast<uint8_t*>(defaultsBlock);
  if (GetLe16(block + kesta::kDbSize) < kesta::kDefaultsBlockSize) return kStatusBadLength;
  LockTable();
  if (!g_defaultsSet) InitialDefaults(g_defaults);
  std::memcpy(block, g_defaults, kesta::kDefaultsBlockSize);
  UnlockTable();
  return 0;
}

H1TCP_API uint16_t H1SetzeStandardwerte(void* defaultsBlock) {
  if (defaultsBlock == nullptr) return kStatusBadLength;
  const uint8_t* block = static_cast<const uint8_t*>(defaultsBlock);
  if (GetLe16(block + kesta::kDbSize) < kesta::kDefaultsBlockSize) return kStatusBadLength;
  uint32_t receive = GetLe16(block + kesta::kDbTimeoutA);
  uint32_t send = GetLe16(block + kesta::kDbTimeoutB);
  const uint32_t connect = GetLe32(block + kesta::kDbTimeoutMs);
  // 95 % of a timeout of kDbFirstTimeoutPastWord (68986) ms or more does not
  // fit the 16-bit words, which the driver then fills with 0xFFFF
  // (DefaultsTimeoutWord): take it from the 32-bit field instead.
  if (connect >= kesta::kDbFirstTimeoutPastWord) {
    receive = send = static_cast<uint32_t>(uint64_t{connect} * 95 / 100);
  }
  LockTable();
  std::memcpy(g_defaults, block, kesta::kDefaultsBlockSize);
  g_defaultsSet = true;
  UnlockTable();
  g_receiveTimeoutMs = receive ? receive : kDefaultReceiveTimeoutMs;
  g_sendTimeoutMs = send ? send : kDefaultSendTimeoutMs;
  g_connectTimeoutMs = connect ? connect : kDefaultConnectTimeoutMs;
  return 0;
}
