// Follows one log file by name, the way `tail -F` does, driven by inotify.
//
// The file is read from its first byte. When the name is moved away, deleted
// or re-created, what is left of the old file is read and the name is opened
// again, waiting for it to appear when it is missing. A file truncated in
// place (copytruncate) is read again from its first byte, also when it was
// written past its old size before the follower looked: the last bytes read
// no longer stand where they were. Every line is delivered whole, without its
// line feed, with a number that counts from 1 after each (re)open. Memory is
// bounded: a line longer than the follower's limit is delivered cut at the
// limit and the rest of it, up to its line feed, is dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

namespace agent::host {

// Lines longer than this are cut: far above any syslog line, small enough
// that a file of garbage cannot exhaust memory.
inline constexpr std::size_t kMaxLogLine = 4 << 20;

// Splits a byte stream into lines without their line feeds, each cut at
// `max_line` bytes. Feed the stream in pieces of any size; the callback
// receives views that are valid only during the call.
class LineSplitter {
 public:
  explicit LineSplitter(std::size_t max_line = kMaxLogLine) : max_line_(max_line) {}

  void Feed(std::string_view chunk, const std::function<void(std::string_view)>& on_line);
  // Delivers a pending last line that has no line feed yet; false if none.
  bool Flush(const std::function<void(std::string_view)>& on_line);
  void Clear();

 private:
  void Append(std::string_view part);

  std::size_t max_line_;
  std::string pending_;   // start of a line whose line feed has not come yet
  bool started_ = false;  // some bytes of the pending line were seen (it may be empty after a cut)
};

struct TailLine {
  std::string_view text;  // without the line feed; valid during the callback only
  uint64_t number = 0;    // 1 for the first line after an open or a reopen
  bool reopened = false;  // false while the first open of the follower lasts
};

class TailFollower {
 public:
  explicit TailFollower(std::filesystem::path path, std::size_t max_line = kMaxLogLine);

  // Calls `on_line` for every line until `stop` is requested. Fails at once
  // when the file's directory cannot be watched, and later only when that
  // watch goes away (the directory itself removed).
  [[nodiscard]] std::expected<void, std::string> Follow(std::stop_token stop,
                                                        const std::function<void(const TailLine&)>& on_line);

 private:
  std::filesystem::path path_;
  std::size_t max_line_;
};

// The 1-based number of the first line of `path` equal to `text`, 0 when
// there is none. Lines are split as the follower splits them, so the number
// is the one the follower gives that line. A read error is logged and ends
// the search.
uint64_t FindLine(const std::filesystem::path& path, std::string_view text, std::size_t max_line = kMaxLogLine);

// The number of lines in `path` as the follower would number them (a last
// line without line feed counts). A file that cannot be read counts the
// lines read before the error, which is logged.
uint64_t CountLines(const std::filesystem::path& path, std::size_t max_line = kMaxLogLine);

}  // namespace agent::host
