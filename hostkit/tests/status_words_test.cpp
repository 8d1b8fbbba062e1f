#include "status_words.h"

#include <gtest/gtest.h>

namespace kestatool {
namespace {

TEST(StatusWords, ExplainsEachNumberWhereItStands) {
  const struct {
    const char* line;
    const char* annotated;
  } cases[] = {
      {"DoRead() error reading answer t1= 0.95s t2= 0.95s rc0 fhlr32 vpi1 plc06h",
       "DoRead() error reading answer t1= 0.95s t2= 0.95s rc0 fhlr32 [no answer in time (receive "
       "timeout)] vpi1 plc06h"},
      {"OpenChannel() H1StarteVerbindungKarte iRc= 24",
       "OpenChannel() H1StarteVerbindungKarte iRc= 24 [no TCP connection or no connection confirm in "
       "time (connect timeout)]"},
      {"DoWrite() error sending data t= 0.00s rc30 fhlr0 vpi1 plc05h",
       "DoWrite() error sending data t= 0.00s rc30 [the card library knows no such connection (unknown "
       "connection number)] fhlr0 vpi1 plc05h"},
      {"fhlr77", "fhlr77 [a status the card library does not document]"},
      {"OpenChannel() H1StarteVerbindungKarte iRc= 36",
       "OpenChannel() H1StarteVerbindungKarte iRc= 36 [the station map cannot be read: no permission, "
       "no regular file, over 1 MiB, a read error, or not read within the connect timeout (map file "
       "unreadable)]"},
      {"OpenChannel() H1StarteVerbindungKarte iRc= 52",
       "OpenChannel() H1StarteVerbindungKarte iRc= 52 [no connection confirm after every try: "
       "station address, cable, or the module's connection not configured? (no CC after every "
       "try)]"},
      {"DoRead() error reading answer t1= 0.95s t2= 0.95s rc0 fhlr53 vpi1 plc06h",
       "DoRead() error reading answer t1= 0.95s t2= 0.95s rc0 fhlr53 [the station ended the "
       "connection or fell silent (peer disconnected)] vpi1 plc06h"},
      {"DoRead() unable to read requested data S5err2 VPI1 '0509000'",
       "DoRead() unable to read requested data S5err2 [the controller has no such area, a data block "
       "missing? (no such area)] VPI1 '0509000'"},
      {"ColdStart() error putting VIPA H1 timeout rc=35",
       "ColdStart() error putting VIPA H1 timeout rc=35 [bad length in the transfer block (bad block "
       "length)]"},
      {"Parse() Illegal character 0 in 's03     '", "Parse() Illegal character 0 in 's03     '"},
      {"DoRead() error sending data t= 0.10s rc0 fhlr3 vpi1 plc05h",
       "DoRead() error sending data t= 0.10s rc0 fhlr3 [the card library was busy, also when asked "
       "again (busy)] vpi1 plc05h"},
      {"fhlr", "fhlr"},
      {"S5err99999999999", "S5err99999999999"},
  };
  for (const auto& c : cases) EXPECT_EQ(Annotate(c.line, ""), c.annotated) << c.line;
}

TEST(StatusWords, TheStationMapStatusesNameTheFile) {
  EXPECT_EQ(CardStatusWords(20, "/plant/H1TCP.CFG"), "no station map: cannot read /plant/H1TCP.CFG (no map file)");
  EXPECT_NE(CardStatusWords(21, "/plant/H1TCP.CFG").find("no line in /plant/H1TCP.CFG"), std::string::npos);
  EXPECT_NE(CardStatusWords(29, "/plant/H1TCP.CFG").find("look for a typo"), std::string::npos);
  EXPECT_EQ(CardStatusWords(36, "/plant/H1TCP.CFG").rfind("cannot read /plant/H1TCP.CFG: ", 0), 0u);
  EXPECT_EQ(CardStatusWords(20, ""), "no station map file (no map file)");
  const std::vector<NumberMeaning> found = FindMeanings("iRc=  20 and fhlr33", "/m");
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].token, "iRc=  20");
  EXPECT_EQ(found[1].token, "fhlr33");
  EXPECT_EQ(found[1].words, "the peer closed the connection (peer closed)");
}

}  // namespace
}  // namespace kestatool
