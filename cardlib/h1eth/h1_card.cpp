#include "h1_card.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frame_link.h"
#include "h1tcp.h"
#include "kesta/card_abi/blocks.h"
#include "transport.h"

namespace h1eth {

using h1link::Failure;
using h1link::State;

namespace {

constexpr size_t kMaxInterfaces = 8;
constexpr size_t kMaxTsap = 16;
// The longest any entry waits for the interface before looking again at
// the connection it serves (another thread may have read its frame).
constexpr int kPollSliceMs = 20;
// The worker reads the interface itself only once the host made no call
// for this long, and then in slices of this.
constexpr uint64_t kHostBusyMs = 100;
constexpr int kWorkerSliceMs = 10;
// A message to send grows piece by piece up to this.
constexpr size_t kMaxMessage = h1link::Transport::kMaxMessage;

uint64_t NowMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

void LogLine(const char* interfaceName, const char* what, const std::string& detail = {}) {
  std::fprintf(stderr, "H1DLLNT h1:%s: %s%s%s\n", interfaceName, what, detail.empty() ? "" : ": ",
               detail.c_str());
  std::fflush(stderr);
}

h1link::Timers CardTimers() {
  h1link::Timers t;
  t.retransmitMs = 200;
  t.maxRetransmitMs = 5000;
  t.maxTransmissions = 10;
  t.inactivityMs = 30000;
  t.windowMs = 5000;
  t.freezeMs = 4000;
  t.credit = 15;
  t.ackDelayMs = 20;
  return t;
}

// One interface: its link, the transport of every connection on it, and
// the worker that runs the timers while no entry waits on it.
struct Interface {
  std::string name;
  std::unique_ptr<h1link::FrameLink> link;
  std::unique_ptr<h1link::Transport> transport;
  std::mutex mutex;  // the transport
  std::thread worker;
  bool stop = false;
  bool reading = false;   // a thread is reading the interface
  int inEntry = 0;        // entry calls at work on the interface
  uint64_t lastEntryMs = 0;
  std::condition_variable idle;  // a reader handed over what it read
  std::condition_variable wake;  // the worker's own: only to stop it
  ~Interface() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stop = true;
    }
    wake.notify_all();
    if (worker.joinable()) worker.join();
  }
};

struct Connection {
  bool used = false;
  Interface* iface = nullptr;
  int id = -1;               // the transport's connection
  uint16_t failure = 0;      // status of the failure that ended it; 0 while it works
  bool midSend = false;
  std::vector<uint8_t> sending;   // pieces of the message being sent
  std::vector<uint8_t> message;   // the message being delivered
  size_t delivered = 0;
  bool delivering = false;
  uint8_t mac[6] = {};
  uint8_t calling[kMaxTsap] = {};
  uint8_t callingLength = 0;
  uint8_t called[kMaxTsap] = {};
  uint8_t calledLength = 0;
};

std::mutex g_table;  // the two tables below (not the transports)
std::unique_ptr<Interface> g_interfaces[kMaxInterfaces];
Connection g_connections[kConnections];
uint16_t g_nextSlot = 0;

// Frames taken in one go before the timers run.
constexpr int kDrainFrames = 64;

// Reads one frame (or waits up to `timeoutMs` for it), then every frame
// already waiting, and only then runs the timers that are due: a timer
// must never give a connection up while its AK waits unread. One thread
// reads at a time; the others wait for it to hand over what it read.
void Pump(Interface* f, int timeoutMs) {
  {
    std::unique_lock<std::mutex> lock(f->mutex);
    if (f->reading) {
      f->idle.wait_for(lock, std::chrono::milliseconds(timeoutMs));
      return;
    }
    f->reading = true;
  }
  uint8_t frame[h1link::kFrameMax];
  int n = f->link->Receive(frame, sizeof frame, timeoutMs);
  for (int taken = 0; n > 0 && taken < kDrainFrames; ++taken) {
    {
      std::lock_guard<std::mutex> lock(f->mutex);
      f->transport->OnFrame(frame, static_cast<size_t>(n), NowMs());
    }
    n = f->link->Receive(frame, sizeof frame, 0);
  }
  {
    std::lock_guard<std::mutex> lock(f->mutex);
    const uint64_t now = NowMs();
    if (n > 0) f->transport->OnFrame(frame, static_cast<size_t>(n), now);
    if (now >= f->transport->NextDeadline()) f->transport->Tick(now);
    f->reading = false;
  }
  f->idle.notify_all();
}

// Runs the timers between entry calls. While the host is busy with calls
// the entries read the interface themselves (no thread in between), and
// the worker only runs the timers.
void Worker(Interface* f) {
  std::unique_lock<std::mutex> lock(f->mutex);
  while (!f->stop) {
    const uint64_t now = NowMs();
    if (f->inEntry > 0 || now - f->lastEntryMs < kHostBusyMs) {
      f->wake.wait_for(lock, std::chrono::milliseconds(kWorkerSliceMs));
      // A timer is due: what waits on the interface is read first (no
      // wait), or, while an entry reads, that entry runs the timers.
      if (!f->stop && NowMs() >= f->transport->NextDeadline()) {
        lock.unlock();
        Pump(f, 0);
        lock.lock();
      }
      continue;
    }
    lock.unlock();
    Pump(f, kWorkerSliceMs);
    lock.lock();
  }
}

// Marks an entry at work on the interface, for the worker.
struct EntryScope {
  explicit EntryScope(Interface* f) : f(f) {
    std::lock_guard<std::mutex> lock(f->mutex);
    ++f->inEntry;
  }
  ~EntryScope() {
    std::lock_guard<std::mutex> lock(f->mutex);
    --f->inEntry;
    f->lastEntryMs = NowMs();
  }
  Interface* f;
};

// The interface of that name, opened on first use. 0 or a status.
uint16_t OpenInterface(const char* name, Interface** out) {
  std::lock_guard<std::mutex> lock(g_table);
  for (auto& f : g_interfaces) {
    if (f && f->name == name) {
      *out = f.get();
      return 0;
    }
  }
  std::unique_ptr<h1link::FrameLink> link;
  std::string detail;
  switch (h1link::OpenFrameLink(name, &link, &detail)) {
    case h1link::OpenResult::kOk:
      break;
    case h1link::OpenResult::kNoPermission:
      LogLine(name, "no permission for raw Ethernet frames (the program needs CAP_NET_RAW)", detail);
      return h1tcp::kStatusNoRawPermission;
    case h1link::OpenResult::kNoInterface:
      LogLine(name, "no such network interface", detail);
      return h1tcp::kStatusInterfaceUnusable;
    case h1link::OpenResult::kInterfaceDown:
      LogLine(name, "network interface is down", detail);
      return h1tcp::kStatusInterfaceUnusable;
    default:
      LogLine(name, "cannot open the network interface for raw frames", detail);
      return h1tcp::kStatusNoSocket;
  }
  for (auto& f : g_interfaces) {
    if (!f) {
      f = std::make_unique<Interface>();
      f->name = name;
      f->link = std::move(link);
      f->transport = std::make_unique<h1link::Transport>(*f->link, f->link->mac(), CardTimers());
      f->transport->SeedReferences(static_cast<uint16_t>(
          std::chrono::steady_clock::now().time_since_epoch().count() ^
          (std::chrono::system_clock::now().time_since_epoch().count() >> 10)));
      f->worker = std::thread(Worker, f.get());
      *out = f.get();
      return 0;
    }
  }
  LogLine(name, "too many interfaces in use");
  return h1tcp::kStatusInterfaceUnusable;
}

Connection* Find(uint16_t number) {
  if (!IsH1Number(number)) return nullptr;
  Connection* c = &g_connections[number - kFirstNumber];
  std::lock_guard<std::mutex> lock(g_table);
  return c->used ? c : nullptr;
}

// Waits, reading the interface, until `done` holds (checked under the
// transport's lock) or the deadline passes. True when `done` held.
template <typename Done>
bool WaitFor(Interface* f, uint64_t deadline, Done done) {
  EntryScope entry(f);
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(f->mutex);
      if (done()) return true;
    }
    const uint64_t now = NowMs();
    if (now >= deadline) return false;
    const uint64_t left = deadline - now;
    Pump(f, static_cast<int>(left < kPollSliceMs ? left : kPollSliceMs));
  }
}

bool Congestion(uint8_t reason) {
  return reason == h1link::kReasonCongestion || reason == h1link::kReasonRemoteCongestion;
}

uint16_t FailureStatus(Failure failure, bool midMessage, uint8_t peerReason = 0) {
  switch (failure) {
    case Failure::kNoConfirm: return h1tcp::kStatusNoConfirmAfterRetries;
    case Failure::kRefused:
      return Congestion(peerReason) ? h1tcp::kStatusPeerBusy : h1tcp::kStatusPeerRefused;
    case Failure::kDisconnected: return h1tcp::kStatusPeerDisconnected;
    case Failure::kRetriesExhausted: return h1tcp::kStatusRetriesExhausted;
    case Failure::kInactivity:
      return midMessage ? h1tcp::kStatusRetriesExhausted : h1tcp::kStatusPeerDisconnected;
    case Failure::kProtocol: return h1tcp::kStatusMalformed;
    default: return h1tcp::kStatusPeerDisconnected;
  }
}

void LogFailure(Connection* c, uint16_t status) {
  const char* what = "connection failed";
  switch (status) {
    case h1tcp::kStatusNoConfirmAfterRetries: what = "no connection confirm after every try"; break;
    case h1tcp::kStatusPeerRefused: what = "the station refused the connection (check the TSAPs)"; break;
    case h1tcp::kStatusPeerBusy: what = "the station is busy (congestion); try again"; break;
    case h1tcp::kStatusPeerDisconnected: what = "the station ended the connection or fell silent"; break;
    case h1tcp::kStatusRetriesExhausted: what = "no acknowledgement after every try in the middle of a message"; break;
    case h1tcp::kStatusMalformed: what = "the station broke the transport protocol"; break;
    case h1tcp::kStatusConnectTimeout: what = "no connection confirm in time"; break;
    case h1tcp::kStatusReceiveTimeout: what = "no answer in time"; break;
    default: break;
  }
  char station[40];
  std::snprintf(station, sizeof station, "station %02X:%02X:%02X:%02X:%02X:%02X", c->mac[0], c->mac[1],
                c->mac[2], c->mac[3], c->mac[4], c->mac[5]);
  LogLine(c->iface->name.c_str(), what, station);
}

// The transport's connection ends (DR when open); the number stays.
void Drop(Connection* c, uint16_t status) {
  if (c->id >= 0) {
    std::lock_guard<std::mutex> lock(c->iface->mutex);
    c->iface->transport->Release(c->id, NowMs());
  }
  c->id = -1;
  c->failure = status;
  c->delivering = false;
  c->message.clear();
  c->sending.clear();
}

// CR, and the wait for CC. 0 or a status.
uint16_t Establish(Connection* c, uint32_t timeoutMs) {
  Interface* f = c->iface;
  const uint64_t deadline = NowMs() + timeoutMs;
  int id = -1;
  {
    std::lock_guard<std::mutex> lock(f->mutex);
    id = f->transport->Connect(c->mac, c->calling, c->callingLength, c->called, c->calledLength, NowMs());
  }
  if (id < 0) return h1tcp::kStatusTableFull;
  h1link::Transport* t = f->transport.get();
  WaitFor(f, deadline, [t, id] { return t->state(id) != State::kConnecting; });
  uint16_t status = 0;
  {
    std::lock_guard<std::mutex> lock(f->mutex);
    const State s = t->state(id);
    if (s == State::kConnecting) status = h1tcp::kStatusConnectTimeout;
    else if (s != State::kOpen) status = FailureStatus(t->failure(id), false, t->peerReason(id));
    if (status != 0) t->Release(id, NowMs());
  }
  if (status != 0) {
    c->id = -1;
    LogFailure(c, status);
    return status;
  }
  c->id = id;
  c->failure = 0;
  c->midSend = false;
  c->delivering = false;
  c->message.clear();
  c->sending.clear();
  return 0;
}

// The status of a connection whose transport gave up, or 0.
uint16_t CheckAlive(Connection* c, bool midMessage) {
  if (c->failure != 0) return c->failure;
  std::lock_guard<std::mutex> lock(c->iface->mutex);
  const State s = c->iface->transport->state(c->id);
  if (s == State::kOpen || s == State::kAccepting) return 0;
  return FailureStatus(c->iface->transport->failure(c->id), midMessage);
}

}  // namespace

uint16_t Connect(const char* interfaceName, uint8_t* block, uint32_t connectTimeoutMs) {
  const uint8_t callingLength = block[kesta::kCbOwnTsapLength];
  const uint8_t calledLength = block[kesta::kCbStationTsapLength];
  if (block[kesta::kCbMacLength] != 6 || callingLength > kMaxTsap || calledLength > kMaxTsap) {
    return h1tcp::kStatusBadConnectBlock;
  }
  Interface* f = nullptr;
  if (const uint16_t status = OpenInterface(interfaceName, &f); status != 0) return status;

  Connection* c = nullptr;
  uint16_t number = 0;
  {
    std::lock_guard<std::mutex> lock(g_table);
    for (uint16_t k = 0; k < kConnections; ++k) {
      const uint16_t i = static_cast<uint16_t>((g_nextSlot + k) % kConnections);
      if (!g_connections[i].used) {
        c = &g_connections[i];
        *c = Connection{};
        c->used = true;
        number = static_cast<uint16_t>(kFirstNumber + i);
        g_nextSlot = static_cast<uint16_t>((i + 1) % kConnections);
        break;
      }
    }
  }
  if (c == nullptr) return h1tcp::kStatusTableFull;
  c->iface = f;
  std::memcpy(c->mac, block + kesta::kCbMac, 6);
  c->callingLength = callingLength;
  std::memcpy(c->calling, block + kesta::kCbOwnTsap, callingLength);
  c->calledLength = calledLength;
  std::memcpy(c->called, block + kesta::kCbStationTsap, calledLength);
  if (const uint16_t status = Establish(c, connectTimeoutMs); status != 0) {
    std::lock_guard<std::mutex> lock(g_table);
    c->used = false;
    return status;
  }
  kesta::PutLe16(block + kesta::kCbConnection, number);
  return 0;
}

uint16_t Send(uint16_t number, bool more, const uint8_t* data, size_t length,
              uint32_t connectTimeoutMs) {
  Connection* c = Find(number);
  if (c == nullptr) return h1tcp::kStatusUnknownConnection;
  EntryScope entry(c->iface);
  if (c->failure == 0 && !c->midSend) {
    // A new message. Whatever the transport failed meanwhile, and an
    // earlier answer nobody read to its end, make it start on a fresh
    // connection, so no answer is taken for another.
    bool stale = false;
    {
      std::lock_guard<std::mutex> lock(c->iface->mutex);
      stale = c->delivering || c->iface->transport->HasMessage(c->id);
    }
    const uint16_t status = CheckAlive(c, false);
    if (status != 0 || stale) Drop(c, status != 0 ? status : h1tcp::kStatusPeerClosed);
    if (status != 0) LogFailure(c, status);
  }
  if (c->failure != 0) {
    if (c->midSend) {
      c->midSend = more;
      return c->failure;
    }
    if (const uint16_t status = Establish(c, connectTimeoutMs); status != 0) {
      c->failure = status;
      return status;
    }
  }
  if (length > kMaxMessage - c->sending.size()) {
    Drop(c, h1tcp::kStatusBadLength);
    c->midSend = more;
    return h1tcp::kStatusBadLength;
  }
  c->sending.insert(c->sending.end(), data, data + length);
  c->midSend = more;
  if (more) return 0;
  bool queued = false;
  {
    std::lock_guard<std::mutex> lock(c->iface->mutex);
    queued = c->iface->transport->Send(c->id, c->sending.data(), c->sending.size(), NowMs());
  }
  c->sending.clear();
  if (!queued) {
    const uint16_t status = CheckAlive(c, true);
    Drop(c, status != 0 ? status : h1tcp::kStatusSendFailed);
    LogFailure(c, c->failure);
    return c->failure;
  }
  return 0;
}

uint16_t Receive(uint16_t number, uint8_t* data, size_t room, size_t* filled,
                 uint32_t receiveTimeoutMs) {
  *filled = 0;
  Connection* c = Find(number);
  if (c == nullptr) return h1tcp::kStatusUnknownConnection;
  if (c->failure != 0) return c->failure;
  if (!c->delivering) {
    Interface* f = c->iface;
    h1link::Transport* t = f->transport.get();
    const int id = c->id;
    const uint64_t deadline = NowMs() + receiveTimeoutMs;
    WaitFor(f, deadline, [t, id] {
      const State s = t->state(id);
      return t->HasMessage(id) || (s != State::kOpen && s != State::kAccepting);
    });
    bool got = false;
    {
      std::lock_guard<std::mutex> lock(f->mutex);
      got = t->Receive(id, &c->message);
    }
    if (!got) {
      uint16_t status = CheckAlive(c, true);
      if (status == 0) status = h1tcp::kStatusReceiveTimeout;
      Drop(c, status);
      LogFailure(c, status);
      return status;
    }
    c->delivering = true;
    c->delivered = 0;
  }
  const size_t left = c->message.size() - c->delivered;
  const size_t n = left < room ? left : room;
  if (n != 0) std::memcpy(data, c->message.data() + c->delivered, n);
  c->delivered += n;
  *filled = n;
  if (c->delivered < c->message.size()) return h1tcp::kStatusMoreData;
  c->delivering = false;
  c->message.clear();
  return 0;
}

uint16_t Stop(uint16_t number) {
  Connection* c = Find(number);
  if (c == nullptr) return h1tcp::kStatusUnknownConnection;
  Drop(c, 0);
  std::lock_guard<std::mutex> lock(g_table);
  c->used = false;
  return 0;
}

void AbandonAtProcessExit() {
  // No lock: a thread that ended while holding one never gives it back.
  for (auto& f : g_interfaces) {
    (void)f.release();
  }
}

void CloseAll() {
  for (uint16_t i = 0; i < kConnections; ++i) {
    if (Find(static_cast<uint16_t>(kFirstNumber + i)) != nullptr) Stop(static_cast<uint16_t>(kFirstNumber + i));
  }
  std::lock_guard<std::mutex> lock(g_table);
  for (auto& f : g_interfaces) {
    f.reset();  // stops its worker
  }
}

}  // namespace h1eth
