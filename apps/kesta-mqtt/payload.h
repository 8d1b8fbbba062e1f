// The gateway's payload rules, free of the broker and the driver: a gate's
// value as JSON, whether a new value is worth publishing, and the value
// text of a /set message.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "gate_value.h"

namespace mqttgw {

using Json = nlohmann::json;

// One line of JSON; bytes that are no UTF-8 are replaced, never thrown at.
std::string Dump(const Json& j);

std::string Trim(const std::string& s);

// The value of a gate reading as JSON: a number, or a string for texts and
// for the reals JSON has no number for ("nan", "inf").
Json ValueJson(const kestatool::GateValue& v);

// True when `now` differs from `before` by more than `deadband` (numbers),
// or at all (bits and texts).
bool Differs(const kestatool::GateValue& now, const kestatool::GateValue& before, double deadband);

// The value text of a /set message for a gate of `form`: kesta's syntax as
// it stands, or a JSON object {"value": number|string|bool, "id": anything}.
// False with a reason.
bool ParseWritePayload(const std::string& payload, kestatool::ValueForm form, std::string* text, Json* id,
                       std::string* error);

}  // namespace mqttgw
