/*
 * Checks how kernel log rules are compiled and matched, how a shared list is swapped while readers
 * hold the old one, and how a periodic task keeps that list fresh. KlogRuleSet is one compiled
 * list, KlogRules holds the current one, and RefreshKlogRules replaces it after a successful
 * fetch. The refresh test runs the task on its own thread and steps it with a manual timer.
 */
#include "collectors/kernel_log_rules.h"

#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "support/log_capture.h"
#include "support/manual_timer.h"

namespace agent::collectors {
namespace {

// Counts occurrences, overlapping ones included, because the search resumes one character after
// the last hit: "aa" is found twice in "aaa".
std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(KlogRuleSet, FirstRuleInListOrderWins) {
  testing::LogCapture capture;
  // The first pattern does not compile. It is dropped instead of being compared as plain text,
  // which is why the message "(unclosed" below has no match, and the rules after it still work.
  const KlogRuleSet rules({
      {1, "(unclosed", "", "broken"},
      {2, "Out of memory: Kill process \\d+", "", "oom"},
      {3, "EXT4-fs (error|warning)", "", "fs"},
      {4, "memory", "", "mem"},
  });
  struct Case {
    std::string message;
    const char* short_name;  // null: no match
  };
  // The first message fits rules 2 and 4, and the earlier one wins. The second has no digits after
  // "process", so it falls through to "memory". The message with raw bytes is built with its
  // length of 17, since the zero byte would otherwise cut it short.
  const Case cases[] = {
      {"Out of memory: Kill process 123 (java)", "oom"},
      {"Out of memory: Kill process x", "mem"},
      {"EXT4-fs warning (device sda1)", "fs"},
      {std::string("\xff\xfe\x00 EXT4-fs error", 17), "fs"},
      {"(unclosed", nullptr},
      {"all quiet", nullptr},
      {"", nullptr},
  };
  // Repeating the messages shows that matching gives the same answer again and adds no further
  // error lines to the counts checked below.
  for (int pass = 0; pass < 3; ++pass) {
    for (const auto& c : cases) {
      const KlogConf* got = rules.Match(c.message);
      if (c.short_name == nullptr) {
        EXPECT_EQ(got, nullptr) << c.message;
      } else {
        ASSERT_NE(got, nullptr) << c.message;
        EXPECT_EQ(got->ShortName, c.short_name) << c.message;
      }
    }
  }
  // The broken rule is reported once, when its list was compiled.
  const auto lines = capture.Lines();
  EXPECT_EQ(Count(lines, "(unclosed"), 1u) << lines;
  EXPECT_EQ(Count(lines, "[ERROR]"), 1u) << lines;
}

TEST(KlogRuleSet, AnEmptyListMatchesNothingAndSaysSo) {
  testing::LogCapture capture;
  const KlogRuleSet rules({});
  EXPECT_EQ(rules.Match("Out of memory"), nullptr);
  EXPECT_NE(capture.Lines().find("[ERROR][sys][errorKeywordMatch]klog conf pointer.items = nil!"), std::string::npos);
}

TEST(KlogRules, ReplacedWholeAndReadyFromTheFirstFill) {
  KlogRules rules;
  EXPECT_FALSE(rules.Ready());
  // Current() can be dereferenced before the first fill; it is Ready() that tells a list not yet
  // received from one received empty, as the last replacement shows.
  EXPECT_TRUE(rules.Current()->Rules().empty());

  rules.Replace({{1, "oom", "", "oom"}});
  EXPECT_TRUE(rules.Ready());
  const auto held = rules.Current();
  rules.Replace({{2, "EXT4", "", "fs"}, {3, "oom", "", "oom"}});
  // A holder keeps the list it took; new readers see the new one.
  EXPECT_EQ(held->Rules(), (std::vector<KlogConf>{{1, "oom", "", "oom"}}));
  ASSERT_EQ(rules.Current()->Rules().size(), 2u);
  // The EXT4 rule comes first but does not fit, so the second rule, with Id 3, answers.
  EXPECT_EQ(rules.Current()->Match("oom-killer")->Id, 3);
  rules.Replace({});
  EXPECT_TRUE(rules.Ready());
  EXPECT_TRUE(rules.Current()->Rules().empty());
}

TEST(RefreshKlogRules, AnswersReplaceTheListAndFailuresKeepIt) {
  testing::LogCapture capture;
  testing::ManualTimer timer;
  using Answer = std::expected<std::vector<KlogConf>, std::string>;
  // The answers are used up one per fetch. There is one fetch at the start and one after each of
  // three advances; a fifth would read from an empty queue.
  std::deque<Answer> answers = {
      std::unexpected("unreachable"),
      std::vector<KlogConf>{{1, "oom", "", "oom"}},
      std::unexpected("deadline exceeded"),
      std::vector<KlogConf>{{2, "EXT4", "", "fs"}, {3, "oom", "", "oom"}},
  };
  std::mutex mutex;
  int calls = 0;
  const KlogRulesFetch fetch = [&]() -> Answer {
    const std::lock_guard lock(mutex);
    ++calls;
    Answer next = std::move(answers.front());
    answers.pop_front();
    return next;
  };
  KlogRules rules;
  std::jthread task(
      [&](std::stop_token stop) { RefreshKlogRules(stop, rules, fetch, std::chrono::seconds(300), timer); });

  // The first fetch goes out at once; a failure leaves the list not ready.
  ASSERT_TRUE(timer.WaitForSleepers(1));
  EXPECT_FALSE(rules.Ready());
  timer.Advance(std::chrono::seconds(300));
  ASSERT_TRUE(timer.WaitForSleepers(1));
  EXPECT_TRUE(rules.Ready());
  EXPECT_EQ(rules.Current()->Rules(), (std::vector<KlogConf>{{1, "oom", "", "oom"}}));
  timer.Advance(std::chrono::seconds(300));
  ASSERT_TRUE(timer.WaitForSleepers(1));
  // The third fetch failed, so the list from the second is still in place, and the log below
  // reports 1 rule kept.
  EXPECT_EQ(rules.Current()->Rules(), (std::vector<KlogConf>{{1, "oom", "", "oom"}}));
  timer.Advance(std::chrono::seconds(300));
  ASSERT_TRUE(timer.WaitForSleepers(1));
  EXPECT_EQ(rules.Current()->Rules().size(), 2u);
  // Assigning an empty jthread requests a stop and joins the old thread, so calls can then be read
  // without the mutex.
  task = {};
  EXPECT_EQ(calls, 4);
  const auto lines = capture.Lines();
  EXPECT_NE(lines.find("kernel-log rules not fetched, keeping 0 rules: unreachable"), std::string::npos) << lines;
  EXPECT_NE(lines.find("kernel-log rules not fetched, keeping 1 rules: deadline exceeded"), std::string::npos) << lines;
}

}  // namespace
}  // namespace agent::collectors
