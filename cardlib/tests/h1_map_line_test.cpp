// Station map lines that send a station's connections as H1 frames.
#include <gtest/gtest.h>

#include <string>

#include "station_map.h"

namespace h1tcp {
namespace {

TEST(H1MapLine, InterfaceInsteadOfAHost) {
  struct Case {
    const char* line;
    bool ok;
    const char* interfaceName;
  };
  const Case cases[] = {
      {"0 * = h1:eth1", true, "eth1"},
      {"1 08:00:06:01:02:03 = h1:enp3s0f1   # the plant network", true, "enp3s0f1"},
      {"0 * = h1:veth.100;", true, "veth.100"},
      {"0 * = h1:", false, ""},
      {"0 * = h1:eth1 extra", false, ""},
      {"0 * = h1:{4D36E972-E325-11CE-BFC1-08002BE10318}", true, "{4D36E972-E325-11CE-BFC1-08002BE10318}"},
      {"0 * = h1:a_name_of_sixty_four_characters_and_more_is_longer_than_any_adapter_has", false, ""},
  };
  for (const Case& c : cases) {
    MapLine m;
    EXPECT_EQ(ParseMapLine(c.line, &m), c.ok) << c.line;
    if (c.ok) {
      EXPECT_EQ(std::string(m.target.h1Interface), c.interfaceName) << c.line;
      EXPECT_EQ(m.target.host[0], '\0') << c.line;
    }
  }
  // A host line has no interface.
  MapLine m;
  ASSERT_TRUE(ParseMapLine("0 * = h1host:102", &m));
  EXPECT_EQ(std::string(m.target.host), "h1host");
  EXPECT_EQ(m.target.h1Interface[0], '\0');
}

}  // namespace
}  // namespace h1tcp
