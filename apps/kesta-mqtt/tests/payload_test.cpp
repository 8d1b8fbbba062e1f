// The gateway's payload rules on their own, without a broker or a driver.
#include "payload.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace mqttgw {
namespace {

using kestatool::GateValue;
using kestatool::ValueForm;

GateValue Number(ValueForm form, int64_t integer) {
  GateValue v;
  v.form = form;
  v.integer = integer;
  return v;
}

GateValue Real(double real) {
  GateValue v;
  v.form = ValueForm::Real;
  v.real = static_cast<float>(real);
  return v;
}

GateValue Text(const std::string& text) {
  GateValue v;
  v.form = ValueForm::Text;
  v.text = text;
  return v;
}

TEST(MqttPayload, ValueJsonGivesNumbersAndTextsAndNoNumberJsonCannotHold) {
  EXPECT_EQ(Dump(ValueJson(Number(ValueForm::Signed, -5))), "-5");
  EXPECT_EQ(Dump(ValueJson(Number(ValueForm::Digital, 1))), "1");
  EXPECT_EQ(Dump(ValueJson(Number(ValueForm::Digital, 1), true)), "true");
  EXPECT_EQ(Dump(ValueJson(Number(ValueForm::Digital, 0), true)), "false");
  EXPECT_EQ(Dump(ValueJson(Number(ValueForm::Unsigned, 1), true)), "1");  // only bits
  EXPECT_EQ(Dump(ValueJson(Real(1.5))), "1.5");
  EXPECT_EQ(Dump(ValueJson(Text("a\"b"))), "\"a\\\"b\"");
  EXPECT_TRUE(ValueJson(Real(std::numeric_limits<double>::quiet_NaN())).is_string());
  EXPECT_TRUE(ValueJson(Real(std::numeric_limits<double>::infinity())).is_string());
}

TEST(MqttPayload, DiffersHonoursTheDeadbandForNumbersOnly) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    GateValue now, before;
    double deadband;
    bool differs;
  } cases[] = {
      {"word inside the deadband", Number(ValueForm::Unsigned, 104), Number(ValueForm::Unsigned, 100), 5, false},
      {"word beyond the deadband", Number(ValueForm::Unsigned, 106), Number(ValueForm::Unsigned, 100), 5, true},
      {"signed going down", Number(ValueForm::Signed, -10), Number(ValueForm::Signed, 0), 5, true},
      {"a bit ignores the deadband", Number(ValueForm::Digital, 1), Number(ValueForm::Digital, 0), 5, true},
      {"real at the deadband", Real(1.5), Real(1.0), 0.5, false},
      {"real beyond the deadband", Real(1.6), Real(1.0), 0.5, true},
      {"nan stays nan", Real(nan), Real(nan), 0, false},
      {"nan from a number", Real(nan), Real(1.0), 100, true},
      {"infinity from a number", Real(inf), Real(1e30), 1e38, true},
      {"same infinity", Real(inf), Real(inf), 0, false},
      {"text changed", Text("b"), Text("a"), 100, true},
      {"text the same", Text("a"), Text("a"), 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Differs(c.now, c.before, c.deadband), c.differs) << c.what;
  }
}

TEST(MqttPayload, ParseWritePayloadTakesKestaSyntaxOrAJsonObject) {
  const std::string longId(kMaxIdBytes + 1, 'x');
  struct Case {
    std::string payload;
    ValueForm form;
    bool ok;
    const char* textOrError;  // the value text, or a part of the reason
    const char* value;        // the value given back, as JSON; "" for none
    std::string id;           // the id given back, as JSON; "" for none
  } cases[] = {
      {"  0x12 \n", ValueForm::Unsigned, true, "0x12", "\"0x12\"", ""},
      {"4321", ValueForm::Unsigned, true, "4321", "4321", ""},
      {"\"recipe B\"", ValueForm::Text, true, "\"recipe B\"", "\"recipe B\"", ""},
      {R"({"value": 42, "id": "a1"})", ValueForm::Signed, true, "42", "42", "\"a1\""},
      {R"({"value": true, "id": 17})", ValueForm::Digital, true, "1", "true", "17"},
      {R"({"value": 2.5})", ValueForm::Real, true, "2.5", "2.5", ""},
      {R"({"value": " 0x10 "})", ValueForm::Unsigned, true, "0x10", "\" 0x10 \"", ""},
      {R"({"value": "say \"hi\""})", ValueForm::Text, true, R"("say \"hi\"")", R"("say \"hi\"")", ""},
      // Only a short scalar id comes back.
      {R"({"value": 1, "id": {"a": [1]}})", ValueForm::Unsigned, true, "1", "1", ""},
      {R"({"value": 1, "id": ")" + longId + R"("})", ValueForm::Unsigned, true, "1", "1", ""},
      {"   ", ValueForm::Unsigned, false, "empty value", "", ""},
      {"{not json", ValueForm::Unsigned, false, "must be a JSON object", "", ""},
      {R"({"id": 7})", ValueForm::Unsigned, false, "has no \"value\"", "", "7"},
      {R"({"value": [1]})", ValueForm::Unsigned, false, "must be a number, a string or true/false", "", ""},
      // Brackets inside strings do not count; unbalanced closing ones do no harm.
      {R"({"value": 1, "id": "[[[[[[[[[[[[[[[[[[[[[[["})", ValueForm::Unsigned, true, "1", "1",
       "\"[[[[[[[[[[[[[[[[[[[[[[[\""},
      {"]]]]}}}} 5", ValueForm::Unsigned, true, "]]]]}}}} 5", "\"]]]]}}}} 5\"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    WriteMessage m;
    std::string error;
    ASSERT_EQ(ParseWritePayload(c.payload, c.form, 65536, &m, &error), c.ok) << error;
    if (c.ok) {
      EXPECT_EQ(m.text, c.textOrError);
      EXPECT_EQ(Dump(m.value), c.value);
    } else {
      EXPECT_NE(error.find(c.textOrError), std::string::npos) << error;
    }
    EXPECT_EQ(m.id.is_null() ? std::string() : Dump(m.id), c.id);
  }
}

// A hostile message is refused before anything parses it: too large, or
// nested deeper than a value and an id need (this one would run any
// recursive parser or copy out of stack).
TEST(MqttPayload, OversizedAndDeepMessagesAreRefusedUnparsed) {
  const std::string deepId = R"({"value": 1, "id": )" + std::string(100000, '[') + std::string(100000, ']') + "}";
  const std::string deepValue = R"({"value": )" + std::string(17, '{') + std::string(17, '}') + "}";
  struct Case {
    std::string payload;
    size_t maxBytes;
    const char* reason;
  } cases[] = {
      {std::string(10 * 1024 * 1024, '7'), 65536, "message too large: 10485760 bytes, at most 65536"},
      {deepId, 1024 * 1024, "nested too deep"},
      {deepValue, 65536, "nested too deep"},
      {"12345", 4, "too large"},
  };
  for (const Case& c : cases) {
    WriteMessage m;
    std::string error;
    EXPECT_FALSE(ParseWritePayload(c.payload, ValueForm::Unsigned, c.maxBytes, &m, &error));
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    EXPECT_TRUE(m.id.is_null());
    EXPECT_TRUE(m.value.is_null());
  }
  EXPECT_TRUE(WithinDepth(std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']'), kMaxJsonDepth));
  EXPECT_FALSE(WithinDepth(std::string(kMaxJsonDepth + 1, '['), kMaxJsonDepth));
}

TEST(MqttPayload, AnAnswerNeverEchoesALongValueInFull) {
  const std::string answer =
      AnswerPayload(1, "bad value: too long", {}, std::string(100000, 'a'), Json(nullptr), "t");
  EXPECT_LT(answer.size(), kMaxEchoBytes + 200) << answer.substr(0, 200);
  const Json j = Json::parse(answer);
  EXPECT_EQ(j["ok"], false);
  EXPECT_TRUE(j["value"].get<std::string>().ends_with("..."));
  EXPECT_FALSE(j.contains("id"));
  EXPECT_FALSE(j.contains("detail"));
}

}  // namespace
}  // namespace mqttgw
