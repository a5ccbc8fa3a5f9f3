/*
 * Replays one destination's spill files. A task keeps listing the directory, dropping expired
 * files and sending the others, newest first, in chunks of decoded lines; a file is removed once
 * its last chunk is delivered. A chunk that fails is tried again until it gets through, the task
 * is stopped or the listing ends in another file, which ends the pass so that the next one starts
 * from there. The pass records its newest file in latest_file_ for that comparison.
 */
#include "pipeline/resend.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <system_error>

#include "backend/wire_forms.h"
#include "base/parse.h"
#include "base/thread_name.h"
#include "base/unique_fd.h"
#include "config/config.h"
#include "log/log.h"
#include "pipeline/retry.h"

namespace agent::pipeline {

using namespace std::chrono_literals;

namespace {

constexpr size_t kChunk = 1000;
// Pauses after a delivered chunk or file: 5 / 0.15 seconds, exclusive.
constexpr int64_t kPauseBound = 33;
constexpr size_t kReadBuffer = 4096;
// Longest line taken as a value; a longer one is one undecodable line.
constexpr size_t kMaxLine = 1 << 20;
// Read errors in a row after which a file is given up for this pass.
constexpr int kMaxReadErrors = 3;

// Lines of a file, read through a fixed buffer. A line feed, or a carriage
// return and a line feed, ends a line; a last line without one counts too.
// A line is returned whole however many buffers it spans, up to kMaxLine
// bytes; the rest of a longer line is skipped.
class LineReader {
 public:
  enum class Result { kLine, kTooLong, kEnd, kError };

  LineReader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  // Clears the previous line only on the call after it was returned, so line() stays valid in
  // between. After kError nothing is cleared: the next call reads on and completes the same
  // partial line.
  Result Next() {
    if (finished_) {
      line_.clear();
      too_long_ = false;
      finished_ = false;
    }
    for (;;) {
      if (pos_ < end_) {
        const char* start = buffer_ + pos_;
        const auto* feed = static_cast<const char*>(std::memchr(start, '\n', end_ - pos_));
        const size_t n = feed ? static_cast<size_t>(feed - start) : end_ - pos_;
        Append(start, n);
        pos_ += n;
        if (feed) {
          ++pos_;
          return Finish();
        }
      }
      const ssize_t got = ::read(fd_, buffer_, kReadBuffer);
      if (got > 0) {
        pos_ = 0;
        end_ = static_cast<size_t>(got);
      } else if (got == 0) {
        // At the end of the file a pending partial line is returned first; the call after it
        // clears that line, reads 0 bytes again and then reports kEnd.
        if (line_.empty() && !too_long_) return Result::kEnd;
        return Finish();
      } else if (errno != EINTR) {
        error_ = PathError("read", path_, errno);
        return Result::kError;
      }
    }
  }

  // The line of the last kLine; the first kMaxLine bytes after kTooLong.
  const std::string& line() const { return line_; }
  const std::string& error() const { return error_; }

 private:
  void Append(const char* data, size_t n) {
    if (too_long_) return;
    // Keeps the first kMaxLine bytes: with 1,048,000 held and 4,096 arriving, 576 are added and
    // the line is marked too long. Later pieces are ignored, but Next still reads through them to
    // find the line feed.
    if (line_.size() + n > kMaxLine) {
      too_long_ = true;
      n = kMaxLine - line_.size();
    }
    line_.append(data, n);
  }

  Result Finish() {
    finished_ = true;
    if (too_long_) return Result::kTooLong;
    if (!line_.empty() && line_.back() == '\r') line_.pop_back();
    return Result::kLine;
  }

  const int fd_;
  const std::string path_;
  char buffer_[kReadBuffer];
  size_t pos_ = 0;
  size_t end_ = 0;
  std::string line_;
  bool too_long_ = false;
  bool finished_ = false;
  std::string error_;
};

void LogUndecodable(metrics::Statistics& stats, std::string_view content, std::string_view error) {
  stats.UnmarshalFailedNum.fetch_add(1);
  log::ERRORF("[receiver][ReadThroughBuff] unmarshal failed, content: {}, err={}\n", content, error);
}

}  // namespace

bool SendChunk(Destination& destination, std::span<const metrics::MetricValue> values, base::Timer& timer,
               base::Random& random, std::stop_token stop) {
  // Encoded once, so that each attempt sends the same request data.
  const backend::WireValues wire(values);
  return SendWithRetries([&](int index) { return destination.Send(wire, index); }, destination.retries(),
                         [&](int index, const std::string&) {
                           log::ERRORF("[cache][sendData] Filled point sender to transfer failed, retry {} ({})", index,
                                       destination.name());
                         },
                         timer, random, stop);
}

Resender::Resender(Destination& destination, SpillStore& store, metrics::Statistics& stats, base::Clock clock,
                   base::Timer& timer, base::Random& random)
    : destination_(destination),
      store_(store),
      stats_(stats),
      clock_(std::move(clock)),
      timer_(timer),
      random_(random) {}

std::jthread Resender::StartResendTask() {
  const char* name = destination_.kind() == Destination::Kind::kMain ? "resend-main" : "resend-gray";
  return base::StartNamedThread(name, [this](std::stop_token stop) {
    bool none = false;
    base::Wakeup& spills = destination_.spills();
    uint64_t seen = spills.count();
    for (;;) {
      // An idle sleep ends at a spill of the destination: its file is
      // listed at once, and every second from then on, as long as any is
      // there.
      const bool slept =
          none ? spills.SleepUntil(timer_, stop, timer_.Now() + kIdleListing, seen) : timer_.SleepFor(stop, 1s);
      if (!slept) return;
      // Read before the pass, so that a spill arriving while the pass runs still counts as new and
      // ends the next idle sleep.
      seen = spills.count();
      try {
        none = ResendPass(stop);
      } catch (const std::exception& e) {
        // A failed pass says nothing about the directory being empty, so the next one follows
        // after a second, not after an idle sleep.
        none = false;
        log::ERRORF("[cache][FillPointTimmer] resend pass of {} failed: {}\n", destination_.SpillDir(), e.what());
      }
    }
  });
}

bool Resender::ResendPass(std::stop_token stop) {
  const std::string dir = destination_.SpillDir();
  const auto listing = List(base::UnixSecondsOf(clock_()), dir);
  const auto& names = listing.resendable;
  // Files too young to resend, or still being written, give no names but leave `none` false, which
  // keeps the task listing every second until they are due.
  if (names.empty()) return listing.none;
  // Must be set before the first send, because the retry loop compares later listings with it.
  latest_file_.store(names.back());
  // An unreadable file does not stop the older ones from being tried; an undelivered one ends the
  // pass.
  for (auto it = names.rbegin(); it != names.rend() && !stop.stop_requested(); ++it) {
    if (ResendFile(dir + "/" + std::to_string(*it), stop) == ResendResult::kNotDelivered) break;
  }
  return false;
}

std::vector<int64_t> Resender::ListResendableDroppingExpired(int64_t now) {
  return List(now, destination_.SpillDir()).resendable;
}

Resender::Listing Resender::List(int64_t now, const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return {.resendable = {}, .none = true};
  const auto files = store_.ListFiles(dir, "getFileNameArr");
  if (!files) return {};
  const auto cfg = config::Current();
  std::vector<int64_t> kept;
  for (const auto& file : *files) {
    // File numbers are Unix seconds compared with `now`. With now 10000, file 9000 has age 1000:
    // it is kept if Splittime is 600, but removed if Retentiontime is 900. Both limits are
    // exclusive.
    const int64_t age = now - file.number;
    if (age > cfg->Resender.Retentiontime) {
      const std::string path = dir + "/" + file.name;
      if (std::remove(path.c_str()) != 0)
        log::ERRORF("[cache][getFileNameArr]  remove file err: {}\n", PathError("remove", path, errno));
      else
        store_.Forget(path);
    } else if (!store_.IsBeingWritten(file.name) && age > cfg->Resender.Splittime) {
      kept.push_back(file.number);
    }
  }
  std::sort(kept.begin(), kept.end());
  return {.resendable = std::move(kept), .none = files->empty()};
}

// Progress within a file is not recorded. If it is left before the end, a later pass starts again
// at its first line, so chunks already delivered are sent twice rather than lost.
ResendResult Resender::ResendFile(const std::string& path, std::stop_token stop) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    if (store_.ReportOnce(path)) log::ERRORF("[cache][ReadThroughBuff]  br err: {}\n", PathError("open", path, errno));
    return ResendResult::kUnreadable;
  }

  LineReader reader(fd.get(), path);
  std::vector<metrics::MetricValue> chunk;
  chunk.reserve(kChunk);
  int read_errors = 0;
  for (;;) {
    const auto result = reader.Next();
    if (result == LineReader::Result::kError) {
      if (store_.ReportOnce(path)) log::ERRORF("[cache][ReadThroughBuff]  read file err: {}\n", reader.error());
      // A file that keeps failing is left for a later pass, undeleted.
      if (++read_errors >= kMaxReadErrors) return ResendResult::kUnreadable;
      continue;
    }
    // Only errors in a row count, so a successful read between them starts the count afresh.
    read_errors = 0;
    if (result == LineReader::Result::kEnd) break;
    if (result == LineReader::Result::kTooLong) {
      // The reader may hold a full kMaxLine bytes here; the log gets just the first 128.
      LogUndecodable(stats_, reader.line().substr(0, 128) + "...", fmt::format("line longer than {} bytes", kMaxLine));
      continue;
    }
    metrics::MetricValue value;
    if (auto decoded = backend::FromJsonText(reader.line(), value); !decoded) {
      LogUndecodable(stats_, reader.line(), decoded.error());
      continue;
    }
    chunk.push_back(std::move(value));
    if (chunk.size() < kChunk) continue;
    if (SendChunk(destination_, chunk, timer_, random_, stop)) {
      // A stop during the pause reports the file as not delivered although this chunk was, because
      // the rest of the file has not been read yet.
      if (!timer_.SleepFor(stop, std::chrono::seconds(random_.Int(kPauseBound)))) return ResendResult::kNotDelivered;
    } else if (!SendUntilANewerFile(chunk, kPauseBound, stop)) {
      return ResendResult::kNotDelivered;
    }
    chunk.clear();
  }

  // The rest, even none: the file is done only once this was delivered.
  if (!SendChunk(destination_, chunk, timer_, random_, stop) && !SendUntilANewerFile(chunk, kPauseBound, stop))
    return ResendResult::kNotDelivered;
  fd.Reset();
  if (std::remove(path.c_str()) != 0)
    log::ERRORF("[cache][ReadThroughBuff]  remove file err: {}\n", PathError("remove", path, errno));
  else
    store_.Forget(path);
  // Spaces files 0 to 32 seconds apart plus up to 999 milliseconds. A stop here does not change
  // the result, since the file is already gone; the pass loop checks for the stop itself.
  if (timer_.SleepFor(stop, std::chrono::seconds(random_.Int(kPauseBound))))
    timer_.SleepFor(stop, std::chrono::milliseconds(random_.Int(1000)));
  return ResendResult::kDelivered;
}

// Returns true once `values` are delivered, false on a stop or when another file has become the
// newest. The listing is checked before each pause, so a newer file already there ends the wait
// without another attempt.
bool Resender::SendUntilANewerFile(std::span<const metrics::MetricValue> values, int64_t pause_bound,
                                   std::stop_token stop) {
  while (!HasNewerFile()) {
    if (!timer_.SleepFor(stop, std::chrono::seconds(random_.Int(pause_bound)))) return false;
    if (SendChunk(destination_, values, timer_, random_, stop)) return true;
  }
  return false;
}

// Each call lists the directory afresh, which also removes expired files. An empty listing counts
// as no newer file, so the current chunk goes on being retried.
bool Resender::HasNewerFile() {
  const auto names = ListResendableDroppingExpired(base::UnixSecondsOf(clock_()));
  return !names.empty() && names.back() != latest_file_.load();
}

}  // namespace agent::pipeline
