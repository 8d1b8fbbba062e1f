// The numbers in the driver's lines, in words: the card library's statuses
// ("fhlr32", "iRc= 23", a nonzero "rc"), and the controller's S5 error
// numbers ("S5err2"). The card library documents its statuses in its header
// and in the README; kesta loads the library only through the driver, so it
// keeps its own table of their meanings here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestatool {

// Where the card library reads its station map: the file this variable
// names, else this file in the current directory.
inline constexpr char kStationMapVariable[] = "H1TCP_CONFIG";
inline constexpr char kStationMapFile[] = "H1TCP.CFG";

// "no answer in time (receive timeout)" for 32. `stationMap` is the path the
// card library reads its station map from; the statuses about the map name
// it. Unknown statuses are said to be unknown.
std::string CardStatusWords(uint32_t status, const std::string& stationMap);

// "no such area in the controller (a missing data block?)" for 2.
std::string S5ErrorWords(uint32_t number);

// A number found in a driver line and what it means.
struct NumberMeaning {
  size_t end = 0;      // just behind the number in the line
  std::string token;   // as the line has it: "fhlr32", "iRc= 23", "S5err2"
  std::string words;   // what it means
};

// The numbers of one line that have a meaning, in their order; 0 (done,
// accepted) needs none.
std::vector<NumberMeaning> FindMeanings(std::string_view line, const std::string& stationMap);

// The line with "[meaning]" behind each number it explains:
// "... rc0 fhlr32 [no answer in time (receive timeout)] vpi1 plc06h".
std::string Annotate(std::string_view line, const std::string& stationMap);

}  // namespace kestatool
