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

Json ValueJson(const GateValue& v, bool bitsAsBool) {
  switch (v.form) {
    case ValueForm::Digital:
      if (bitsAsBool) return v.integer != 0;
      return v.integer;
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

bool WithinDepth(std::string_view text, int maxDepth) {
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (const char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > maxDepth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

Json ValueAsWritten(const std::string& text) {
  // The text is bounded and its depth checked by the caller; a scalar is all
  // that is taken from it.
  const Json j = Json::parse(text, nullptr, false);
  if (!j.is_discarded() && (j.is_number() || j.is_string() || j.is_boolean())) return j;
  return text;
}

Json EchoValue(const Json& value) {
  if (!value.is_string()) return value;
  const std::string& s = value.get_ref<const std::string&>();
  if (s.size() <= kMaxEchoBytes) return value;
  return s.substr(0, kMaxEchoBytes) + "...";
}

namespace {

Json ShortId(const Json& id) {
  if (id.is_number()) return id;
  if (id.is_string() && id.get_ref<const std::string&>().size() <= kMaxIdBytes) return id;
  return nullptr;
}

// The value of the JSON object form in kesta's syntax.
bool TakeJsonValue(const Json& v, ValueForm form, WriteMessage* out, std::string* error) {
  if (v.is_boolean()) {
    out->text = v.get<bool>() ? "1" : "0";
  } else if (v.is_number()) {
    out->text = v.dump();
  } else if (v.is_string()) {
    // A JSON string is the text itself for a string gate, and the number
    // in kesta's syntax ("0x12") for the rest.
    out->text = form == ValueForm::Text ? Quote(v.get<std::string>()) : Trim(v.get<std::string>());
  } else {
    *error = "\"value\" must be a number, a string or true/false";
    return false;
  }
  out->value = v;
  return true;
}

}  // namespace

bool ParseWritePayload(std::string_view payload, ValueForm form, size_t maxBytes, WriteMessage* out,
                       std::string* error) {
  if (payload.size() > maxBytes) {
    *error = "message too large: " + std::to_string(payload.size()) + " bytes, at most " +
             std::to_string(maxBytes) + " (max_payload)";
    return false;
  }
  if (!WithinDepth(payload, kMaxJsonDepth)) {
    *error = "message nested too deep: at most " + std::to_string(kMaxJsonDepth) + " levels";
    return false;
  }
  const std::string trimmed = Trim(std::string(payload));
  if (trimmed.empty()) {
    *error = "empty value";
    return false;
  }
  if (trimmed[0] != '{') {
    out->text = trimmed;
    out->value = ValueAsWritten(trimmed);
    return true;
  }
  const Json j = Json::parse(trimmed, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    *error = "a message starting with '{' must be a JSON object";
    return false;
  }
  if (const auto id = j.find("id"); id != j.end()) out->id = ShortId(*id);
  const auto v = j.find("value");
  if (v == j.end()) {
    *error = "the JSON object has no \"value\"";
    return false;
  }
  return TakeJsonValue(*v, form, out, error);
}

std::string AnswerPayload(int32_t result, const std::string& reason, const std::string& detail,
                          const Json& value, const Json& id, const std::string& ts) {
  Json answer{{"ok", result == 0}, {"result", result}, {"reason", reason}, {"value", EchoValue(value)}, {"ts", ts}};
  if (!id.is_null()) answer["id"] = id;
  if (!detail.empty()) answer["detail"] = detail;
  return Dump(answer);
}

}  // namespace mqttgw
