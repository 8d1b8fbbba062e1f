#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "h1tcp.h"
#include "socket_shim.h"
#include "station_map.h"

namespace h1tcp {
namespace {

// A deadline no test reaches.
uint64_t Later() { return NowMs() + 10000; }

TEST(StationMap, ReadsTheLineForms) {
  struct Case {
    const char* line;
    uint16_t card;
    bool any;
    uint8_t mac0, mac5;
    const char* host;
    const char* port;
  };
  const Case cases[] = {
      {"0 080006010203 = 127.0.0.1:102", 0, false, 0x08, 0x03, "127.0.0.1", "102"},
      {"  12\t08:00:06:01:02:0a=plc.example:1102  # comment", 12, false, 0x08, 0x0A,
       "plc.example", "1102"},
      {"1 08-00-06-01-02-FF = 10.0.0.1", 1, false, 0x08, 0xFF, "10.0.0.1", "102"},
      {"3 * = [::1]:2000", 3, true, 0, 0, "::1", "2000"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.line);
    MapLine m;
    ASSERT_TRUE(ParseMapLine(k.line, &m));
    EXPECT_EQ(m.card, k.card);
    EXPECT_EQ(m.anyStation, k.any);
    EXPECT_EQ(m.mac[0], k.mac0);
    EXPECT_EQ(m.mac[5], k.mac5);
    EXPECT_STREQ(m.target.host, k.host);
    EXPECT_STREQ(m.target.port, k.port);
  }
  const char* refused[] = {
      "",          "# only a comment", "0 0800060102 = h:1",  "0 080006010203 h:1",
      "x 080006010203 = h:1", "0 080006010203 = h:0", "0 080006010203 = h:65536",
      "0 080006010203 = ", "0 080006010203 = h:1 trailing", "70000 * = h",
      "0 080006010203 = [::1:5",
  };
  for (const char* line : refused) {
    MapLine m;
    EXPECT_FALSE(ParseMapLine(line, &m)) << line;
  }
  std::string longHost = "0 * = " + std::string(300, 'h');
  MapLine m;
  EXPECT_FALSE(ParseMapLine(longHost.c_str(), &m));
}

TEST(StationMap, ExactAddressWinsOverWildcardAndMissingGiveStatuses) {
  const std::string path = ::testing::TempDir() + "h1tcp_map_test.cfg";
  std::FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("; station map\n", f);
  std::fputs("0 * = wild:1\n", f);
  std::fputs(("0 * = " + std::string(600, 'z') + "\n").c_str(), f);  // overlong: skipped
  std::fputs("0 080006010203 = exact:2\n", f);
  std::fputs("0 080006010203 = second:3\n", f);
  std::fputs("1 080006010204 = other:4", f);  // no final line feed
  std::fclose(f);

  const uint8_t mac[6] = {0x08, 0x00, 0x06, 0x01, 0x02, 0x03};
  const uint8_t mac4[6] = {0x08, 0x00, 0x06, 0x01, 0x02, 0x04};
  StationTarget t;
  EXPECT_EQ(LookupStationIn(path.c_str(), 0, mac, Later(), &t), 0);
  EXPECT_STREQ(t.host, "exact");
  EXPECT_EQ(LookupStationIn(path.c_str(), 0, mac4, Later(), &t), 0);
  EXPECT_STREQ(t.host, "wild");
  EXPECT_EQ(LookupStationIn(path.c_str(), 1, mac4, Later(), &t), 0);
  EXPECT_STREQ(t.host, "other");
  // No line for it, and the overlong line might have been the one.
  EXPECT_EQ(LookupStationIn(path.c_str(), 1, mac, Later(), &t), kStatusBadMapLine);
  EXPECT_EQ(LookupStationIn((path + ".missing").c_str(), 0, mac, Later(), &t), kStatusNoConfig);
  std::remove(path.c_str());
}

// A mistyped line is reported as such when no other line serves the
// station, instead of as a missing line.
TEST(StationMap, UnreadableLineGivesItsOwnStatusWhenNothingMatched) {
  const std::string path = ::testing::TempDir() + "h1tcp_map_typo_test.cfg";
  const uint8_t mac[6] = {0x08, 0x00, 0x06, 0x01, 0x02, 0x03};
  struct Case {
    const char* map;
    uint16_t status;
  };
  const Case cases[] = {
      {"# comment\n\n   \t\n; other comment\n1 080006010203 = h:1\n", kStatusNoMapping},
      {"0 08000601023 = h:1\n", kStatusBadMapLine},       // 11 hex digits
      {"0 080006010203 = h:1\n0 080006010203 h:2\n", 0},  // the good line serves
      {"0 0800o6010203 = h:1\n0 * = wild:2\n", 0},        // as does a wildcard
      {"1 080006010203 = h:1\n0 080006010203 = h:99999\n", kStatusBadMapLine},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.map);
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(k.map, f);
    std::fclose(f);
    StationTarget t;
    EXPECT_EQ(LookupStationIn(path.c_str(), 0, mac, Later(), &t), k.status);
  }
  std::remove(path.c_str());
}

// What is not a regular file is never read: a directory is a read error,
// not an empty map; a FIFO with no writer and an endless device return at
// once instead of holding the connect; so does a file beyond the bound.
TEST(StationMap, OnlyBoundedRegularFilesAreRead) {
  const std::string dir = ::testing::TempDir() + "h1tcp_map_kinds_" + std::to_string(getpid());
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  const std::string fifo = dir + "/fifo.cfg";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string big = dir + "/big.cfg";
  {
    std::FILE* f = std::fopen(big.c_str(), "w");
    ASSERT_NE(f, nullptr);
    const std::string comment = "#" + std::string(1022, 'x') + "\n";
    for (size_t i = 0; i <= kMaxMapFileSize / comment.size(); ++i) std::fputs(comment.c_str(), f);
    std::fputs("0 * = far:1\n", f);
    std::fclose(f);
  }
  const uint8_t mac[6] = {0x08, 0x00, 0x06, 0x01, 0x02, 0x03};
  for (const std::string& path : {dir, fifo, std::string("/dev/zero"), big}) {
    SCOPED_TRACE(path);
    StationTarget t;
    const uint64_t start = NowMs();
    EXPECT_EQ(LookupStationIn(path.c_str(), 0, mac, Later(), &t), kStatusMapUnreadable);
    EXPECT_LT(NowMs() - start, 5000u);
  }
  unlink(big.c_str());
  unlink(fifo.c_str());
  rmdir(dir.c_str());
}

// A map file that is there but cannot be opened is unreadable (36), not
// missing (20): one without read permission (looked up as an unprivileged
// user, since root reads anything) and a symbolic link that loops.
TEST(StationMap, AMapThatCannotBeOpenedIsUnreadableNotMissing) {
  const std::string dir = ::testing::TempDir() + "h1tcp_map_closed_" + std::to_string(getpid());
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  const std::string closed = dir + "/closed.cfg";
  std::FILE* f = std::fopen(closed.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("0 * = far:1\n", f);
  std::fclose(f);
  ASSERT_EQ(chmod(closed.c_str(), 0), 0);
  const std::string loop = dir + "/loop.cfg";
  ASSERT_EQ(symlink("loop.cfg", loop.c_str()), 0);
  const uint8_t mac[6] = {0x08, 0x00, 0x06, 0x01, 0x02, 0x03};
  StationTarget t;
  EXPECT_EQ(LookupStationIn(loop.c_str(), 0, mac, Later(), &t), kStatusMapUnreadable);
  if (geteuid() == 0) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(99);
      _exit(LookupStationIn(closed.c_str(), 0, mac, Later(), &t));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), kStatusMapUnreadable);
  } else {
    EXPECT_EQ(LookupStationIn(closed.c_str(), 0, mac, Later(), &t), kStatusMapUnreadable);
  }
  unlink(loop.c_str());
  unlink(closed.c_str());
  rmdir(dir.c_str());
}

// Lines split across any read boundary read the same; a NUL in a line makes
// it unreadable rather than cutting it short; the last line needs no line feed.
TEST(StationMap, ScanIsTheSameWhereverTheTextIsSplit) {
  using namespace std::string_literals;
  const std::string text =
      "# map\r\n0 080006010299 = other:1\r\n0 08000601\0"s "0203 = cut:2\n0 080006010203 = h:3"s;
  const uint8_t mac[6] = {0x08, 0x00, 0x06, 0x01, 0x02, 0x03};
  for (size_t split = 0; split <= text.size(); ++split) {
    SCOPED_TRACE(split);
    MapScan scan(0, mac);
    scan.Feed(text.data(), split);
    scan.Feed(text.data() + split, text.size() - split);
    StationTarget t;
    ASSERT_EQ(scan.Finish(&t), 0);
    EXPECT_STREQ(t.host, "h");
    EXPECT_STREQ(t.port, "3");
  }
  const std::string withNul = "0 080006010203 = h:3\0junk\n"s;
  MapScan scan(0, mac);
  scan.Feed(withNul.data(), withNul.size());
  StationTarget t;
  EXPECT_EQ(scan.Finish(&t), kStatusBadMapLine);
}

}  // namespace
}  // namespace h1tcp
