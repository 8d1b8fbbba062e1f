// Systems without a frame link of their own yet.
#include "frame_link.h"

namespace h1link {

OpenResult OpenFrameLink(const char*, std::unique_ptr<FrameLink>*, std::string* detail) {
  *detail = "raw Ethernet frames are not supported on this system";
  return OpenResult::kNoInterface;
}

}  // namespace h1link
