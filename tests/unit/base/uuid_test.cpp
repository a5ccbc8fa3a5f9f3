/*
 * Checks that generated ids have the canonical version 4 form and do not repeat.
 */
#include "base/uuid.h"

#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "support/uuid_pattern.h"

namespace agent::base {
namespace {

TEST(NewUuid, CanonicalLowerCaseVersion4) {
  // Version nibble 4, variant bits 10xx (8, 9, a or b).
  for (int i = 0; i < 100; ++i) {
    const std::string id = NewUuid();
    // 32 hex digits and 4 hyphens.
    EXPECT_EQ(id.size(), 36u);
    EXPECT_TRUE(std::regex_match(id, testing::kUuidV4)) << id;
  }
}

TEST(NewUuid, FreshOnEveryCall) {
  // The set drops duplicates, so a repeated id would leave fewer than 1000 entries.
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) seen.insert(NewUuid());
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace agent::base
