/*
 * Tests text against configured patterns, compiling each through a shared cache: lookups take a
 * shared lock, insertions an exclusive one, and compilation runs under neither.
 */
#include "host/regexp_list.h"

#include <mutex>

#include <re2/re2.h>

#include "log/log.h"

namespace agent::host {

std::span<const std::string> Patterns(const config::StringList& list) {
  if (!list) return {};
  return *list;
}

PatternCache::~PatternCache() = default;

std::shared_ptr<const re2::RE2> PatternCache::Compiled(const std::string& pattern) {
  {
    std::shared_lock lock(mu_);
    if (const auto it = compiled_.find(pattern); it != compiled_.end()) return it->second;
  }
  re2::RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(pattern, options);
  std::unique_lock lock(mu_);
  // Another thread may have added the pattern while no lock was held; its entry wins, and a bad
  // pattern is not logged twice.
  if (const auto it = compiled_.find(pattern); it != compiled_.end()) return it->second;
  if (!re->ok()) {
    log::ERRORF("[sys][CheckRegexpList] invalid pattern {}: {}, it matches nothing\n", pattern, re->error());
    re.reset();
  }
  // Callers hold their own shared_ptr, so clearing does not destroy an expression in use.
  if (compiled_.size() >= kMaxPatterns) compiled_.clear();
  compiled_.emplace(pattern, re);
  return re;
}

bool PatternCache::CheckRegexpList(std::string_view text, std::span<const std::string> patterns, bool white) {
  for (const auto& pattern : patterns) {
    const auto re = Compiled(pattern);
    if (re && re2::RE2::PartialMatch(text, *re)) return white;
  }
  return !white;
}

}  // namespace agent::host
