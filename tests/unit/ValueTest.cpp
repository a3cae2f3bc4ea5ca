/*
 * Checks how Value keeps whole and decimal numbers apart and how it converts to numbers, text and
 * JSON, with nullopt where a conversion has no answer.
 */
#include <gtest/gtest.h>

#include "dedar/tkdm/Value.h"

using namespace dedar;

TEST(Value, KeepsWholeAndDecimalApart) {
  EXPECT_NE(Value(16), Value(16.0));
  EXPECT_TRUE(Value(16).isWhole());
  EXPECT_TRUE(Value(16.0).isDecimal());
  EXPECT_TRUE(Value().isNull());
}

TEST(Value, ConversionsToWhole) {
  // A decimal is cut towards zero, but text must itself be a whole number: blanks around it and a
  // sign pass, while 12.0, hex and exponents give nullopt, as does a number past int64_t.
  const std::pair<Value, std::optional<int64_t>> cases[] = {
      {5.9, 5},       {-5.9, -5},         {" 12 ", 12},  {"+7", 7},          {"-3", -3},
      {"12.0", {}},   {"0x0C", {}},       {"", {}},      {"  ", {}},         {Value(), {}},
      {"1e3", {}},    {"99999999999999999999", {}},      {Value(Value::List{1}), {}},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(value.toWhole(), expected) << value.toJson().dump();
}

TEST(Value, ConversionsToDecimalAndText) {
  EXPECT_EQ(Value(" 16.5 ").toDecimal(), 16.5);
  EXPECT_EQ(Value(3).toDecimal(), 3.0);
  EXPECT_EQ(Value("abc").toDecimal(), std::nullopt);
  EXPECT_EQ(Value("nan").toDecimal(), std::nullopt);
  EXPECT_EQ(Value(16).toText(), "16");
  // The .0 stays, so the text still shows a decimal.
  EXPECT_EQ(Value(16.0).toText(), "16.0");
  EXPECT_EQ(Value(0.25).toText(), "0.25");
  EXPECT_EQ(Value(327.67).toText(), "327.67");
  EXPECT_EQ(Value(Value::List{}).toText(), std::nullopt);
}

TEST(Value, JsonRoundTrip) {
  auto json = Json::parse(R"([1, 2.5, "x", null, [true, false]])");
  auto value = Value::fromJson(json);
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, Value(Value::List{1, 2.5, "x", Value(), Value(Value::List{1, 0})}));
  EXPECT_EQ(value->toJson().dump(), R"([1,2.5,"x",null,[1,0]])");
  EXPECT_EQ(Value::fromJson(Json::parse(R"({"a": 1})")), std::nullopt);
  // This is 2^64 - 1, beyond int64_t, so it is refused rather than wrapped to -1.
  EXPECT_EQ(Value::fromJson(Json::parse("18446744073709551615")), std::nullopt);
}
