// kesta's exit codes and its one-line failure messages.
#include "exit_codes.h"

#include <gtest/gtest.h>

namespace kestatool {
namespace {

TEST(ExitCodes, FollowTheDriversResults) {
  EXPECT_EQ(ExitCodeFor(0), kExitOk);
  EXPECT_EQ(ExitCodeFor(1), kExitRefused);
  EXPECT_EQ(ExitCodeFor(2), kExitCommFailed);
  EXPECT_EQ(ExitCodeFor(7), kExitCommFailed);
  EXPECT_EQ(WorseExit(kExitRefused, kExitCommFailed), kExitCommFailed);
  EXPECT_EQ(WorseExit(kExitOk, kExitRefused), kExitRefused);
  Outcome o{2, "DoRead() error opening R channel vpi1 plc05h"};
  EXPECT_EQ(FailureLine("read", "0501000", o, true),
            "kesta: read '0501000': communication failed (2): DoRead() error opening R channel vpi1 plc05h");
  EXPECT_EQ(FailureLine("write", "05-E01", Outcome{1, ""}, true),
            "kesta: write '05-E01': refused (1), the driver gave no reason");
}

// A write whose acknowledgement never came, or came cut short, went out all
// the same: kesta says it may have been carried out.
TEST(ExitCodes, AWriteWithoutAReadableAcknowledgementMayHaveBeenCarriedOut) {
  const char* lines[] = {
      "KESTA> DoWrite() error reading answer t1= 0.50s t2= 0.25s rc0 fhlr32 vpi1 plc05h",
      "KESTA> DoWrite() '0501000' acknowledgement of 8 bytes shorter than its header",
  };
  for (const char* text : lines) {
    SCOPED_TRACE(text);
    Outcome o{2, std::string(text).substr(7), {LogLine{32, text, false}}};
    const std::string line = FailureLine("write", "0501000", o, true);
    EXPECT_NE(line.find("communication failed (2)"), std::string::npos) << line;
    EXPECT_NE(line.find("; the write may still have been carried out"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace kestatool
