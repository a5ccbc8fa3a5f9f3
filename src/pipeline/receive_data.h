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
// The send lock is held through a whole send, pauses included, so a slow
// transfer stops the consumer, the queue fills and the collectors wait: the
// pipeline's back-pressure. The batch being sent is set apart from the one
// being filled, so that a stop can store both while a call is under way. Values taken while the queue stays full
// (producers are waiting on it) are dropped and logged, each one: of the
// values taken at once, as many of the oldest as the queue would have stayed
// full after taking them one by one.
//
// Configuration (package.size, resend.*, transfer.gray) is read at each use.
// At shutdown Drain writes every value still held to the spill store when
// resend.enabled is set, so that the resend tasks deliver them after the
// next start; without it they are dropped, as a failed batch is. The
// destructor stops and joins the tasks; values still queued or batched then
// are dropped.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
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

// How long a stop waits (see Drain).
struct DrainLimits {
  std::chrono::milliseconds producers{2000};  // for the collection tasks to hand over their last passes
  std::chrono::milliseconds in_flight{3000};  // for a transfer call under way to end
};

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

  // Sends the current batch, unless it is empty, and starts a new one; then,
  // every ten batches, evaluates the cool-offs. Returns after the whole send,
  // pauses included.
  void SendBatch();

  // Ends the consumer and flush tasks and, with resend.enabled, writes to
  // resend.datadir (and resend.datadirgray when transfer.gray is set) every
  // value not delivered; without it logs how many are dropped. In order:
  //  1. `stop_producers` runs on a thread of its own while the queue keeps
  //     being emptied, so that producers blocked on a full queue get
  //     through; after limits.producers the queue is closed anyway (what is
  //     put later is dropped);
  //  2. the batch being filled and the queued values are stored;
  //  3. a send under way (a call, or a pause between attempts, which is cut
  //     short) gets until limits.in_flight to end: a failure is stored as
  //     in normal running. If it has not ended by then, its batch is stored
  //     for the destinations it has not reached, and whatever the call does
  //     later is ignored (delivered and stored at once: sent twice, never
  //     lost).
  // Call it once; the object is then finished.
  void Drain(const std::function<void()>& stop_producers, DrainLimits limits = {});

  std::size_t capacity() const { return capacity_; }
  // Values waiting in the queue, counting those of blocked producers.
  std::size_t Waiting() const { return queue_.Waiting(); }
  SenderStats Stats() const;

 private:
  // The sender's steps, send lock held: each resolves one destination of
  // the batch being sent.
  void sendMain(int64_t now);
  void sendGray(int64_t now);
  // Stores the batch being sent in `dir`, unless a stop took it over.
  void storeSending(const std::string& dir);
  bool takenOver();
  // Marks one destination of the batch being sent as resolved.
  void resolved(bool& pending);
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

  std::mutex send_mu_;  // the send lock: held through a whole send
  std::mutex mu_;       // the batch lock: guards what follows, and every spill
  std::condition_variable sent_;               // a send ended
  std::vector<metrics::MetricValue> items_;    // the batch being filled
  std::vector<metrics::MetricValue> sending_;  // the batch being sent; its sender reads it without the lock
  bool in_flight_ = false;                     // sending_ is being sent
  bool main_pending_ = false;                  // ... and has not reached these yet
  bool gray_pending_ = false;
  bool taken_over_ = false;            // a stop stored sending_: the sender's outcome is ignored
  std::atomic<std::size_t> count_{0};  // items_.size(), readable without the lock

  std::atomic<int64_t> req_count_{0};  // batches since the last evaluation
  CoolOff main_;
  CoolOff gray_;

  std::stop_source stop_;  // ends the tasks and cuts pauses short
  std::jthread consumer_;
  std::jthread flusher_;
  std::jthread stopper_;  // runs Drain's stop_producers
};

}  // namespace agent::pipeline
