#include <gtest/gtest.h>

#include "dedar/devices/PackedValues.h"

using namespace dedar;

TEST(PackedValues, EveryKindComesBackAsStored) {
  RegisterValues values{{"stdvnm", Value("Rack 12 \xc3\xa9")},
                        {"idfwvs", Value(264)},
                        {"negtiv", Value(int64_t{-9000000000})},
                        {"pwrfac", Value(0.25)},
                        {"nothin", Value()},
                        {"empty", Value("")},
                        {"idchip", Value(Value::List{1, 2, Value(Value::List{3.5, Value("x")}), Value()})},
                        {"", Value(0)}};
  const std::string packed = packValues(values);
  EXPECT_EQ(unpackValues(packed), values) << "order, kinds (whole stays whole, decimal stays decimal) and values";
  EXPECT_EQ(unpackValue(packed, "pwrfac"), Value(0.25));
  EXPECT_EQ(unpackValue(packed, "idchip"), values.at("idchip"));
  EXPECT_EQ(unpackValue(packed, "nothin"), Value()) << "stored as null";
  EXPECT_EQ(unpackValue(packed, "absent"), std::nullopt) << "not stored";
  EXPECT_EQ(unpackValue(packed, "stdvn"), std::nullopt) << "a key's prefix is another key";
  EXPECT_TRUE(unpackValues(packValues({})).empty());
}
