#include "base/json.h"

#include <gtest/gtest.h>

namespace agent::base {
namespace {

TEST(FormatNumber, FollowsTheAgentsNumberRule) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {12.0, "12"},       {0.0, "0"},           {-3.0, "-3"},
      {0.1, "0.1"},       {12.5, "12.5"},       {1.0 / 3, "0.3333333333333333"},
      {1e-6, "0.000001"}, {1e-7, "1e-7"},       {1e20, "100000000000000000000"},
      {1e21, "1e+21"},    {-2.5e-9, "-2.5e-9"}, {123456789.25, "123456789.25"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatNumber(c.value), c.text) << c.value;
}

TEST(DumpJson, KeepsKeyOrderAndWritesIntegralDoublesWithoutFraction) {
  nlohmann::ordered_json doc;
  doc["b"] = 12.0;
  doc["a"] = "x\"y";
  doc["list"] = {1, 2.5};
  doc["none"] = nullptr;
  EXPECT_EQ(DumpJson(doc), R"({"b":12,"a":"x\"y","list":[1,2.5],"none":null})");
}

}  // namespace
}  // namespace agent::base
