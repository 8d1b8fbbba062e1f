// The gateway's payload rules, free of the broker and the driver: a gate's
// value as JSON, whether a new value is worth publishing, and the value
// text of a /set message.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "gate_value.h"

namespace mqttgw {

using Json = nlohmann::json;

// One line of JSON; bytes that are no UTF-8 are replaced, never thrown at.
std::string Dump(const Json& j);

std::string Trim(const std::string& s);

// The value of a gate reading as JSON: a number, or a string for texts and
// for the reals JSON has no number for ("nan", "inf").
// `bitsAsBool`: a bit as true/false rather than 1/0.
Json ValueJson(const kestatool::GateValue& v, bool bitsAsBool = false);

// True when `now` differs from `before` by more than `deadband` (numbers),
// or at all (bits and texts).
bool Differs(const kestatool::GateValue& now, const kestatool::GateValue& before, double deadband);

// The deepest nesting of arrays and objects a /set message may have: a
// value and an id need two levels. Deeper messages are refused before the
// JSON parser sees them, so nothing recursive ever runs over a deep one.
inline constexpr int kMaxJsonDepth = 16;
// The longest id given back, and the longest text of a value given back in
// an answer (a longer one is cut and marked).
inline constexpr size_t kMaxIdBytes = 128;
inline constexpr size_t kMaxEchoBytes = 1024;

// True when no bracket outside a JSON string opens deeper than `maxDepth`.
// A loop over the bytes, no recursion: safe on any input.
bool WithinDepth(std::string_view text, int maxDepth);

// What a /set message asks for.
struct WriteMessage {
  std::string text;  // the value in kesta's syntax, for the encoder
  Json value;        // the value as written, for the answer: a number, a string or a boolean
  Json id;           // given back: a string of at most kMaxIdBytes or a number; else null
};

// The /set message for a gate of `form`: kesta's syntax as it stands, or a
// JSON object {"value": number|string|bool, "id": ...}. Messages over
// `maxBytes` or nested deeper than kMaxJsonDepth are refused before any
// parsing. False with a reason; `out->id` and `out->value` are filled as far
// as the message allowed.
bool ParseWritePayload(std::string_view payload, kestatool::ValueForm form, size_t maxBytes, WriteMessage* out,
                       std::string* error);

// The value text of kesta's syntax as JSON: "4321" a number, "\"recipe B\""
// the string, "true" a boolean; anything else ("0x4D2") the text itself.
Json ValueAsWritten(const std::string& text);

// A value for an answer: strings over kMaxEchoBytes are cut and end in "...".
Json EchoValue(const Json& value);

// The /result answer: {"ok","result","reason","value","ts"[,"id"][,"detail"]};
// `value` goes out through EchoValue, `id` when not null, `detail` when not
// empty.
std::string AnswerPayload(int32_t result, const std::string& reason, const std::string& detail,
                          const Json& value, const Json& id, const std::string& ts);

}  // namespace mqttgw
