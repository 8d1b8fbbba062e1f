// Station map lines that reach a station over plain TCP.
#include <gtest/gtest.h>

#include <string>

#include "station_map.h"

namespace {

TEST(PlainTcpMapLine, TargetsOfOneAndOfTwoPorts) {
  struct Case {
    const char* line;
    bool ok;
    const char* host;
    const char* port;
    const char* writePort;
    const char* writeTsap;
  };
  const Case cases[] = {
      {"0 * = tcp:192.168.0.10:2000", true, "192.168.0.10", "2000", "", ""},
      {"0 * = tcp:plc4.example:2000,2001   # fetch, write", true, "plc4.example", "2000", "2001", ""},
      {"0 080006010203 = tcp:[::1]:2000,2001 WTSAP=WRITE", true, "::1", "2000", "2001", "WRITE"},
      {"0 * = tcp:10.0.0.1:2000,2001\tWTSAP=TAMWRITE;", true, "10.0.0.1", "2000", "2001", "TAMWRITE"},
      // No default port: the modules' ports are whatever their tables say.
      {"0 * = tcp:10.0.0.1", false},
      {"0 * = tcp:10.0.0.1:", false},
      {"0 * = tcp:10.0.0.1:0", false},
      {"0 * = tcp:10.0.0.1:65536", false},
      {"0 * = tcp:10.0.0.1:2000,", false},
      {"0 * = tcp:10.0.0.1:2000,2001,2002", false},
      {"0 * = tcp:10.0.0.1:2000 WTSAP=WRITE", false},  // one port: no write connection to tell
      {"0 * = tcp:10.0.0.1:2000,2001 WTSAP=", false},
      {"0 * = tcp:10.0.0.1:2000,2001 RTSAP=READ", false},
      {"0 * = tcp:[::1:2000", false},
      {"0 * = tcp::2000", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    h1tcp::MapLine m;
    ASSERT_EQ(h1tcp::ParseMapLine(c.line, &m), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(std::string(m.target.host), c.host);
    EXPECT_EQ(std::string(m.target.port), c.port);
    EXPECT_EQ(std::string(m.target.writePort), c.writePort);
    EXPECT_EQ(std::string(m.target.writeTsap), c.writeTsap);
  }
  // Only "tcp:" makes a plain-TCP line: a host whose name starts with tcp
  // is reached over ISO-on-TCP.
  h1tcp::MapLine iso, plain;
  ASSERT_TRUE(h1tcp::ParseMapLine("0 * = tcphost:102", &iso));
  ASSERT_TRUE(h1tcp::ParseMapLine("0 * = tcp:tcphost:102", &plain));
  EXPECT_NE(iso.target.backend, plain.target.backend);
  EXPECT_EQ(std::string(iso.target.host), "tcphost");
  EXPECT_EQ(std::string(plain.target.host), "tcphost");
}

}  // namespace
