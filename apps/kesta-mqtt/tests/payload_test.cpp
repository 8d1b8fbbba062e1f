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
  struct Case {
    const char* payload;
    ValueForm form;
    bool ok;
    const char* textOrError;  // the value text, or a part of the reason
    const char* id;           // the id as JSON, "" for none
  } cases[] = {
      {"  0x12 \n", ValueForm::Unsigned, true, "0x12", ""},
      {R"({"value": 42, "id": "a1"})", ValueForm::Signed, true, "42", "\"a1\""},
      {R"({"value": true})", ValueForm::Digital, true, "1", ""},
      {R"({"value": 2.5})", ValueForm::Real, true, "2.5", ""},
      {R"({"value": " 0x10 "})", ValueForm::Unsigned, true, "0x10", ""},
      {R"({"value": "say \"hi\""})", ValueForm::Text, true, R"("say \"hi\"")", ""},
      {"   ", ValueForm::Unsigned, false, "empty value", ""},
      {"{not json", ValueForm::Unsigned, false, "must be a JSON object", ""},
      {R"({"id": 7})", ValueForm::Unsigned, false, "has no \"value\"", "7"},
      {R"({"value": [1]})", ValueForm::Unsigned, false, "must be a number, a string or true/false", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    std::string text;
    std::string error;
    Json id;
    ASSERT_EQ(ParseWritePayload(c.payload, c.form, &text, &id, &error), c.ok) << error;
    if (c.ok) {
      EXPECT_EQ(text, c.textOrError);
    } else {
      EXPECT_NE(error.find(c.textOrError), std::string::npos) << error;
    }
    EXPECT_EQ(id.is_null() ? std::string() : Dump(id), c.id);
  }
}

}  // namespace
}  // namespace mqttgw
