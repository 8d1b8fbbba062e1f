#include "payload.h"

#include <cmath>

namespace mqttgw {
namespace {

using kestatool::GateValue;
using kestatool::ValueForm;

std::string Quote(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string Dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

Json ValueJson(const GateValue& v) {
  switch (v.form) {
    case ValueForm::Digital:
    case ValueForm::Unsigned:
    case ValueForm::Signed:
      return v.integer;
    case ValueForm::Real:
      if (!std::isfinite(v.real)) return kestatool::FormatValue(v);  // "nan", "inf": no JSON number
      return static_cast<double>(v.real);
    case ValueForm::Text:
      return v.text;
  }
  return nullptr;
}

bool Differs(const GateValue& now, const GateValue& before, double deadband) {
  switch (now.form) {
    case ValueForm::Real: {
      const double a = now.real;
      const double b = before.real;
      if (std::isnan(a) || std::isnan(b)) return std::isnan(a) != std::isnan(b);
      if (std::isinf(a) || std::isinf(b)) return a != b;
      return std::fabs(a - b) > deadband;
    }
    case ValueForm::Unsigned:
    case ValueForm::Signed:
      return std::fabs(static_cast<double>(now.integer - before.integer)) > deadband;
    case ValueForm::Digital:
      return now.integer != before.integer;
    case ValueForm::Text:
      return now.text != before.text;
  }
  return true;
}

std::string Trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  const size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

bool ParseWritePayload(const std::string& payload, ValueForm form, std::string* text, Json* id,
                       std::string* error) {
  const std::string trimmed = Trim(payload);
  if (trimmed.empty()) {
    *error = "empty value";
    return false;
  }
  if (trimmed[0] != '{') {
    *text = trimmed;
    return true;
  }
  const Json j = Json::parse(trimmed, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    *error = "a message starting with '{' must be a JSON object";
    return false;
  }
  if (j.contains("id")) *id = j["id"];
  if (!j.contains("value")) {
    *error = "the JSON object has no \"value\"";
    return false;
  }
  const Json& v = j["value"];
  if (v.is_boolean()) {
    *text = v.get<bool>() ? "1" : "0";
  } else if (v.is_number_integer() || v.is_number_unsigned()) {
    *text = v.dump();
  } else if (v.is_number_float()) {
    *text = v.dump();
  } else if (v.is_string()) {
    // A JSON string is the text itself for a string gate, and the number
    // in kesta's syntax ("0x12") for the rest.
    *text = form == ValueForm::Text ? Quote(v.get<std::string>()) : Trim(v.get<std::string>());
  } else {
    *error = "\"value\" must be a number, a string or true/false";
    return false;
  }
  return true;
}

}  // namespace mqttgw
