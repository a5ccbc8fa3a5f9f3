// The kernel-log keyword rules and the list that holds them.
//
// A rule's Name is a PCRE2 expression searched anywhere in a kernel line's
// message; the first rule in list order that matches wins. Each list is
// compiled once when it is installed, so a line costs matches only. A rule
// that does not compile is logged once, with the list that brought it, and
// matches nothing.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/ticker.h"

namespace agent::collectors {

struct KlogConf {
  int64_t Id = 0;
  std::string Name;  // the expression; also what a match records
  std::string Content;
  std::string ShortName;  // value of the metric tag "type"

  bool operator==(const KlogConf&) const = default;
};

// An immutable, compiled rule list.
class KlogRuleSet {
 public:
  explicit KlogRuleSet(std::vector<KlogConf> rules);
  ~KlogRuleSet();
  KlogRuleSet(const KlogRuleSet&) = delete;
  KlogRuleSet& operator=(const KlogRuleSet&) = delete;

  const std::vector<KlogConf>& Rules() const { return rules_; }

  // The first rule whose expression matches somewhere in `message`, or null.
  // With an empty list an error line is logged for the message.
  const KlogConf* Match(std::string_view message) const;

 private:
  struct Compiled;
  std::vector<KlogConf> rules_;
  std::vector<std::unique_ptr<Compiled>> compiled_;  // null where the rule did not compile
};

// The process's rule list: empty and not ready at start, replaced whole by
// whoever fills it; ready from the first fill on.
class KlogRules {
 public:
  KlogRules();

  // Compiles `rules` outside the lock, then installs them and sets ready.
  void Replace(std::vector<KlogConf> rules);

  // The current list; holders keep it alive across a later Replace.
  std::shared_ptr<const KlogRuleSet> Current() const;

  bool Ready() const;

 private:
  mutable std::shared_mutex mutex_;
  std::shared_ptr<const KlogRuleSet> current_;  // guarded by mutex_
  bool ready_ = false;                          // guarded by mutex_
};

// One answer of the rules' source: the whole list, or why there is none.
using KlogRulesFetch = std::function<std::expected<std::vector<KlogConf>, std::string>()>;

// Task body: fills `rules` from `fetch` at once and then every `period`. An
// answer replaces the list whole; a failed fetch keeps the current rules and
// is logged. Returns when `stop` is requested.
void RefreshKlogRules(std::stop_token stop, KlogRules& rules, const KlogRulesFetch& fetch, base::SteadyDuration period,
                      base::Timer& timer = base::RealTimer());

}  // namespace agent::collectors
