// White-list and black-list tests of configured regular expressions.
//
// Patterns use RE2 syntax and match anywhere in the text (no implicit
// anchors). Each pattern is compiled once and kept; a pattern that RE2 rejects
// is logged the first time it is seen and matches nothing from then on.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>

#include "config/config.h"

namespace re2 {
class RE2;
}

namespace agent::host {

// The patterns of a configured list; an absent list is an empty one.
std::span<const std::string> Patterns(const config::StringList& list);

class PatternCache {
 public:
  PatternCache() = default;
  ~PatternCache();
  PatternCache(const PatternCache&) = delete;
  PatternCache& operator=(const PatternCache&) = delete;

  // White mode: true when some pattern matches `text` (an empty list gives
  // false). Black mode: false when some pattern matches (an empty list gives
  // true). Patterns are tried in list order; the first match decides.
  // Safe to call from any thread.
  bool CheckRegexpList(std::string_view text, std::span<const std::string> patterns, bool white);

  // Above this many distinct patterns the cache starts over, so a stream of
  // reloaded configurations cannot grow it without end.
  static constexpr std::size_t kMaxPatterns = 4096;

 private:
  // Null for a rejected pattern.
  std::shared_ptr<const re2::RE2> Compiled(const std::string& pattern);

  std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<const re2::RE2>, std::less<>> compiled_;  // guarded by mu_
};

}  // namespace agent::host
