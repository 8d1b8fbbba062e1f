// s5sim: one simulated S5 controller served as Fetch/Write over ISO-on-TCP,
// and over H1 on an Ethernet interface when asked.
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "controller.h"
#include "h1_server.h"
#include "image.h"
#include "options.h"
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
  std::signal(SIGPIPE, SIG_IGN);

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

  s5sim::Server server(options, *controller);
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
  // Tests wait for this line to learn the port.
  std::printf("s5sim listening on %s:%u\n", options.host.c_str(), server.port());
  std::fflush(stdout);
  server.Run();
  return 1;
}
