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

bool SendChunk(backend::BatchTransfer& transfer, metrics::Statistics& stats,
               std::span<const metrics::MetricValue> values, std::string_view direction, base::Timer& timer,
               base::Random& random, std::stop_token stop) {
  const bool gray = direction == "gray";
  return SendWithRetries([&](int index) { return gray ? transfer.UpdateGray(values) : transfer.Update(values, index); },
                         gray ? stats.TransferGrayRetryNum : stats.TransferRetryNum,
                         [&](int index, const std::string&) {
                           log::ERRORF("[cache][sendData] Filled point sender to transfer failed, retry {} ({})", index,
                                       direction);
                         },
                         timer, random, stop);
}

Resender::Resender(SpillStore& store, backend::BatchTransfer& transfer, metrics::Statistics& stats, base::Clock clock,
                   base::Timer& timer, base::Random& random)
    : store_(store), transfer_(transfer), stats_(stats), clock_(std::move(clock)), timer_(timer), random_(random) {}

std::jthread Resender::FillPointTimer(std::string dir) {
  return std::jthread([this, dir = std::move(dir)](std::stop_token stop) {
    bool none = false;
    uint64_t seen = store_.spills().count();
    for (;;) {
      // An idle sleep ends at a spill of this process: its file is listed
      // at once, and every second from then on, as long as any is there.
      const bool slept = none ? store_.spills().SleepUntil(timer_, stop, timer_.Now() + kIdleListing, seen)
                              : timer_.SleepFor(stop, 1s);
      if (!slept) return;
      seen = store_.spills().count();
      try {
        none = ResendPass(dir, stop);
      } catch (const std::exception& e) {
        none = false;
        log::ERRORF("[cache][FillPointTimmer] resend pass of {} failed: {}\n", dir, e.what());
      }
    }
  });
}

bool Resender::ResendPass(const std::string& dir, std::stop_token stop) {
  const auto listing = list(base::UnixSecondsOf(clock_()), dir);
  const auto& names = listing.resendable;
  if (names.empty()) return listing.none;
  LatestFileName.store(names.back());
  for (auto it = names.rbegin(); it != names.rend() && !stop.stop_requested(); ++it) {
    if (ReadThroughBuff(dir + "/" + std::to_string(*it), stop) == ResendResult::kNotDelivered) break;
  }
  return false;
}

std::vector<int64_t> Resender::getFileNameArr(int64_t now, const std::string& dir) { return list(now, dir).resendable; }

Resender::Listing Resender::list(int64_t now, const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return {.resendable = {}, .none = true};
  const auto files = ListSpillFiles(dir, "getFileNameArr", store_.reported());
  if (!files) return {};
  const auto cfg = config::Current();
  std::vector<int64_t> kept;
  for (const auto& file : *files) {
    const int64_t age = now - file.number;
    if (age > cfg->Resender.Retentiontime) {
      const std::string path = dir + "/" + file.name;
      if (std::remove(path.c_str()) != 0)
        log::ERRORF("[cache][getFileNameArr]  remove file err: {}\n", PathError("remove", path, errno));
      else
        store_.reported().Forget(path);
    } else if (!store_.file_states().GetFileState(file.name) && age > cfg->Resender.Splittime) {
      kept.push_back(file.number);
    }
  }
  std::sort(kept.begin(), kept.end());
  return {.resendable = std::move(kept), .none = files->empty()};
}

ResendResult Resender::ReadThroughBuff(const std::string& path, std::stop_token stop) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    if (store_.reported().First(path))
      log::ERRORF("[cache][ReadThroughBuff]  br err: {}\n", PathError("open", path, errno));
    return ResendResult::kUnreadable;
  }
  const std::string_view direction = path.find("gray") != std::string::npos ? "gray" : "";

  LineReader reader(fd.get(), path);
  std::vector<metrics::MetricValue> chunk;
  chunk.reserve(kChunk);
  int read_errors = 0;
  for (;;) {
    const auto result = reader.Next();
    if (result == LineReader::Result::kError) {
      if (store_.reported().First(path)) log::ERRORF("[cache][ReadThroughBuff]  read file err: {}\n", reader.error());
      // A file that keeps failing is left for a later pass, undeleted.
      if (++read_errors >= kMaxReadErrors) return ResendResult::kUnreadable;
      continue;
    }
    read_errors = 0;
    if (result == LineReader::Result::kEnd) break;
    if (result == LineReader::Result::kTooLong) {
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
    if (SendChunk(transfer_, stats_, chunk, direction, timer_, random_, stop)) {
      if (!timer_.SleepFor(stop, std::chrono::seconds(random_.Int(kPauseBound)))) return ResendResult::kNotDelivered;
    } else if (!persistentSend(chunk, direction, kPauseBound, stop)) {
      return ResendResult::kNotDelivered;
    }
    chunk.clear();
  }

  // The rest, even none: the file is done only once this was delivered.
  if (!SendChunk(transfer_, stats_, chunk, direction, timer_, random_, stop) &&
      !persistentSend(chunk, direction, kPauseBound, stop))
    return ResendResult::kNotDelivered;
  fd.Reset();
  if (std::remove(path.c_str()) != 0)
    log::ERRORF("[cache][ReadThroughBuff]  remove file err: {}\n", PathError("remove", path, errno));
  else
    store_.reported().Forget(path);
  if (timer_.SleepFor(stop, std::chrono::seconds(random_.Int(kPauseBound))))
    timer_.SleepFor(stop, std::chrono::milliseconds(random_.Int(1000)));
  return ResendResult::kDelivered;
}

bool Resender::persistentSend(std::span<const metrics::MetricValue> values, std::string_view direction,
                              int64_t pause_bound, std::stop_token stop) {
  while (!checkLatestFileChange()) {
    if (!timer_.SleepFor(stop, std::chrono::seconds(random_.Int(pause_bound)))) return false;
    if (SendChunk(transfer_, stats_, values, direction, timer_, random_, stop)) return true;
  }
  return false;
}

bool Resender::checkLatestFileChange() {
  const auto names = getFileNameArr(base::UnixSecondsOf(clock_()), config::Current()->Resender.Datadir);
  return !names.empty() && names.back() != LatestFileName.load();
}

}  // namespace agent::pipeline
