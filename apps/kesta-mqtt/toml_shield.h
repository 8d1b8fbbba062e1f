// The configuration text as the TOML parser is shown it. The parser's test
// for Unicode blanks reaches undefined behaviour (an "unreachable" branch)
// for many characters outside ASCII, among them most Latin-1, Greek and
// Cyrillic letters; it runs on characters wherever the parser looks for a
// blank, also while it reports an error. So the parser never sees one of
// them: inside a basic string ("...") each becomes its \uXXXX escape (the
// same text), inside a comment a '?'; anywhere else a character outside
// ASCII is no valid TOML, and in a literal string ('...') it cannot be
// escaped: both are refused by line.
#pragma once

#include <string>

namespace mqttgw {

// The text as the parser gets it, or false with the line and the reason.
bool PrepareForParser(const std::string& text, std::string* out, int* badLine, std::string* why);

}  // namespace mqttgw
