/*
 * Checks that the first three numbers of /proc/loadavg are read as the load averages, both from
 * literal text and from fixture trees.
 */
#include "host/loadavg.h"
#include "support/fixture_paths.h"

#include <string>

#include <gtest/gtest.h>

namespace agent::host {
namespace {

using testing::kProcFixtures;

TEST(ParseLoadAvg, Table) {
  struct Case {
    const char* text;
    std::optional<Loadavg> want;
  };
  // Three fields are enough and later ones are not needed; a bad one among the first three rejects
  // the whole text.
  const Case cases[] = {
      {"0.52 0.58 0.59 2/1234 56789\n", Loadavg{0.52, 0.58, 0.59}},
      {"  12.00 7.5 0 \n", Loadavg{12, 7.5, 0}},
      {"0.52 0.58\n", std::nullopt},
      {"0.52 0.58 x 1/2 3\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParseLoadAvg(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(*got, *c.want) << c.text;
    }
  }
  // The error quotes the text without its line end.
  EXPECT_EQ(ParseLoadAvg("0.52 0.58\n").error(), "unexpected loadavg content: \"0.52 0.58\"");
  EXPECT_EQ(ParseLoadAvg("0.52 x 0.59 1/2 3").error(), "parsing \"x\": invalid syntax");
}

TEST(LoadAvg, ReadsTheFixtureTrees) {
  EXPECT_EQ(LoadAvg(kProcFixtures + "/normal").value(), (Loadavg{0.52, 0.58, 0.59}));
  EXPECT_EQ(LoadAvg(kProcFixtures + "/malformed").error(), "parsing \"zero\": invalid syntax");
  EXPECT_FALSE(LoadAvg(kProcFixtures + "/absent").has_value());
}

}  // namespace
}  // namespace agent::host
