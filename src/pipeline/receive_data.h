// ReceiveData: the receive queue, the current batch and the batch sender.
//
// Collection tasks hand each pass over at once (PutAll) to a bounded queue
// and wait while it is full. The queue and the batches hold the values
// encoded as the request carries them (backend/wire_values.h): a task's
// values are encoded on its own thread and stay the task's to free, so the
// consumer never frees what a collector allocated. The consumer task
// (StartConsumer) moves what is queued into the current batch, up to package.size values at a time, and
// sends the batch once it holds package.size values, so a pass larger than
// a batch goes out in several; the flush task (StartBatchTimer) sends a
// partial batch once per period. Once the consumer runs, a pass that finds
// nothing queued and room in the batch for all of it short of package.size
// goes straight into the batch, which is where the consumer would have put
// it, without waking the consumer. A batch goes to each destination in use
// (pipeline/destination.h: the main transfer, and the gray one while
// transfer.gray is set), with up to three attempts; a batch that still fails
// is spilled to that destination's directory when resend.enabled is set.
// Each destination has its own cool-off (pipeline/cool_off.h): while it is
// open the batch is spilled at once, whatever resend.enabled says.
//
// The send lock is held through a whole send, pauses included, so a slow
// transfer stops the consumer, the queue fills and the collectors wait: the
// pipeline's back-pressure. The batch being sent is set apart from the one
// being filled, so that a stop can spill both while a call is under way.
// Values taken while the queue stays full (producers are waiting on it) are
// dropped and logged, each one: of the values taken at once, as many of the
// oldest as the queue would have stayed full after taking them one by one.
//
// Configuration (package.size, resend.*, transfer.gray) is read at each use.
// At shutdown Drain writes every value still held to the spill files when
// resend.enabled is set, so that the resend tasks deliver them after the
// next start; without it they are dropped, as a failed batch is. The
// destructor stops and joins the tasks; values still queued or batched then
// are dropped.
#pragma once

#include <array>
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

#include "base/blocking_queue.h"
#include "base/clock.h"
#include "base/rand.h"
#include "base/ticker.h"
#include "metrics/metric_value.h"
#include "pipeline/destination.h"
#include "pipeline/wire_store.h"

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
  // `queue_len` is package.queuelen (0 or less: kDefaultQueueLen). The
  // destinations must outlive the object.
  ReceiveData(int64_t queue_len, DestinationPair& destinations, ReceiveDataOptions options = {});
  ~ReceiveData();
  ReceiveData(const ReceiveData&) = delete;
  ReceiveData& operator=(const ReceiveData&) = delete;

  // Queues one value, waiting while the queue is full. A value put after the
  // object began to shut down is dropped.
  void Put(metrics::MetricValue&& value);
  // Queues `values` in order (encoded: the values themselves stay with the
  // caller) and waits for room whenever the queue is full. `enter` is called on each run of them just before the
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
  void Append(metrics::MetricValue&& value);

  // Sends the current batch, unless it is empty, and starts a new one; then,
  // every ten batches, evaluates the cool-offs. Returns after the whole send,
  // pauses included.
  void SendBatch();

  // Ends the consumer and flush tasks and, with resend.enabled, spills every
  // value not delivered for each destination in use; without it logs how
  // many are dropped. In order:
  //  1. `stop_producers` runs on a thread of its own while the queue keeps
  //     being emptied, so that producers blocked on a full queue get
  //     through; after limits.producers the queue is closed anyway (what is
  //     put later is dropped);
  //  2. the batch being filled and the queued values are stored;
  //  3. a send under way (a call, or a pause between attempts, which is cut
  //     short) gets until limits.in_flight to end: a failure is spilled as
  //     in normal running. If it has not ended by then, its batch is spilled
  //     for the destinations it has not reached, and whatever the call does
  //     later is ignored (delivered and spilled at once: sent twice, never
  //     lost).
  // Call it once; the object is then finished.
  void Drain(const std::function<void()>& stop_producers, DrainLimits limits = {});

  std::size_t capacity() const { return capacity_; }
  // Values waiting in the queue, counting those of blocked producers.
  std::size_t Waiting() const { return queue_.Waiting(); }
  SenderStats Stats() const;

 private:
  static constexpr std::size_t kDestinations = 2;

  // The sender's step for destination `i`, send lock held: delivers the
  // batch being sent, or spills it, or leaves it.
  void SendTo(std::size_t i, int64_t now);
  // Spills the batch being sent for destination `i`, unless a stop took it
  // over.
  void SpillSending(std::size_t i);
  bool TakenOver();
  // Marks destination `i` of the batch being sent as resolved.
  void Resolved(std::size_t i);
  void Consume(std::stop_token stop);
  void TakeQueued();  // queue into the batch
  // Appends `values` to the batch when the consumer runs, nothing is queued
  // and the batch stays short of package.size; false (nothing done) when
  // they must be queued. A batch lock held elsewhere (a spill, say) sends
  // them to the queue rather than keep the caller waiting.
  bool AppendDirect(std::span<metrics::MetricValue> values,
                    const std::function<void(std::span<metrics::MetricValue>)>& enter);
  // Values of `taken` just taken to give way, with `waiting` left right after.
  std::size_t ValuesToShed(std::size_t taken, std::size_t waiting) const;

  const std::array<Destination*, kDestinations> destinations_;
  base::Timer& timer_;
  base::Random& random_;
  const base::Clock clock_;
  std::FILE* const out_;
  const std::size_t capacity_;
  base::BlockingQueue<metrics::MetricValue, WireStore> queue_;

  std::mutex send_mu_;                         // the send lock: held through a whole send
  std::mutex mu_;                              // the batch lock: guards what follows, and every spill
  std::condition_variable sent_;               // a send ended
  backend::WireValues items_;                  // the batch being filled
  backend::WireValues sending_;                // the batch being sent; its sender reads it without the lock
  bool in_flight_ = false;                     // sending_ is being sent
  std::array<bool, kDestinations> pending_{};  // ... and has not reached these destinations yet
  bool taken_over_ = false;                    // a stop spilled sending_: the sender's outcome is ignored
  std::atomic<std::size_t> count_{0};          // items_.size(), readable without the lock
  bool consuming_ = false;                     // the consumer has started taking values

  std::atomic<int64_t> req_count_{0};  // batches since the last evaluation

  std::stop_source stop_;  // ends the tasks and cuts pauses short
  std::jthread consumer_;
  std::jthread flusher_;
  std::jthread stopper_;  // runs Drain's stop_producers
};

}  // namespace agent::pipeline
