// kesta-mqtt: publishes the gates of one or more VPIs to an MQTT broker and
// carries out writes that arrive for writable gates. Runs until SIGTERM or
// Ctrl-C, then ends every VPI with EndVpi; a second one ends it at once
// (exit status 130).
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "command_line.h"
#include "config.h"
#include "driver_session.h"
#include "gateway.h"
#include "kesta_version.h"
#include "metrics_server.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitDriver = 2;   // the driver, its init files or the broker settings
constexpr int kExitUsage = 64;   // the command line or the configuration file

// Returns -1 when the program goes on, else its exit status.
int ParseCommandLine(int argc, char** argv, mqttgw::CommandLine* cl) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const mqttgw::CommandLineEnd end = mqttgw::ParseCommandLine(argv[0], args, KESTA_VERSION, cl);
  std::fputs(end.out.c_str(), stdout);
  std::fputs(end.err.c_str(), stderr);
  return end.exitCode;
}

// Waits for SIGTERM or Ctrl-C, stops the gateway and shows each VPI's cycles.
void RunUntilSignal(mqttgw::Gateway& gateway, const sigset_t& signals) {
  int signal = 0;
  sigwait(&signals, &signal);
  std::fprintf(stderr, "kesta-mqtt: stopping (%s)\n", signal == SIGINT ? "SIGINT" : "SIGTERM");
  // A second one ends the program at once, even while a VPI thread still
  // waits for a controller that does not answer.
  std::thread([signals] {
    int again = 0;
    sigwait(&signals, &again);
    std::fprintf(stderr, "kesta-mqtt: stopped at once (second signal)\n");
    std::_Exit(130);
  }).detach();
  gateway.Stop();
  for (const mqttgw::CycleStats& s : gateway.Stats()) {
    std::fprintf(stderr, "kesta-mqtt: VPI %s: %llu cycles, %llu missed, longest %.1f ms\n", s.vpi.c_str(),
                 static_cast<unsigned long long>(s.cycles), static_cast<unsigned long long>(s.missed),
                 static_cast<double>(s.maxCycleUs) / 1000.0);
  }
}

// The metrics endpoint, when the file asks for one; false with the reason.
bool StartMetrics(const mqttgw::MetricsConfig& cfg, const mqttgw::Gateway& gateway, mqttgw::MetricsServer* server,
                  std::string* error) {
  if (cfg.listen.empty()) return true;
  const auto answer = [&gateway](const std::string& path) {
    return mqttgw::MetricsAnswer(
        path, [&gateway] { return gateway.MetricsText(); }, [&gateway] { return gateway.HealthProblem(); });
  };
  if (!server->Start(cfg.host, cfg.port, answer, error)) return false;
  const bool v6 = cfg.host.find(':') != std::string::npos;
  std::fprintf(stderr, "kesta-mqtt: metrics on %s%s%s:%d\n", v6 ? "[" : "", cfg.host.c_str(), v6 ? "]" : "",
               server->port());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  mqttgw::CommandLine cl;
  if (const int rc = ParseCommandLine(argc, argv, &cl); rc >= 0) return rc;

  // SIGTERM and Ctrl-C are taken by this thread alone, with sigwait: blocked
  // before any other thread starts, so every thread inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  mqttgw::Config config;
  std::string error;
  if (!mqttgw::LoadConfig(cl.configPath, &config, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return kExitUsage;
  }
  if (!cl.logLevel.empty()) config.logLevel = cl.logLevel;
  std::string driverPath = cl.driverPath;
  if (driverPath.empty()) driverPath = config.driverPath;
  if (driverPath.empty()) driverPath = kestatool::DefaultDriverPath(argv[0]);

  mqttgw::Gateway gateway;
  bool configError = false;
  if (!gateway.Prepare(config, driverPath, cl.check, &error, &configError)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return configError ? kExitUsage : kExitDriver;
  }
  if (cl.check) {
    size_t gates = 0;
    for (const auto& v : config.vpis) gates += v.gates.size();
    std::printf("%s: %zu VPI(s), %zu gate(s), all accepted\n", cl.configPath.c_str(), config.vpis.size(), gates);
    return kExitOk;
  }
  mqttgw::MetricsServer metrics;
  if (!gateway.Run(&error) || !StartMetrics(config.metrics, gateway, &metrics, &error)) {
    std::fprintf(stderr, "kesta-mqtt: %s\n", error.c_str());
    gateway.Stop();
    return kExitDriver;
  }
  std::fprintf(stderr, "kesta-mqtt: running, %zu VPI(s), broker %s, topics below %s\n", config.vpis.size(),
               config.broker.url.c_str(), config.topicPrefix.c_str());
  RunUntilSignal(gateway, signals);
  return kExitOk;
}
