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

namespace {

// The controller over the memory image (--image), or over memory of its own;
// null with `error` when the image cannot be opened.
std::unique_ptr<s5sim::Controller> MakeController(const s5sim::Options& options, s5sim::MemoryImage& image,
                                                  std::string* error) {
  if (options.image.empty()) return std::make_unique<s5sim::Controller>(options.controller);
  if (!image.Open(options.image, options.controller, error, s5sim::MemoryImage::kExclusive)) return nullptr;
  image.StopWhenTruncated();
  return std::make_unique<s5sim::Controller>(options.controller, image.memory());
}

// H1 beside ISO-on-TCP, on a thread of its own (--h1); false with `error`.
bool StartH1(const s5sim::Options& options, s5sim::Controller& controller, s5sim::Server& server,
             std::unique_ptr<s5sim::H1Server>* h1, std::string* error) {
  if (options.h1.interface.empty()) return true;
  *h1 = std::make_unique<s5sim::H1Server>(options, controller, server.mutex());
  if (!(*h1)->Open(error)) return false;
  const uint8_t* m = (*h1)->mac();
  std::printf("s5sim H1 on %s, station address %02X%02X%02X%02X%02X%02X\n", options.h1.interface.c_str(),
              m[0], m[1], m[2], m[3], m[4], m[5]);
  std::fflush(stdout);
  std::thread([h = h1->get()] { h->Run(); }).detach();
  return true;
}

// The plain-TCP listeners (--tcp), bound; false with `error`.
bool ListenPlain(const s5sim::Options& options, s5sim::Controller& controller, s5sim::ServerShared& shared,
                 std::vector<std::unique_ptr<s5sim::Server>>* plain, std::string* error) {
  for (const s5sim::TcpListener& t : options.tcp) {
    plain->push_back(std::make_unique<s5sim::Server>(
        options, controller, shared, s5sim::Endpoint{t.host, t.port, s5sim::Wire::kPlainTcp, t.role}));
    if (!plain->back()->Listen(error)) {
      *error = "--tcp: " + *error;
      return false;
    }
  }
  return true;
}

int Fail(const std::string& error) {
  std::fprintf(stderr, "s5sim: %s\n", error.c_str());
  return 1;
}

}  // namespace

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
  if (!s5sim::net::StartProcess(&error)) return Fail(error);
  s5sim::StartCycles();

  s5sim::MemoryImage image;
  std::unique_ptr<s5sim::Controller> controller = MakeController(options, image, &error);
  if (controller == nullptr) return Fail(error);
  s5sim::ServerShared shared;
  s5sim::Server server(options, *controller, shared, {options.host, options.port, s5sim::Wire::kIsoOnTcp});
  std::unique_ptr<s5sim::H1Server> h1;
  if (!StartH1(options, *controller, server, &h1, &error)) return Fail(error);
  if (!server.Listen(&error)) return Fail(error);
  std::vector<std::unique_ptr<s5sim::Server>> plain;
  if (!ListenPlain(options, *controller, shared, &plain, &error)) return Fail(error);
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
