#include "pipeline/receive_data.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "config/config.h"
#include "log/log.h"
#include "pipeline/retry.h"

namespace agent::pipeline {

namespace {

// Batches between two cool-off evaluations.
constexpr int64_t kEvaluateEvery = 10;
// Upper bound (exclusive, seconds) of the consumer's pause before it starts,
// so that agents started together do not send in step.
constexpr int64_t kConsumerStartJitter = 10;

void PrintLine(std::FILE* out, const std::string& line) {
  std::fputs(line.c_str(), out);
  std::fflush(out);
}

}  // namespace

ReceiveData::ReceiveData(int64_t queue_len, backend::BatchTransfer& transfer, SpillSink& spill,
                         metrics::Statistics& stats, ReceiveDataOptions options)
    : transfer_(transfer),
      spill_(spill),
      stats_(stats),
      timer_(options.timer ? *options.timer : base::RealTimer()),
      random_(options.random ? *options.random : base::SystemRandom()),
      clock_(std::move(options.clock)),
      out_(options.out),
      capacity_(static_cast<std::size_t>(queue_len > 0 ? queue_len : kDefaultQueueLen)),
      queue_(capacity_) {}

ReceiveData::~ReceiveData() {
  stop_.request_stop();
  queue_.Close();  // wakes the consumer and any blocked producer
  if (consumer_.joinable()) consumer_.join();
  if (flusher_.joinable()) flusher_.join();
}

void ReceiveData::Put(metrics::MetricValue&& value) { queue_.Push(std::move(value)); }

void ReceiveData::PutAll(std::span<metrics::MetricValue> values,
                         const std::function<void(std::span<metrics::MetricValue>)>& enter) {
  queue_.PushAll(values, enter);
}

void ReceiveData::StartConsumer() {
  if (consumer_.joinable()) return;
  consumer_ = std::jthread([this] { consume(stop_.get_token()); });
}

void ReceiveData::consume(std::stop_token stop) {
  if (!timer_.SleepFor(stop, std::chrono::seconds(random_.Int(kConsumerStartJitter)))) return;
  PrintLine(out_, "[cache][PackageDataTimer] start consumer data.\n");
  while (queue_.WaitForItem(stop)) {
    std::size_t dropped = 0;
    bool full = false;
    {
      std::lock_guard lock(mu_);
      const auto size = static_cast<std::size_t>(std::max<int64_t>(config::Current()->Package.Size, 1));
      const std::size_t held = items_.size();
      const std::size_t waiting = queue_.TakeUpTo(items_, size > held ? size - held : 0);
      // Once stopping, everything taken stays: a drain stores it.
      if (!stop.stop_requested()) {
        dropped = shed(items_.size() - held, waiting);
        const auto first = items_.begin() + static_cast<std::ptrdiff_t>(held);
        items_.erase(first, first + static_cast<std::ptrdiff_t>(dropped));
      }
      count_.store(items_.size());
      full = items_.size() >= size;
    }
    for (std::size_t i = 0; i < dropped; ++i) log::ERROR("[cache][StoreMetricValue] receiveQueue len exceed!");
    if (stop.stop_requested()) return;
    if (!full) continue;
    try {
      SendBatch();
    } catch (const std::exception& e) {
      log::ERRORF("[cache][StoreMetricValue] send failed: {}\n", e.what());
    }
  }
}

// Taking values one by one, a value gives way when producers still wait on a
// full queue right after its take: the queue is not keeping up. Of `taken`
// values taken at once, leaving `waiting`, that holds for the first
// waiting + taken - capacity of them.
std::size_t ReceiveData::shed(std::size_t taken, std::size_t waiting) const {
  if (waiting + taken <= capacity_) return 0;
  return std::min(taken, waiting + taken - capacity_);
}

void ReceiveData::StartBatchTimer(int64_t interval) {
  if (flusher_.joinable()) return;
  // The ticker starts counting now, so the first flush comes one interval
  // after this call however late the task gets going.
  base::Ticker ticker(base::ConfiguredSeconds(interval > 0 ? interval : kDefaultFlushSeconds), timer_);
  flusher_ = std::jthread([this, ticker = std::move(ticker)]() mutable {
    const auto stop = stop_.get_token();
    while (ticker.Wait(stop)) {
      if (count_.load() == 0) continue;
      try {
        SendBatch();
      } catch (const std::exception& e) {
        log::ERRORF("[cache][PackageDataTimer] send failed: {}\n", e.what());
      }
    }
  });
}

void ReceiveData::Drain(const std::function<void()>& stop_producers, DrainLimits limits) {
  using Clock = std::chrono::steady_clock;
  stop_.request_stop();

  auto producers_stopped = std::make_shared<std::atomic<bool>>(false);
  stopper_ = std::jthread([stop_producers, producers_stopped] {
    stop_producers();
    producers_stopped->store(true);
  });
  const auto producers_deadline = Clock::now() + limits.producers;
  while (!producers_stopped->load() && Clock::now() < producers_deadline) {
    takeQueued();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  queue_.Close();
  takeQueued();

  const auto cfg = config::Current();
  const bool keep = cfg->Resender.Enabled;
  const bool gray = !cfg->Transfer.Gray.empty();
  std::unique_lock lock(mu_);
  if (!items_.empty()) {
    if (keep) {
      log::INFOF("[cache][Drain] store {} values for resending\n", items_.size());
      spill_.Store(cfg->Resender.Datadir, items_);
      if (gray) spill_.Store(cfg->Resender.Datadirgray, items_);
    } else {
      log::WARNF("[cache][Drain] resend is disabled, {} values not sent are dropped\n", items_.size());
    }
    items_.clear();
    count_.store(0);
  }

  if (sent_.wait_for(lock, limits.in_flight, [this] { return !in_flight_; })) return;
  taken_over_ = true;
  if (!keep) {
    log::WARNF("[cache][Drain] resend is disabled, {} values still being sent may be lost\n", sending_.size());
    return;
  }
  log::INFOF("[cache][Drain] store {} values still being sent for resending\n", sending_.size());
  if (main_pending_) spill_.Store(cfg->Resender.Datadir, sending_);
  if (gray && gray_pending_) spill_.Store(cfg->Resender.Datadirgray, sending_);
}

void ReceiveData::takeQueued() {
  std::lock_guard lock(mu_);
  queue_.TakeUpTo(items_, capacity_);
  count_.store(items_.size());
}

void ReceiveData::appendData(metrics::MetricValue&& value) {
  std::lock_guard lock(mu_);
  items_.push_back(std::move(value));
  count_.store(items_.size());
}

void ReceiveData::SendBatch() {
  std::lock_guard send(send_mu_);
  int64_t now = 0;
  {
    std::lock_guard lock(mu_);
    // The flush task may win the lock just after a full batch went: an empty
    // batch is no delivery and must not count as one.
    if (items_.empty()) return;
    sending_.clear();
    sending_.swap(items_);  // the batches trade buffers, so neither allocates again
    count_.store(0);
    in_flight_ = true;
    main_pending_ = true;
    gray_pending_ = true;
    taken_over_ = false;
    now = base::UnixSecondsOf(clock_());
  }
  req_count_.fetch_add(1);
  struct Done {
    ReceiveData& rd;
    ~Done() {
      {
        std::lock_guard lock(rd.mu_);
        rd.in_flight_ = false;
      }
      rd.sent_.notify_all();
    }
  } done{*this};
  // A throw gives the batch up like one whose spill failed; carrying it into
  // the next batch would let a lasting fault grow it without bound.
  sendMain(now);
  sendGray(now);
  // Outside the batch lock: every value touched here is atomic.
  if (req_count_.load() < kEvaluateEvery) return;
  main_.Evaluate(now);
  gray_.Evaluate(now);
  req_count_.store(0);
}

void ReceiveData::resolved(bool& pending) {
  std::lock_guard lock(mu_);
  pending = false;
}

bool ReceiveData::takenOver() {
  std::lock_guard lock(mu_);
  return taken_over_;
}

void ReceiveData::storeSending(const std::string& dir) {
  std::lock_guard lock(mu_);
  if (!taken_over_) spill_.Store(dir, sending_);
}

void ReceiveData::sendMain(int64_t now) {
  if (main_.IsOpen(now)) {
    storeSending(config::Current()->Resender.Datadir);
    resolved(main_pending_);
    return;
  }
  const bool sent =
      SendWithRetries([&](int index) { return transfer_.Update(sending_, index); }, stats_.TransferRetryNum,
                      [&](int index, const std::string&) {
                        main_.CountFailure();
                        log::ERROR("[cache][sendData] ReceiveData\uFF0C sender to transfer failed, retry ", index);
                      },
                      timer_, random_, stop_.get_token());
  if (sent) {
    main_.CountSuccess();
  } else if (const auto cfg = config::Current(); cfg->Resender.Enabled) {
    storeSending(cfg->Resender.Datadir);
  }
  resolved(main_pending_);
}

void ReceiveData::sendGray(int64_t now) {
  if (takenOver()) return;  // a stop stored it for the gray transfer too
  if (gray_.IsOpen(now)) {
    PrintLine(out_, fmt::format("===>[gray] reqNum: {}, success: {}, failed: {}, StartSleepTime: {}, sleep time: {}\n",
                                req_count_.load(), gray_.SuccessCount(), gray_.FailedCount(), gray_.StartSleepTime(),
                                gray_.SleepTime()));
    storeSending(config::Current()->Resender.Datadirgray);
    resolved(gray_pending_);
    return;
  }
  if (config::Current()->Transfer.Gray.empty()) {
    resolved(gray_pending_);
    return;
  }
  const bool sent = SendWithRetries([&](int) { return transfer_.UpdateGray(sending_); }, stats_.TransferGrayRetryNum,
                                    [&](int index, const std::string&) {
                                      gray_.CountFailure();
                                      log::ERROR("[grpc][sendData] sender to transfer gray failed, retry ", index);
                                    },
                                    timer_, random_, stop_.get_token());
  if (sent) {
    gray_.CountSuccess();
  } else if (const auto cfg = config::Current(); cfg->Resender.Enabled) {
    storeSending(cfg->Resender.Datadirgray);
  }
  resolved(gray_pending_);
}

SenderStats ReceiveData::Stats() const {
  return SenderStats{
      .ReqCount = req_count_.load(),
      .SuccessCount = main_.SuccessCount(),
      .FailedCount = main_.FailedCount(),
      .SuccessCountGray = gray_.SuccessCount(),
      .FailedCountGray = gray_.FailedCount(),
      .StartSleepTime = main_.StartSleepTime(),
      .SleepTime = main_.SleepTime(),
      .StartSleepTimeGray = gray_.StartSleepTime(),
      .SleepTimeGray = gray_.SleepTime(),
  };
}

}  // namespace agent::pipeline
