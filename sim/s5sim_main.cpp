// s5sim: one simulated S5 controller served as Fetch/Write over ISO-on-TCP,
// and when asked also straight on TCP ports of its own and over H1 on an
// Ethernet interface.
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "controller.h"
#include "h1_server.h"
#include "image.h"
#include "kesta_version.h"
#include "net.h"
#include "options.h"
#include "pace.h"
#include "server.h"

int main(int argc, char** argv) {
  s5sim::Options options;
  std::string error;
  if (!s5sim::ParseOptions(argc, argv, &options, &error)) {
    if (!error.empty()) std::fprintf(stderr, "s5sim: %s\n", error.c_str());
    std::fputs(s5sim::kUsage, error.empty() ? stdout : stderr);
    std::fputs(s5sim::kH1Usage, error.empty() ? stdout : stderr);
    return error.empty() ? 0 : 2;
  }
  if (options.showVersion) {
    std::printf("s5sim %s\n", KESTA_VERSION);
    return 0;
  }
  if (!s5sim::net::StartProcess(&error)) {
    std::fprintf(stderr, "s5sim: %s\n", error.c_str());
    return 1;
  }
  s5sim::StartCycles();

  s5sim::MemoryImage image;
  std::unique_ptr<s5sim::Controller> controller;
  if (!options.image.empty()) {
    if (!image.Open(options.image, options.controller, &error, s5sim::MemoryImage::kExclusive)) {
      std::fprintf(stderr, "s5sim: %s\n", error.c_str());
      return 1;
    }
    image.StopWhenTruncated();
    controller = std::make_unique<s5sim::Controller>(options.controller, image.memory());
  } else {
    controller = std::make_unique<s5sim::Controller>(options.controller);
  }

  s5sim::ServerShared shared;
  s5sim::Server server(options, *controller, shared, {options.host, options.port, s5sim::Wire::kIsoOnTcp});
  // H1 beside ISO-on-TCP, on a thread of its own.
  std::unique_ptr<s5sim::H1Server> h1;
  if (!options.h1.interface.empty()) {
    h1 = std::make_unique<s5sim::H1Server>(options, *controller, server.mutex());
    if (!h1->Open(&error)) {
      std::fprintf(stderr, "s5sim: %s\n", error.c_str());
      return 1;
    }
    const uint8_t* m = h1->mac();
    std::printf("s5sim H1 on %s, station address %02X%02X%02X%02X%02X%02X\n",
                options.h1.interface.c_str(), m[0], m[1], m[2], m[3], m[4], m[5]);
    std::fflush(stdout);
    std::thread([&h1] { h1->Run(); }).detach();
  }
  if (!server.Listen(&error)) {
    std::fprintf(stderr, "s5sim: %s\n", error.c_str());
    return 1;
  }
  std::vector<std::unique_ptr<s5sim::Server>> plain;
  for (const s5sim::TcpListener& t : options.tcp) {
    plain.push_back(std::make_unique<s5sim::Server>(
        options, *controller, shared, s5sim::Endpoint{t.host, t.port, s5sim::Wire::kPlainTcp, t.role}));
    if (!plain.back()->Listen(&error)) {
      std::fprintf(stderr, "s5sim: --tcp: %s\n", error.c_str());
      return 1;
    }
  }
  // Tests wait for this line to learn the port; every listener is bound
  // before it is printed.
  std::printf("s5sim listening on %s:%u\n", options.host.c_str(), server.port());
  for (size_t i = 0; i < plain.size(); ++i) {
    std::printf("s5sim listening on %s:%u (plain TCP)\n", options.tcp[i].host.c_str(), plain[i]->port());
  }
  std::fflush(stdout);
  for (auto& p : plain) std::thread([s = p.get()] { s->Run(); }).detach();
  server.Run();
  return 1;
}
