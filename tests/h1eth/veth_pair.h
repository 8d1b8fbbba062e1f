// Two network namespaces joined by a veth pair, named after this process,
// removed again by the destructor (and, for leftovers of a test program that
// died, by the next one). The station side's interface carries the station
// address the tests' init files name.
#pragma once

#include <string>

namespace h1test {

class VethPair {
 public:
  VethPair() = default;
  ~VethPair() { Remove(); }
  VethPair(const VethPair&) = delete;
  VethPair& operator=(const VethPair&) = delete;

  // False with the reason when namespaces cannot be made (no privilege).
  bool Create(std::string* why);
  void Remove();

  // The driver's side and the simulator's side.
  const std::string& hostNs() const { return hostNs_; }
  const std::string& hostIf() const { return hostNs_; }
  const std::string& stationNs() const { return stationNs_; }
  const std::string& stationIf() const { return stationNs_; }

  // Switches this thread into the driver's or the station's namespace,
  // and back home (sockets opened meanwhile stay where they were opened).
  bool EnterHost();
  bool EnterStation();
  void Leave();

 private:
  bool Enter(const std::string& ns);

  std::string hostNs_;
  std::string stationNs_;
  int home_ = -1;
};

// The full path of a system program (PATH, then the sbin directories), or
// the bare name when it is nowhere.
std::string Tool(const char* name);

inline constexpr char kStationMacText[] = "08:00:06:01:02:03";
// Link-local addresses on the pair, for ISO-on-TCP beside H1.
inline constexpr char kHostIp[] = "169.254.77.1";
inline constexpr char kStationIp[] = "169.254.77.2";

}  // namespace h1test
