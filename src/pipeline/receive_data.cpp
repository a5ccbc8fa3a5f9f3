#include "pipeline/receive_data.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/thread_name.h"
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

// The line a failed attempt of the batch sender logs, before the attempt's
// index.
std::string_view RetryFailedText(const Destination& d) {
  return d.kind() == Destination::Kind::kMain ? "[cache][sendData] ReceiveData\uFF0C sender to transfer failed, retry "
                                              : "[grpc][sendData] sender to transfer gray failed, retry ";
}

void PrintLine(std::FILE* out, const std::string& line) {
  std::fputs(line.c_str(), out);
  std::fflush(out);
}

}  // namespace

ReceiveData::ReceiveData(int64_t queue_len, DestinationPair& destinations, ReceiveDataOptions options)
    : destinations_{&destinations.main, &destinations.gray},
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

void ReceiveData::Put(metrics::MetricValue&& value) {
  if (AppendDirect({&value, 1}, {})) return;
  queue_.Push(std::move(value));
}

void ReceiveData::PutAll(std::span<metrics::MetricValue> values,
                         const std::function<void(std::span<metrics::MetricValue>)>& enter) {
  if (AppendDirect(values, enter)) return;
  queue_.PushAll(values, enter);
}

bool ReceiveData::AppendDirect(std::span<metrics::MetricValue> values,
                               const std::function<void(std::span<metrics::MetricValue>)>& enter) {
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock() || !consuming_ || stop_.stop_requested()) return false;
  const auto size = static_cast<std::size_t>(std::max<int64_t>(config::Current()->Package.Size, 1));
  // A full batch is the consumer's to send; queued values go first.
  if (items_.size() + values.size() >= size || queue_.Waiting() > 0) return false;
  if (enter) enter(values);
  for (const auto& v : values) items_.Add(v);
  count_.store(items_.size());
  return true;
}

void ReceiveData::StartConsumer() {
  if (consumer_.joinable()) return;
  consumer_ = base::StartNamedThread("pipe-consumer", [this] { Consume(stop_.get_token()); });
}

void ReceiveData::Consume(std::stop_token stop) {
  if (!timer_.SleepFor(stop, std::chrono::seconds(random_.Int(kConsumerStartJitter)))) return;
  PrintLine(out_, "[cache][PackageDataTimer] start consumer data.\n");
  {
    std::lock_guard lock(mu_);
    consuming_ = true;
  }
  while (queue_.WaitForItem(stop)) {
    std::size_t dropped = 0;
    bool full = false;
    {
      std::lock_guard lock(mu_);
      const auto size = static_cast<std::size_t>(std::max<int64_t>(config::Current()->Package.Size, 1));
      const std::size_t held = items_.size();
      const std::size_t waiting = queue_.TakeUpTo(items_, size > held ? size - held : 0);
      // Once stopping, everything taken stays: a drain spills it.
      if (!stop.stop_requested()) {
        dropped = ValuesToShed(items_.size() - held, waiting);
        items_.Erase(held, dropped);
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
std::size_t ReceiveData::ValuesToShed(std::size_t taken, std::size_t waiting) const {
  if (waiting + taken <= capacity_) return 0;
  return std::min(taken, waiting + taken - capacity_);
}

void ReceiveData::StartBatchTimer(int64_t interval) {
  if (flusher_.joinable()) return;
  // The ticker starts counting now, so the first flush comes one interval
  // after this call however late the task gets going.
  base::Ticker ticker(base::ConfiguredSeconds(interval > 0 ? interval : kDefaultFlushSeconds), timer_);
  flusher_ = base::StartNamedThread("pipe-flusher", [this, ticker = std::move(ticker)]() mutable {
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
  stopper_ = base::StartNamedThread("pipe-stopper", [stop_producers, producers_stopped] {
    stop_producers();
    producers_stopped->store(true);
  });
  const auto producers_deadline = Clock::now() + limits.producers;
  while (!producers_stopped->load() && Clock::now() < producers_deadline) {
    TakeQueued();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  queue_.Close();
  TakeQueued();

  const bool keep = config::Current()->Resender.Enabled;
  std::unique_lock lock(mu_);
  if (!items_.empty()) {
    if (keep) {
      log::INFOF("[cache][Drain] store {} values for resending\n", items_.size());
      for (Destination* d : destinations_) {
        if (d->InUse()) d->Spill(items_);
      }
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
  for (std::size_t i = 0; i < kDestinations; ++i) {
    if (pending_[i] && destinations_[i]->InUse()) destinations_[i]->Spill(sending_);
  }
}

void ReceiveData::TakeQueued() {
  std::lock_guard lock(mu_);
  queue_.TakeUpTo(items_, capacity_);
  count_.store(items_.size());
}

void ReceiveData::Append(metrics::MetricValue&& value) {
  std::lock_guard lock(mu_);
  items_.Add(value);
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
    std::swap(sending_, items_);  // the batches trade buffers, so neither allocates again
    count_.store(0);
    in_flight_ = true;
    pending_.fill(true);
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
  for (std::size_t i = 0; i < kDestinations; ++i) SendTo(i, now);
  // Outside the batch lock: every value touched here is atomic.
  if (req_count_.load() < kEvaluateEvery) return;
  for (Destination* d : destinations_) d->cool_off().Evaluate(now);
  req_count_.store(0);
}

void ReceiveData::Resolved(std::size_t i) {
  std::lock_guard lock(mu_);
  pending_[i] = false;
}

bool ReceiveData::TakenOver() {
  std::lock_guard lock(mu_);
  return taken_over_;
}

void ReceiveData::SpillSending(std::size_t i) {
  std::lock_guard lock(mu_);
  if (!taken_over_) destinations_[i]->Spill(sending_);
}

void ReceiveData::SendTo(std::size_t i, int64_t now) {
  Destination& d = *destinations_[i];
  if (TakenOver()) return;  // a stop spilled the batch for this destination too
  CoolOff& cool_off = d.cool_off();
  if (cool_off.IsOpen(now)) {
    if (d.kind() == Destination::Kind::kGray) {
      PrintLine(out_,
                fmt::format("===>[gray] reqNum: {}, success: {}, failed: {}, StartSleepTime: {}, sleep time: {}\n",
                            req_count_.load(), cool_off.SuccessCount(), cool_off.FailedCount(),
                            cool_off.StartSleepTime(), cool_off.SleepTime()));
    }
    SpillSending(i);
    Resolved(i);
    return;
  }
  if (!d.InUse()) {
    Resolved(i);
    return;
  }
  const bool sent = SendWithRetries([&](int index) { return d.Send(sending_, index); }, d.retries(),
                                    [&](int index, const std::string&) {
                                      cool_off.CountFailure();
                                      log::ERROR(RetryFailedText(d), index);
                                    },
                                    timer_, random_, stop_.get_token());
  if (sent) {
    cool_off.CountSuccess();
  } else if (config::Current()->Resender.Enabled) {
    SpillSending(i);
  }
  Resolved(i);
}

SenderStats ReceiveData::Stats() const {
  const CoolOff& main = destinations_[0]->cool_off();
  const CoolOff& gray = destinations_[1]->cool_off();
  return SenderStats{
      .ReqCount = req_count_.load(),
      .SuccessCount = main.SuccessCount(),
      .FailedCount = main.FailedCount(),
      .SuccessCountGray = gray.SuccessCount(),
      .FailedCountGray = gray.FailedCount(),
      .StartSleepTime = main.StartSleepTime(),
      .SleepTime = main.SleepTime(),
      .StartSleepTimeGray = gray.StartSleepTime(),
      .SleepTimeGray = gray.SleepTime(),
  };
}

}  // namespace agent::pipeline
