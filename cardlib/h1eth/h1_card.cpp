#include "h1_card.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frame_link.h"
#include "h1tcp.h"
#include "station_map.h"
#include "kesta/card_abi/blocks.h"
#include "kesta/card_abi/statuses.h"
#include "transport.h"

namespace h1eth {

using h1link::ConnectionStatus;
using h1link::Failure;
using h1link::State;
using h1tcp::ConnectRequest;
using h1tcp::ReceiveResult;
using h1tcp::StationTarget;
using h1tcp::Timeouts;

namespace {

constexpr size_t kMaxInterfaces = 8;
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

h1link::Settings CardSettings() {
  h1link::Settings t;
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
  Interface* iface = nullptr;
  int id = -1;               // the transport's connection; -1 while there is none
  std::vector<uint8_t> sending;   // pieces of the message being sent
  std::vector<uint8_t> message;   // the message being delivered
  size_t delivered = 0;
  bool delivering = false;
  ConnectRequest request;    // the station and the TSAPs
};

std::mutex g_table;  // the interfaces (not their transports)
std::unique_ptr<Interface> g_interfaces[kMaxInterfaces];
Connection g_connections[h1tcp::kMaxConnections];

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
      f->transport = std::make_unique<h1link::Transport>(*f->link, f->link->mac(), CardSettings());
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

// The transport's view of the connection, in one call.
ConnectionStatus StatusOf(Connection* c) {
  std::lock_guard<std::mutex> lock(c->iface->mutex);
  return c->iface->transport->Status(c->id);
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

// What broke the protocol, in the words of the log line (by ProtocolFault).
constexpr const char* kFaultWords[] = {
    "",
    "it refused a TPDU of ours with ER, reject cause",
    "its CC chose another class or a larger TPDU size than offered",
    "its DTs ran past the longest message",
};

// "station XX:XX:XX:XX:XX:XX", then for a protocol failure what broke it.
std::string FailureDetail(const Connection* c, const ConnectionStatus& s) {
  const uint8_t* mac = c->request.mac;
  char text[160];
  int n = std::snprintf(text, sizeof text, "station %02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2],
                        mac[3], mac[4], mac[5]);
  const size_t fault = static_cast<size_t>(s.fault);
  if (s.failure == Failure::kProtocol && fault != 0 && fault < std::size(kFaultWords)) {
    n += std::snprintf(text + n, sizeof text - static_cast<size_t>(n), ": %s", kFaultWords[fault]);
    if (s.fault == h1link::ProtocolFault::kPeerRejected) {
      std::snprintf(text + n, sizeof text - static_cast<size_t>(n), " %u", unsigned{s.rejectCause});
    }
  }
  return text;
}

// The status's words from the one table, the station, and for a protocol
// failure what broke it.
void LogFailure(Connection* c, uint16_t status, const ConnectionStatus& s = {}) {
  const kesta::CardStatus* row = kesta::FindCardStatus(status);
  const char* what = row != nullptr ? row->words : "connection failed";
  LogLine(c->iface->name.c_str(), what, FailureDetail(c, s));
}

// The transport's connection ends (DR when open); the number stays.
void Drop(Connection* c) {
  if (c->id >= 0) {
    std::lock_guard<std::mutex> lock(c->iface->mutex);
    c->iface->transport->Release(c->id, NowMs());
  }
  c->id = -1;
  c->delivering = false;
  c->message.clear();
  c->sending.clear();
}

// CR, and the wait for CC. 0 or a status.
uint16_t Establish(Connection* c, uint32_t timeoutMs) {
  Interface* f = c->iface;
  const uint64_t deadline = NowMs() + timeoutMs;
  const ConnectRequest& r = c->request;
  int id = -1;
  {
    std::lock_guard<std::mutex> lock(f->mutex);
    id = f->transport->Connect(r.mac, r.calling, r.callingLength, r.called, r.calledLength, NowMs());
  }
  if (id < 0) return h1tcp::kStatusTableFull;
  h1link::Transport* t = f->transport.get();
  WaitFor(f, deadline, [t, id] { return t->state(id) != State::kConnecting; });
  uint16_t status = 0;
  ConnectionStatus s;
  {
    std::lock_guard<std::mutex> lock(f->mutex);
    s = t->Status(id);
    if (s.state == State::kConnecting) status = h1tcp::kStatusConnectTimeout;
    else if (s.state != State::kOpen) status = FailureStatus(s.failure, false, s.peerReason);
    if (status != 0) t->Release(id, NowMs());
  }
  if (status != 0) {
    LogFailure(c, status, s);
    return status;
  }
  c->id = id;
  c->delivering = false;
  c->message.clear();
  c->sending.clear();
  return 0;
}

// The status of a connection whose transport gave up, or 0.
uint16_t FailureOf(const ConnectionStatus& s, bool midMessage) {
  if (s.state == State::kOpen || s.state == State::kAccepting) return 0;
  return FailureStatus(s.failure, midMessage, s.peerReason);
}

uint16_t Connect(uint16_t slot, const StationTarget& target, const ConnectRequest& request, uint64_t,
                 const Timeouts& timeouts) {
  Interface* f = nullptr;
  if (const uint16_t status = OpenInterface(target.h1Interface, &f); status != 0) return status;
  Connection* c = &g_connections[slot];
  if (c->iface != nullptr) Drop(c);
  c->iface = f;
  c->request = request;
  return Establish(c, timeouts.connectMs);
}

// A new message. Whatever the transport failed meanwhile, and an earlier
// answer nobody read to its end, make it start on a fresh connection, so
// no answer is taken for another.
uint16_t IdleStatus(uint16_t slot) {
  Connection* c = &g_connections[slot];
  EntryScope entry(c->iface);
  const ConnectionStatus s = StatusOf(c);
  const uint16_t status = FailureOf(s, false);
  if (status == 0 && !c->delivering && !s.hasMessage) return 0;
  if (status != 0) LogFailure(c, status, s);
  else LogLine(c->iface->name.c_str(), "an answer was left unread: a new connection follows", FailureDetail(c, s));
  Drop(c);
  return status != 0 ? status : h1tcp::kStatusPeerClosed;
}

uint16_t Send(uint16_t slot, const uint8_t* data, size_t length, bool more, const Timeouts&) {
  Connection* c = &g_connections[slot];
  EntryScope entry(c->iface);
  if (length > kMaxMessage - c->sending.size()) {
    Drop(c);
    LogFailure(c, h1tcp::kStatusBadLength);
    return h1tcp::kStatusBadLength;
  }
  c->sending.insert(c->sending.end(), data, data + length);
  if (more) return 0;
  bool queued = false;
  {
    std::lock_guard<std::mutex> lock(c->iface->mutex);
    queued = c->iface->transport->Send(c->id, c->sending.data(), c->sending.size(), NowMs());
  }
  c->sending.clear();
  if (queued) return 0;
  const ConnectionStatus s = StatusOf(c);
  uint16_t status = FailureOf(s, true);
  if (status == 0) status = h1tcp::kStatusSendFailed;
  Drop(c);
  LogFailure(c, status, s);
  return status;
}

// Waits for the next message; 0 or the status that ended the connection.
uint16_t AwaitMessage(Connection* c, uint32_t receiveTimeoutMs) {
  Interface* f = c->iface;
  h1link::Transport* t = f->transport.get();
  const int id = c->id;
  WaitFor(f, NowMs() + receiveTimeoutMs, [t, id] {
    const ConnectionStatus s = t->Status(id);
    return s.hasMessage || (s.state != State::kOpen && s.state != State::kAccepting);
  });
  bool got = false;
  {
    std::lock_guard<std::mutex> lock(f->mutex);
    got = t->Receive(id, &c->message);
  }
  if (got) {
    c->delivering = true;
    c->delivered = 0;
    return 0;
  }
  const ConnectionStatus s = StatusOf(c);
  uint16_t status = FailureOf(s, true);
  if (status == 0) status = h1tcp::kStatusReceiveTimeout;
  Drop(c);
  LogFailure(c, status, s);
  return status;
}

// The next piece of the message being delivered, awaited first when none is.
ReceiveResult Receive(uint16_t slot, uint8_t* data, size_t room, const Timeouts& timeouts) {
  Connection* c = &g_connections[slot];
  ReceiveResult result;
  if (!c->delivering) {
    result.failure = AwaitMessage(c, timeouts.receiveMs);
    if (result.failure != 0) {
      result.status = result.failure;
      return result;
    }
  }
  const size_t left = c->message.size() - c->delivered;
  const size_t n = left < room ? left : room;
  if (n != 0) std::memcpy(data, c->message.data() + c->delivered, n);
  c->delivered += n;
  result.filled = n;
  if (c->delivered < c->message.size()) {
    result.status = h1tcp::kStatusMoreData;
    return result;
  }
  c->delivering = false;
  c->message.clear();
  return result;
}

// A connection the transport gave up meanwhile (its DR went out then) is
// logged before it goes, as every end the host did not ask for.
void Close(uint16_t slot) {
  Connection* c = &g_connections[slot];
  if (c->iface == nullptr) return;
  if (c->id >= 0) {
    const ConnectionStatus s = StatusOf(c);
    if (const uint16_t status = FailureOf(s, false); status != 0) LogFailure(c, status, s);
  }
  Drop(c);
}

// Every connection is closed by now: the interfaces close, their workers end.
void Shutdown() {
  for (uint16_t slot = 0; slot < h1tcp::kMaxConnections; ++slot) {
    Close(slot);
    g_connections[slot].iface = nullptr;
  }
  std::lock_guard<std::mutex> lock(g_table);
  for (auto& f : g_interfaces) {
    f.reset();  // stops its worker
  }
}

bool OwnsTarget(const char* text) { return std::strncmp(text, "h1:", 3) == 0; }

// "h1:" then an interface name, up to the end of the line.
bool ParseTarget(const char* text, StationTarget* target) {
  const char* start = text + 3;
  const char* p = start;
  while (!h1tcp::EndOfLine(*p) && *p != ' ' && *p != '\t') ++p;
  if (!h1tcp::CopyField(start, p, target->h1Interface, sizeof target->h1Interface)) return false;
  return h1tcp::EndOfLine(*h1tcp::SkipBlanks(p));
}

}  // namespace

const h1tcp::Backend kBackend = {
    kFirstNumber, OwnsTarget, ParseTarget, nullptr, Shutdown, Connect, IdleStatus, Send, Receive, Close,
};

void AbandonAtProcessExit() {
  // No lock: a thread that ended while holding one never gives it back.
  for (auto& f : g_interfaces) {
    (void)f.release();
  }
}

}  // namespace h1eth
