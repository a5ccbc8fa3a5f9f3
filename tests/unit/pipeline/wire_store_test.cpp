#include "pipeline/wire_store.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace agent::pipeline {
namespace {

using metrics::MetricValue;

std::vector<MetricValue> Pass(int first, int n) {
  std::vector<MetricValue> values(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) values[static_cast<std::size_t>(i)].set_tags("v" + std::to_string(first + i));
  return values;
}

std::vector<std::string> Tags(const backend::WireValues& values) {
  std::vector<std::string> tags;
  for (const auto& v : values.Decode()) tags.push_back(v.tags());
  return tags;
}

// Takes of every size, between appends, reclaim the front of the buffer
// now and then: the values still come out oldest first, each once.
TEST(WireStore, InterleavedAppendsAndTakesKeepTheOrder) {
  struct Step {
    int append;  // values appended first
    std::size_t take;
  };
  const Step steps[] = {{5, 1}, {0, 1}, {3, 2}, {0, 3}, {4, 1}, {0, 4}, {2, 0}, {6, 8}, {1, 1}};
  WireStore store;
  backend::WireValues taken;
  std::vector<std::string> want;
  int next = 0, next_taken = 0;
  for (const auto& s : steps) {
    auto pass = Pass(next, s.append);
    store.Append(pass);
    next += s.append;
    if (!pass.empty()) {
      EXPECT_EQ(pass.back().tags(), "v" + std::to_string(next - 1)) << "the caller keeps its values";
    }
    store.TakeFront(s.take, taken);
    for (std::size_t i = 0; i < s.take; ++i) want.push_back("v" + std::to_string(next_taken++));
    EXPECT_EQ(store.size(), static_cast<std::size_t>(next - next_taken));
  }
  EXPECT_TRUE(store.empty());
  EXPECT_EQ(Tags(taken), want);
}

}  // namespace
}  // namespace agent::pipeline
