// soak: random reads and writes of every gate kind through VpiMain against
// the simulator, checked against a shadow of the controller's memory that
// only the acknowledged writes change. Between the operations, and at the
// end, the simulator is killed with SIGKILL and started again on the same
// image; every value must still be there.
//
//   soak [--ops N] [--seed S] [--kills K] [--timeout T10MS] [--sim PATH]
//        [--driver PATH] [--image FILE] [--verify-every N] [--quiet]
//
// Exit status 0 when every request succeeded and nothing differed, 1 when
// something did, 64 for usage errors, 2 when the set-up failed.
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "kesta_version.h"
#include "soak.h"

namespace soak {
namespace {

std::string ProgramDir() {
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  path[n] = '\0';
  std::string p(path);
  return p.substr(0, p.rfind('/'));
}

bool WriteFile(const std::string& path, const std::string& text) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  const bool ok = std::fputs(text.c_str(), f) >= 0;
  return std::fclose(f) == 0 && ok;
}

int Usage(const char* why) {
  std::fprintf(stderr,
               "soak: %s\nusage: soak [--ops N] [--seed S] [--kills K] [--timeout T10MS] [--sim PATH]\n"
               "            [--driver PATH] [--image FILE] [--verify-every N] [--quiet]\n",
               why);
  return 64;
}

bool Number(const char* text, uint64_t max, uint64_t* out) {
  if (text == nullptr || *text < '0' || *text > '9') return false;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (*end != '\0' || v > max) return false;
  *out = v;
  return true;
}


// Fills `o` from the command line; -1 when the run goes on, else the exit
// status of a usage error.
int ParseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    uint64_t n = 0;
    if (arg == "--quiet") {
      o->quiet = true;
      continue;
    }
    if (arg == "--version") {
      std::printf("soak %s\n", KESTA_VERSION);
      return 0;
    }
    if (value == nullptr) return Usage(("value missing after " + arg).c_str());
    ++i;
    if (arg == "--ops" && Number(value, UINT64_MAX, &n) && n > 0) o->ops = n;
    else if (arg == "--seed" && Number(value, UINT64_MAX, &n)) o->seed = n;
    else if (arg == "--kills" && Number(value, 1000, &n)) o->kills = static_cast<int>(n);
    else if (arg == "--timeout" && Number(value, 100000, &n)) o->timeout10ms = static_cast<int32_t>(n);
    else if (arg == "--verify-every" && Number(value, UINT64_MAX, &n)) o->verifyEvery = n;
    else if (arg == "--sim") o->sim = value;
    else if (arg == "--driver") o->driver = value;
    else if (arg == "--image") o->image = value;
    else return Usage(("bad option or value: " + arg + " " + value).c_str());
  }
  return -1;
}

// Starts the simulator, writes the init file and the station map into `dir`,
// loads the driver and runs the soak; 2 when the set-up failed.
int SoakIn(const Options& o, const std::string& dir) {
  SimControl sim(o.sim, o.image);
  DriverLink driver;
  std::string error;
  if (!sim.Start(0, &error)) {
    std::fprintf(stderr, "soak: %s\n", error.c_str());
  } else if (chdir(dir.c_str()) != 0 || (unsetenv("H1TCP_CONFIG"), false) ||
             !WriteFile("KESTA01.INT", "CARD = 0\nRTSAP = READ\nWTSAP = WRITE\n01 = 080006010203 , PLC1\n") ||
             !WriteFile("H1TCP.CFG", "0 080006010203 = 127.0.0.1:" + std::to_string(sim.port()) + "\n")) {
    std::fprintf(stderr, "soak: cannot prepare %s\n", dir.c_str());
  } else if (!driver.Load(o.driver, &error)) {
    std::fprintf(stderr, "soak: %s\n", error.c_str());
  } else if (driver.ColdStart(o.timeout10ms) != 0) {
    std::fprintf(stderr, "soak: cold start failed\n");
  } else {
    Soak soak(o, driver, sim, dir);
    const int status = soak.Run();
    driver.EndVpi();
    return status;
  }
  return 2;
}

}  // namespace
}  // namespace soak

int main(int argc, char** argv) {
  using namespace soak;
  Options o;
  o.seed = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  const std::string here = ProgramDir();
  o.sim = here + "/s5sim";
  o.driver = here + "/../lib/libkesta.so";
  if (const int rc = ParseOptions(argc, argv, &o); rc >= 0) return rc;

  // A directory of its own for the init file and the station map, which
  // the driver and the card library find in the current directory.
  char dirTemplate[] = "/tmp/kesta-soak-XXXXXX";
  if (mkdtemp(dirTemplate) == nullptr) return 2;
  const std::string dir = dirTemplate;
  const bool ownImage = o.image.empty();
  if (ownImage) o.image = dir + "/image.bin";
  if (o.image[0] != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) != nullptr) o.image = std::string(cwd) + "/" + o.image;
  }
  unlink(o.image.c_str());  // every run starts from a zeroed memory
  const int status = SoakIn(o, dir);
  unlink((dir + "/KESTA01.INT").c_str());
  unlink((dir + "/H1TCP.CFG").c_str());
  if (ownImage) unlink(o.image.c_str());
  rmdir(dir.c_str());
  return status;
}
