/*
 * Compiles keyword rules with PCRE2 and finds the first one that matches a message. A KlogRuleSet
 * does not change once built, so new rules arrive as a whole new set that KlogRules swaps in under
 * its lock. RefreshKlogRules runs as a task and hands fetched lists to Replace until stop is
 * requested.
 */
#include "collectors/kernel_log_rules.h"

#include <memory>
#include <mutex>

// Has to stand before the include: it makes the unsuffixed pcre2 names mean the 8-bit library,
// whose code units fit the bytes of a std::string.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "log/log.h"

namespace agent::collectors {
namespace {

std::string PcreErrorText(int code) {
  PCRE2_UCHAR buf[256];
  const int n = pcre2_get_error_message(code, buf, sizeof buf);
  return n < 0 ? "unknown error" : std::string(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

}  // namespace

struct KlogRuleSet::Compiled {
  pcre2_code* code = nullptr;

  ~Compiled() { pcre2_code_free(code); }
};

KlogRuleSet::KlogRuleSet(std::vector<KlogConf> rules) : rules_(std::move(rules)) {
  compiled_.reserve(rules_.size());
  for (const auto& rule : rules_) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code =
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(rule.Name.data()), rule.Name.size(), 0, &error, &offset, nullptr);
    if (code == nullptr) {
      log::ERRORF("[sys][errorKeywordMatch] rule {} ({}) does not compile at offset {}: {}\n", rule.Id, rule.Name,
                  offset, PcreErrorText(error));
      // The null keeps compiled_ and rules_ in step, because Match uses one index for both.
      compiled_.push_back(nullptr);
      continue;
    }
    // JIT where the platform has it; pcre2_match falls back to the
    // interpreter otherwise.
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
    auto compiled = std::make_unique<Compiled>();
    compiled->code = code;
    compiled_.push_back(std::move(compiled));
  }
}

// Defined here, where Compiled is complete, because destroying the unique_ptr elements needs the
// full type.
KlogRuleSet::~KlogRuleSet() = default;

const KlogConf* KlogRuleSet::Match(std::string_view message) const {
  if (rules_.empty()) {
    log::ERRORF("[sys][errorKeywordMatch]klog conf pointer.items = nil!");
    return nullptr;
  }
  // One ovector pair: only whether a rule matches is wanted.
  const std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> match(pcre2_match_data_create(1, nullptr),
                                                                                  &pcre2_match_data_free);
  if (!match) return nullptr;
  for (std::size_t i = 0; i < rules_.size(); ++i) {
    const auto& compiled = compiled_[i];
    if (!compiled) continue;
    const int rc = pcre2_match(compiled->code, reinterpret_cast<PCRE2_SPTR>(message.data()), message.size(), 0, 0,
                               match.get(), nullptr);
    // With a single pair, an expression that has capture groups matches with rc 0, so 0 counts as
    // a match. A negative rc is no match or a matching error, and the next rule is tried.
    if (rc >= 0) return &rules_[i];
  }
  return nullptr;
}

// Starts with an empty set instead of null, so Current() can be dereferenced before the first
// Replace.
KlogRules::KlogRules() : current_(std::make_shared<const KlogRuleSet>(std::vector<KlogConf>{})) {}

void KlogRules::Replace(std::vector<KlogConf> rules) {
  auto next = std::make_shared<const KlogRuleSet>(std::move(rules));
  const std::unique_lock lock(mutex_);
  current_ = std::move(next);
  ready_ = true;
}

std::shared_ptr<const KlogRuleSet> KlogRules::Current() const {
  const std::shared_lock lock(mutex_);
  return current_;
}

bool KlogRules::Ready() const {
  const std::shared_lock lock(mutex_);
  return ready_;
}

void RefreshKlogRules(std::stop_token stop, KlogRules& rules, const KlogRulesFetch& fetch, base::SteadyDuration period,
                      base::Timer& timer) {
  base::Ticker ticker(period, timer);
  do {
    auto answer = fetch();
    if (!answer) {
      log::ERRORF("[cron][RefreshKlogRules] kernel-log rules not fetched, keeping {} rules: {}",
                  rules.Current()->Rules().size(), answer.error());
      // In a do-while, continue goes to the condition, so a failed fetch also waits for the ticker
      // before the next try.
      continue;
    }
    rules.Replace(std::move(*answer));
  } while (ticker.Wait(stop));
}

}  // namespace agent::collectors
