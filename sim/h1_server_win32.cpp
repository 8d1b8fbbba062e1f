// H1 on Windows: not served. The simulator answers H1 frames through a
// Linux packet socket; the Windows build refuses --h1 with a message and
// serves ISO-on-TCP and plain TCP only.
#include "h1_server.h"

namespace s5sim {

H1Server::H1Server(const Options& options, Controller& controller, std::mutex& controllerMutex)
    : options_(options),
      controller_(controller),
      controllerMutex_(controllerMutex),
      in_(options.h1.incoming, options.h1.seed),
      out_(options.h1.outgoing, options.h1.seed) {}

bool H1Server::Open(std::string* error) {
  *error = "--h1 " + options_.h1.interface + ": H1 frames are served by the Linux build only";
  return false;
}

void H1Server::Run() {}

}  // namespace s5sim
