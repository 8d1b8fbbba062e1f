#include "veth_pair.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "child_process.h"

namespace h1test {

namespace {

constexpr char kPrefixHost[] = "kh1h";
constexpr char kPrefixStation[] = "kh1s";

bool Ip(const std::vector<std::string>& args, std::string* why = nullptr) {
  std::vector<std::string> all = {Tool("ip")};
  all.insert(all.end(), args.begin(), args.end());
  const posix_test::RunResult r = posix_test::RunProgram(all, 10000);
  if (r.exitCode != 0 && why != nullptr) {
    std::string line;
    for (const std::string& a : all) line += a + " ";
    *why = line + "failed: " + r.err;
  }
  return r.exitCode == 0;
}

// Namespaces left by a test program that died: ours by name, and their
// program no longer runs.
void RemoveLeftovers() {
  DIR* d = opendir("/var/run/netns");
  if (d == nullptr) return;
  std::vector<std::string> stale;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name.rfind(kPrefixHost, 0) != 0 && name.rfind(kPrefixStation, 0) != 0) continue;
    const long pid = std::strtol(name.c_str() + 4, nullptr, 10);
    if (pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0) stale.push_back(name);
  }
  closedir(d);
  for (const std::string& n : stale) Ip({"netns", "del", n});
}

}  // namespace

std::string Tool(const char* name) {
  const char* path = std::getenv("PATH");
  std::string dirs = std::string(path != nullptr ? path : "") + ":/usr/sbin:/sbin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    const size_t end = dirs.find(':', start) == std::string::npos ? dirs.size() : dirs.find(':', start);
    const std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (end > start && access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return name;
}

bool VethPair::Create(std::string* why) {
  if (geteuid() != 0) {
    *why = "network namespaces and raw frames need root";
    return false;
  }
  RemoveLeftovers();
  // Each pair a name of its own: a program that uses several in turn must
  // not find an interface of an earlier one under the same name.
  static int serial = 0;
  const std::string id = std::to_string(getpid()) + "n" + std::to_string(serial++ % 100);
  hostNs_ = kPrefixHost + id;
  stationNs_ = kPrefixStation + id;
  // The interfaces take their namespace's name (at most 15 characters).
  const bool ok = Ip({"netns", "add", hostNs_}, why) && Ip({"netns", "add", stationNs_}, why) &&
                  Ip({"link", "add", hostNs_, "type", "veth", "peer", "name", stationNs_}, why) &&
                  Ip({"link", "set", hostNs_, "netns", hostNs_}, why) &&
                  Ip({"link", "set", stationNs_, "netns", stationNs_}, why) &&
                  Ip({"-n", stationNs_, "link", "set", stationNs_, "address", kStationMacText}, why) &&
                  Ip({"-n", hostNs_, "link", "set", hostNs_, "up"}, why) &&
                  Ip({"-n", stationNs_, "link", "set", stationNs_, "up"}, why) &&
                  Ip({"-n", hostNs_, "addr", "add", std::string(kHostIp) + "/30", "dev", hostNs_}, why) &&
                  Ip({"-n", stationNs_, "addr", "add", std::string(kStationIp) + "/30", "dev", stationNs_}, why) &&
                  Ip({"-n", hostNs_, "link", "set", "lo", "up"}, why) &&
                  Ip({"-n", stationNs_, "link", "set", "lo", "up"}, why);
  if (!ok) Remove();
  return ok;
}

void VethPair::Remove() {
  Leave();
  // Removing a namespace removes its end of the pair, and with it the other.
  if (!hostNs_.empty()) Ip({"netns", "del", hostNs_});
  if (!stationNs_.empty()) Ip({"netns", "del", stationNs_});
  hostNs_.clear();
  stationNs_.clear();
}

bool VethPair::EnterHost() { return Enter(hostNs_); }

bool VethPair::EnterStation() { return Enter(stationNs_); }

bool VethPair::Enter(const std::string& ns) {
  if (home_ < 0) home_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  const int target = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (home_ < 0 || target < 0) {
    if (target >= 0) close(target);
    return false;
  }
  const bool ok = setns(target, CLONE_NEWNET) == 0;
  close(target);
  return ok;
}

void VethPair::Leave() {
  if (home_ < 0) return;
  setns(home_, CLONE_NEWNET);
  close(home_);
  home_ = -1;
}

}  // namespace h1test
