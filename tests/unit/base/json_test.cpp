/*
 * Pins down the JSON text that the base helpers write and what they refuse to read. Whole numbers
 * go out without a fraction, members keep their order, and a text that is malformed or nested too
 * deeply parses to a discarded value. The last test feeds what was parsed straight back to the
 * writer, so both directions are compared at once.
 */
#include "base/json.h"

#include <string>

#include <gtest/gtest.h>

namespace agent::base {
namespace {

TEST(FormatNumber, FollowsTheAgentsNumberRule) {
  // The cases stand on both sides of the switch to exponent form: 1e-6 and 1e20 are written out in
  // digits, 1e-7 and 1e21 are not.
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

TEST(ParseJson, RefusesDeepNestingOnlyOutsideStrings) {
  // Exactly kMaxJsonDepth nested arrays are still read; one more pair around them is refused.
  const std::string at_limit = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
  const std::string too_deep = "[" + at_limit + "]";
  struct Case {
    std::string text;
    bool read;
  } cases[] = {
      {at_limit, true},
      {too_deep, false},
      {R"({"a":")" + std::string(1000, '[') + R"("})", true},     // brackets inside a string
      {R"({"a":"\"[[[[", "b":[1]})", true},                       // an escaped quote keeps the string open
      {std::string(100000, '{'), false},
      {"[1,", false},
  };
  for (const auto& c : cases) EXPECT_EQ(!ParseJson(c.text).is_discarded(), c.read) << c.text.substr(0, 40);
}

TEST(ParseJson, KeepsEveryMemberInTheOrderWritten) {
  // The key b comes twice and both members survive, where a map keyed by name would keep one.
  EXPECT_EQ(DumpJson(ParseJson(R"({"b":1,"a":[true,null,"x"],"b":{"c":2.5}})")),
            R"({"b":1,"a":[true,null,"x"],"b":{"c":2.5}})");
  EXPECT_EQ(DumpJson(ParseJson("7")), "7");
}

}  // namespace
}  // namespace agent::base
