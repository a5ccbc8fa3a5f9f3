// ReceiveData: the receive queue, the current batch and the batch sender.
//
// Collection tasks hand each pass over at once (PutAll) to a bounded queue
// and wait while it is full. The consumer task (StartConsumer) moves what is
// queued into the current batch, up to package.size values at a time, and
// sends the batch once it holds package.size values, so a pass larger than
// a batch goes out in several; the flush task (StartBatchTimer) sends a
// partial batch once per period. A batch goes to
// the main transfer and, when transfer.gray is set, to the gray transfer,
// each with up to three attempts; a batch that still fails is spilled to
// resend.datadir (resend.datadirgray) when resend.enabled is set. Each
// transfer has its own cool-off (pipeline/cool_off.h): while it is open the
// batch is spilled at once, whatever resend.enabled says.
//
// The batch lock is held through a whole send, pauses included, so a slow
// transfer stops the consumer, the queue fills and the collectors wait: the
// pipeline's back-pressure. Values taken while the queue stays full
// (producers are waiting on it) are dropped and logged, each one: of the
// values taken at once, as many of the oldest as the queue would have stayed
// full after taking them one by one.
//
// Configuration (package.size, resend.*, transfer.gray) is read at each use.
// At shutdown Drain writes every value still held to the spill store, so that
// the resend tasks deliver them after the next start. The destructor stops
// and joins the tasks; values still queued or batched then are dropped.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "backend/batch_transfer.h"
#include "base/blocking_queue.h"
#include "base/clock.h"
#include "base/rand.h"
#include "base/ticker.h"
#include "metrics/metric_value.h"
#include "metrics/statistics.h"
#include "pipeline/cool_off.h"
#include "pipeline/spill_sink.h"

namespace agent::pipeline {

// Queue capacity when package.queuelen is 0 or less (a queue without room
// would drop every value).
inline constexpr int64_t kDefaultQueueLen = 10000;
// Flush period in seconds when package.frequency is 0 or less.
inline constexpr int64_t kDefaultFlushSeconds = 5;

struct ReceiveDataOptions {
  base::Timer* timer = nullptr;             // pauses and the flush period; null: the real clock
  base::Random* random = nullptr;           // lengths of the pauses; null: the system's source
  base::Clock clock = base::SystemClock();  // batch start times, for the cool-off
  std::FILE* out = stdout;                  // the consumer's start line and the gray cool-off lines
};

// Sender state since the last cool-off evaluation, for the statistics report.
// Each field is read on its own; together they are only a near snapshot.
struct SenderStats {
  int64_t ReqCount = 0;
  int64_t SuccessCount = 0;
  int64_t FailedCount = 0;
  int64_t SuccessCountGray = 0;
  int64_t FailedCountGray = 0;
  int64_t StartSleepTime = 0;
  int64_t SleepTime = 0;
  int64_t StartSleepTimeGray = 0;
  int64_t SleepTimeGray = 0;
};

class ReceiveData {
 public:
  // `queue_len` is package.queuelen (0 or less: kDefaultQueueLen).
  // `transfer`, `spill` and `stats` must outlive the object.
  ReceiveData(int64_t queue_len, backend::BatchTransfer& transfer, SpillSink& spill, metrics::Statistics& stats,
              ReceiveDataOptions options = {});
  ~ReceiveData();
  ReceiveData(const ReceiveData&) = delete;
  ReceiveData& operator=(const ReceiveData&) = delete;

  // Queues one value, waiting while the queue is full. A value put after the
  // object began to shut down is dropped.
  void Put(metrics::MetricValue&& value);
  // Queues `values` in order, moving them out, and waits for room whenever
  // the queue is full. `enter` is called on each run of them just before the
  // run is queued. Values put after the object began to shut down are
  // dropped.
  void PutAll(std::span<metrics::MetricValue> values,
              const std::function<void(std::span<metrics::MetricValue>)>& enter);

  // Starts the consumer task: after a random pause of up to 9 seconds it
  // prints its start line and then takes values from the queue for good.
  // Later calls do nothing.
  void StartConsumer();

  // Starts the flush task: every `interval` seconds (0 or less:
  // kDefaultFlushSeconds), from one interval after this call, a batch that
  // is not empty is sent. Later calls do nothing.
  void StartBatchTimer(int64_t interval);

  // Appends `value` to the current batch.
  void appendData(metrics::MetricValue&& value);

  // Sends the current batch (even an empty one) and starts a new one; then,
  // every ten batches, evaluates the cool-offs. Returns after the whole send,
  // pauses included.
  void SendBatch();

  // Ends the consumer and flush tasks and writes to resend.datadir (and
  // resend.datadirgray when transfer.gray is set) every value still held:
  // the batch in retry (its pauses are cut short; an attempt under way is
  // awaited), the batch being filled, the queued values, and those that
  // producers put until `stop_producers` returns (it runs on a thread of its
  // own while the queue keeps being emptied, so producers blocked on a full
  // queue get through). Spills even with resend.enabled off. Call it once;
  // the object is then finished.
  void Drain(const std::function<void()>& stop_producers);

  std::size_t capacity() const { return capacity_; }
  // Values waiting in the queue, counting those of blocked producers.
  std::size_t Waiting() const { return queue_.Waiting(); }
  SenderStats Stats() const;

 private:
  void startToStore(const std::string& dir);  // batch lock held
  void sendMain(int64_t now);                 // batch lock held
  void sendGray(int64_t now);                 // batch lock held
  void consume(std::stop_token stop);
  void takeQueued();  // queue into the batch
  // Values of `taken` just taken to give way, with `waiting` left right after.
  std::size_t shed(std::size_t taken, std::size_t waiting) const;

  backend::BatchTransfer& transfer_;
  SpillSink& spill_;
  metrics::Statistics& stats_;
  base::Timer& timer_;
  base::Random& random_;
  const base::Clock clock_;
  std::FILE* const out_;
  const std::size_t capacity_;
  base::BlockingQueue<metrics::MetricValue> queue_;

  std::mutex mu_;  // the batch lock; guards items_ and a whole send
  std::vector<metrics::MetricValue> items_;
  std::atomic<std::size_t> count_{0};  // items_.size(), readable without the lock

  std::atomic<int64_t> req_count_{0};  // batches since the last evaluation
  CoolOff main_;
  CoolOff gray_;

  std::atomic<bool> draining_{false};  // a failed batch is spilled whatever resend.enabled says
  std::stop_source stop_;              // ends the tasks and cuts pauses short
  std::jthread consumer_;
  std::jthread flusher_;
};

}  // namespace agent::pipeline
