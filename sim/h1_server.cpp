#include "h1_server.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "pace.h"

namespace s5sim {

namespace {

uint64_t NowMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

std::string Trimmed(const uint8_t* p, size_t n) {
  std::string s(reinterpret_cast<const char*>(p), n);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  return s;
}

bool Allowed(const std::vector<std::string>& allowed, const uint8_t* tsap, size_t length) {
  if (allowed.empty()) return true;
  const std::string name = Trimmed(tsap, length);
  for (const std::string& a : allowed) {
    if (Trimmed(reinterpret_cast<const uint8_t*>(a.data()), a.size()) == name) return true;
  }
  return false;
}

uint8_t SizeCode(uint32_t bytes) {
  uint8_t code = h1link::kTpduSizeMinCode;
  while (code < 10 && (1u << (code + 1)) <= bytes) ++code;
  return code;
}

}  // namespace

H1Server::H1Server(const Options& options, Controller& controller, std::mutex& controllerMutex)
    : options_(options),
      controller_(controller),
      controllerMutex_(controllerMutex),
      in_(options.h1.incoming, options.h1.seed),
      out_(options.h1.outgoing, options.h1.seed * 2654435761u + 1) {
  outgoing_.path = options.h1.outgoing.any() ? &out_ : nullptr;
  outgoing_.now = &now_;
}

bool H1Server::Open(std::string* error) {
  std::string detail;
  switch (h1link::OpenFrameLink(options_.h1.interface.c_str(), &link_, &detail)) {
    case h1link::OpenResult::kOk:
      break;
    case h1link::OpenResult::kNoPermission:
      *error = "--h1 " + options_.h1.interface + ": no permission for raw frames (needs CAP_NET_RAW): " + detail;
      return false;
    case h1link::OpenResult::kNoInterface:
      *error = "--h1 " + options_.h1.interface + ": no such interface: " + detail;
      return false;
    case h1link::OpenResult::kInterfaceDown:
      *error = "--h1 " + options_.h1.interface + ": interface is down";
      return false;
    default:
      *error = "--h1 " + options_.h1.interface + ": " + detail;
      return false;
  }
  outgoing_.link = link_.get();
  h1link::Settings timers;
  timers.retransmitMs = 200;
  timers.maxRetransmitMs = 5000;
  timers.maxTransmissions = 10;
  timers.inactivityMs = 30000;
  timers.windowMs = 5000;
  timers.maxSizeCode = SizeCode(options_.tpduSize);
  timers.selectNoChecksum = options_.h1.noChecksum;
  timers.credit = 15;
  timers.ackDelayMs = 20;
  transport_ = std::make_unique<h1link::Transport>(outgoing_, link_->mac(), timers);
  transport_->SeedReferences(static_cast<uint16_t>(
      std::chrono::steady_clock::now().time_since_epoch().count() ^
      (std::chrono::system_clock::now().time_since_epoch().count() >> 10)));
  transport_->SetAccept([this](const h1link::Tpdu& cr, const uint8_t*) { return Accept(cr); });
  return true;
}

void H1Server::Log(unsigned session, const std::string& line) {
  if (!options_.verbose) return;
  std::lock_guard<std::mutex> lock(controllerMutex_);
  std::printf("s5sim: h1 connection %u: %s\n", session, line.c_str());
  std::fflush(stdout);
}

uint8_t H1Server::Accept(const h1link::Tpdu& cr) {
  if (!Allowed(options_.callingTsaps, cr.calling, cr.callingLength) ||
      !Allowed(options_.calledTsaps, cr.called, cr.calledLength)) {
    Log(0, "connection request refused (TSAP '" + Trimmed(cr.calling, cr.callingLength) + "' to '" +
               Trimmed(cr.called, cr.calledLength) + "')");
    return h1link::kReasonAddressUnknown;
  }
  const uint8_t reason = h1link::ConnectRefusal(cr);
  if (reason != 0) {
    const std::string why = cr.sizeBelowMin ? "a TPDU size below 128 bytes"
                                            : "class " + std::to_string(cr.classOption >> 4) + " without class 4";
    Log(0, "connection request refused (" + why + " requested)");
  }
  return reason;
}

void H1Server::Flush(uint64_t now) {
  std::vector<std::vector<uint8_t>> frames;
  out_.Due(now, &frames);
  for (const auto& f : frames) link_->SendFrame(f.data(), f.size());
}

// Answers every complete request of one connection.
void H1Server::Serve(int id, uint64_t now) {
  const unsigned session = sessions_[id];
  const uint64_t arrived = now;
  std::vector<uint8_t> request;
  while (transport_->Receive(id, &request)) {
    // Every request taken here arrived in this turn of the loop.
    if (options_.scanMs != 0) {
      WaitForCycleEnd(options_.scanMs, arrived);
      now_ = now = NowMs();
    }
    std::vector<uint8_t> answer;
    {
      std::lock_guard<std::mutex> lock(controllerMutex_);
      answer = controller_.Handle(request.data(), request.size());
      if (options_.verbose) {
        std::printf("s5sim: h1 connection %u: %s\n", session,
                    DescribeExchange(request.data(), request.size(), answer).c_str());
        std::fflush(stdout);
      }
    }
    if (answer.empty()) {  // not a request at all
      transport_->Release(id, now);
      return;
    }
    if (options_.faults.delayMs != 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(options_.faults.delayMs));
      now_ = now = NowMs();
    }
    if (options_.faults.dropMidAnswer || options_.faults.exitMidAnswer) {
      // Half of the answer, without its end.
      transport_->Send(id, answer.data(), answer.size() / 2, now, false);
      Flush(UINT64_MAX);
      if (options_.faults.exitMidAnswer) {
        Log(session, "ending the program in the middle of an answer");
        std::_Exit(3);
      }
      Log(session, "connection dropped in the middle of an answer");
      transport_->Release(id, now);
      return;
    }
    transport_->Send(id, answer.data(), answer.size(), now);
    ++served_[id];
  }
}

void H1Server::Run() {
  uint8_t frame[h1link::kFrameMax];
  std::vector<std::vector<uint8_t>> arrived;
  for (;;) {
    now_ = NowMs();
    uint64_t next = transport_->NextDeadline();
    if (in_.NextDue() < next) next = in_.NextDue();
    if (out_.NextDue() < next) next = out_.NextDue();
    int wait = 50;
    if (next <= now_) wait = 0;
    else if (next - now_ < 50) wait = static_cast<int>(next - now_);
    const int n = link_->Receive(frame, sizeof frame, wait);
    if (n < 0) {
      std::fprintf(stderr, "s5sim: --h1 %s: the interface failed\n", options_.h1.interface.c_str());
      std::_Exit(1);
    }
    now_ = NowMs();
    if (!options_.h1.incoming.any()) {
      if (n > 0) transport_->OnFrame(frame, static_cast<size_t>(n), now_);
    } else {
      if (n > 0) in_.Add(frame, static_cast<size_t>(n), now_);
      arrived.clear();
      in_.Due(now_, &arrived);
      for (const auto& f : arrived) transport_->OnFrame(f.data(), f.size(), now_);
    }
    if (now_ >= transport_->NextDeadline()) transport_->Tick(now_);
    for (int id : transport_->TakeAccepted()) {
      sessions_[id] = nextSession_++;
      Log(sessions_[id], "connected");
    }
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      const h1link::State s = transport_->state(it->first);
      if (s == h1link::State::kOpen || s == h1link::State::kAccepting) {
        Serve(it->first, now_);
        ++it;
      } else {
        if (s == h1link::State::kFailed) transport_->Release(it->first, now_);
        Log(it->second, "closed");
        Log(it->second, "served " + std::to_string(served_[it->first]) + " requests");
        served_.erase(it->first);
        it = sessions_.erase(it);
      }
    }
    Flush(now_);
  }
}

}  // namespace s5sim
