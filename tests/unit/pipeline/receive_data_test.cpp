/*
 * Exercises ReceiveData from both ends: values enter through Put, PutAll or Append, and the tests
 * look at what reaches a scripted transfer and an in-memory spill sink. The "n=<number>" tag of a
 * value shows which batch it ended up in and at what place. The cool-off tests bypass the queue:
 * they set a fake clock, append values and call SendBatch on the test's own thread, so the
 * counters can be read right afterwards. Tests with a consumer or flush task run it in the
 * background and wait for recorded calls or for sleepers on a timer before they assert. The Drain
 * tests follow queued, blocked, part-filled and in-flight values into the spill when a stop comes.
 */
#include "pipeline/receive_data.h"

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "metrics/scheduler.h"
#include "metrics/statistics.h"
#include "support/fake_collector.h"
#include "support/fixed_random.h"
#include "support/log_capture.h"
#include "support/manual_timer.h"
#include "support/scoped_config.h"
#include "support/virtual_timer.h"

namespace agent::pipeline {
namespace {

using namespace std::chrono_literals;
using metrics::MetricValue;
using Tags = std::vector<std::string>;

constexpr char kMainDir[] = "/var/spill/main";
constexpr char kGrayDir[] = "/var/spill/gray";

// The tag carries the number, so Value(3) is recognised as "n=3" wherever it turns up. The other
// fields are the same for all values, and comparisons of batches look at the tags alone.
MetricValue Value(int n) {
  MetricValue v;
  v.set_metric("sys.host.cpu.idle");
  v.set_endpoint("127.0.0.2");
  v.set_tags("n=" + std::to_string(n));
  v.set_value(n);
  v.set_metrictype("gauge");
  v.set_frequency(60);
  return v;
}

Tags TagsOf(std::span<const MetricValue> values) {
  Tags out;
  for (const auto& v : values) out.push_back(v.tags());
  return out;
}

// A transfer whose calls fail as scripted, recording what each call carried.
class ScriptedTransfer final : public backend::BatchTransfer {
 public:
  // One recorded call, kept whether it succeeded or failed, so the list shows retries as separate
  // entries with the same values.
  struct Call {
    int attempt;  // -1 for the gray transfer, which takes none
    Tags values;
  };

  // The next `n` calls to the main (gray) transfer fail; later ones succeed.
  void FailMain(int n) {
    std::lock_guard lock(mu_);
    fail_main_ = n;
  }
  void FailGray(int n) {
    std::lock_guard lock(mu_);
    fail_gray_ = n;
  }

  std::vector<Call> Updates() {
    std::lock_guard lock(mu_);
    return updates_;
  }
  std::vector<Call> Grays() {
    std::lock_guard lock(mu_);
    return grays_;
  }
  // Counts calls, not successes: a batch that fails three times adds three. The limit of 20 s of
  // real time turns a consumer that sends nothing into a false result, where an unbounded wait
  // would hang the test run.
  bool WaitForUpdates(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return updates_.size() >= n; });
  }

  // Main calls from now on wait until Release, then fail.
  void HangMain() {
    std::lock_guard lock(mu_);
    hang_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    // The flag changes under the lock that the hung call's predicate is checked under, so the
    // wake-up cannot be lost between its check and its wait.
    hang_ = false;
    cv_.notify_all();
  }

  std::expected<void, std::string> Send(backend::TransferKind to, const backend::WireValues& wire,
                                        int attempt) override {
    // The wire form is decoded again, so the tests compare what a receiver would read and not the
    // objects the sender started from.
    const auto values = wire.Decode();
    return to == backend::TransferKind::kMain ? Update(values, attempt) : UpdateGray(values);
  }

 private:
  // A hung call records itself before it waits, which lets a test see that it is in flight. The
  // inner block ends the lock before Record is called, because Record locks the same non-recursive
  // mutex and would deadlock otherwise.
  std::expected<void, std::string> Update(std::span<const MetricValue> values, int attempt) {
    {
      std::unique_lock lock(mu_);
      if (hang_) {
        updates_.push_back({attempt, TagsOf(values)});
        cv_.notify_all();
        // Waiting gives up the mutex, so Updates and Release still get through while the call
        // hangs.
        cv_.wait(lock, [&] { return !hang_; });
        return std::unexpected(std::string("rpc error: code = DeadlineExceeded"));
      }
    }
    return Record(updates_, fail_main_, values, attempt);
  }
  std::expected<void, std::string> UpdateGray(std::span<const MetricValue> values) {
    return Record(grays_, fail_gray_, values, -1);
  }

  // Shared by both transfers, which pass their own call list and failure counter by reference;
  // both are touched only once the lock is held. The call is recorded before the outcome is
  // decided. After FailMain(3) the next three main calls return an error and count down 3, 2, 1,
  // and the fourth succeeds.
  std::expected<void, std::string> Record(std::vector<Call>& calls, int& fail, std::span<const MetricValue> values,
                                          int attempt) {
    std::lock_guard lock(mu_);
    calls.push_back({attempt, TagsOf(values)});
    cv_.notify_all();
    if (fail > 0) {
      --fail;
      return std::unexpected(std::string("rpc error: code = Unavailable"));
    }
    return {};
  }

  // Guards all the fields below: calls arrive on a consumer or flush thread while the test thread
  // reads the lists and sets the script.
  std::mutex mu_;
  std::condition_variable cv_;
  int fail_main_ = 0;
  int fail_gray_ = 0;
  bool hang_ = false;
  std::vector<Call> updates_;
  std::vector<Call> grays_;
};

struct Spilled {
  std::string dir;
  Tags values;
  // Compares directory and tags in order, so an EXPECT_EQ on a vector of these checks the order of
  // the stores as well.
  bool operator==(const Spilled&) const = default;
};

class FakeSpill final : public SpillSink {
 public:
  void Store(const std::string& dir, std::span<const MetricValue> values) override {
    std::lock_guard lock(mu_);
    // The throw comes before anything is recorded, so a failed store leaves no trace in Stored or
    // Endpoints. The flag is cleared first, which limits the failure to one store.
    if (throw_next_) {
      throw_next_ = false;
      throw std::runtime_error("disk gone");
    }
    stored_.push_back({dir, TagsOf(values)});
    for (const auto& v : values) endpoints_.push_back(v.endpoint());
  }
  // The Endpoint of every value stored, in order.
  std::vector<std::string> Endpoints() {
    std::lock_guard lock(mu_);
    return endpoints_;
  }
  void ThrowNext() {
    std::lock_guard lock(mu_);
    throw_next_ = true;
  }
  std::vector<Spilled> Stored() {
    std::lock_guard lock(mu_);
    return stored_;
  }

 private:
  std::mutex mu_;
  std::vector<Spilled> stored_;
  std::vector<std::string> endpoints_;
  bool throw_next_ = false;
};

// Standard output of the object under test, kept in memory.
class MemOut {
 public:
  MemOut() : file_(open_memstream(&buf_, &len_)) {}
  ~MemOut() {
    // Closing comes first because the stream still uses the buffer and may update the pointer
    // until then. The buffer belongs to the caller of open_memstream and has to be released with
    // free.
    fclose(file_);
    free(buf_);
  }
  FILE* file() { return file_; }
  std::string Text() {
    // The pointer and length of a memory stream are current only after a flush or close, and the
    // stream may have moved the buffer as it grew, so both are read after this.
    fflush(file_);
    return std::string(buf_, len_);
  }

 private:
  // Declared before file_, because members are initialised in this order: with file_ first, these
  // initialisers would run after open_memstream had been given their addresses.
  char* buf_ = nullptr;
  size_t len_ = 0;
  FILE* file_;
};

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class ReceiveDataTest : public ::testing::Test {
 protected:
  ReceiveDataTest()
      : config_([](config::GlobalConfig& c) {
          // Large enough that the small batches of these tests do not fill up by themselves; tests
          // about filling set their own size.
          c.Package.Size = 100;
          c.Resender.Datadir = kMainDir;
          c.Resender.Datadirgray = kGrayDir;
        }) {}

  // The clock reads now_ at each call, so a test moves time by storing a number. It captures this,
  // and the options point at the fixture's output stream, so the result must not outlive the
  // fixture.
  std::unique_ptr<ReceiveData> Make(int64_t queue_len, base::Timer& timer) {
    return std::make_unique<ReceiveData>(
        queue_len, destinations_,
        ReceiveDataOptions{.timer = &timer,
                           .clock = [this] { return base::TimePoint(std::chrono::seconds(now_.load())); },
                           .out = out_.file()});
  }

  // One batch of `n` values, sent at Unix time `t`.
  void Batch(int64_t t, int n = 1) {
    // The time is set before SendBatch, which reads it through the clock. next_ runs on over all
    // batches of a test: after ten batches of one value, the next value is "n=10".
    now_ = t;
    for (int i = 0; i < n; ++i) rd_->Append(Value(next_++));
    rd_->SendBatch();
  }
  void Batches(int count, int64_t t) {
    for (int i = 0; i < count; ++i) Batch(t);
  }

  static void Set(const std::function<void(config::GlobalConfig&)>& change) { config::Update(change); }

  testing::LogCapture log_;
  testing::ScopedConfig config_;
  testing::VirtualTimer timer_;
  ScriptedTransfer transfer_;
  FakeSpill spill_;
  MemOut out_;
  metrics::Statistics stats_;
  DestinationPair destinations_{transfer_, spill_, stats_};
  std::atomic<int64_t> now_{1000};
  int next_ = 0;
  // Declared last and therefore destroyed first, while the timer, transfer, spill, output and
  // clock value it refers to still exist. Its own threads may use them until then.
  std::unique_ptr<ReceiveData> rd_ = Make(100, timer_);
};

// Each case starts a consumer of its own and compares the first batches sent. With size 3 and
// seven values, n=0 to n=5 go out as two batches and n=6 stays in an unfinished one, as no flush
// timer runs here. The last checks show that a queue length of 0 or below gives the default
// capacity.
TEST_F(ReceiveDataTest, ConsumerSendsABatchOncePackageSizeIsReached) {
  struct Case {
    int64_t size;
    int64_t queue_len;
    int values;
    std::vector<Tags> batches;
  };
  const Case cases[] = {
      {1, 10, 3, {{"n=0"}, {"n=1"}, {"n=2"}}},
      {0, 10, 2, {{"n=0"}, {"n=1"}}},  // 1 or less: every value alone
      {3, 10, 7, {{"n=0", "n=1", "n=2"}, {"n=3", "n=4", "n=5"}}},
      {2, 0, 4, {{"n=0", "n=1"}, {"n=2", "n=3"}}},  // queuelen 0 falls back instead of dropping all
  };
  for (const auto& c : cases) {
    ScriptedTransfer transfer;
    Set([&](config::GlobalConfig& cfg) { cfg.Package.Size = c.size; });
    testing::VirtualTimer timer;
    DestinationPair destinations(transfer, spill_, stats_);
    // Declared after the transfer, timer and destinations of the case, so its consumer has ended
    // before any of them is destroyed.
    ReceiveData rd(c.queue_len, destinations, {.timer = &timer, .out = out_.file()});
    rd.StartConsumer();
    for (int i = 0; i < c.values; ++i) rd.Put(Value(i));
    ASSERT_TRUE(transfer.WaitForUpdates(c.batches.size())) << c.size;
    const auto updates = transfer.Updates();
    for (size_t i = 0; i < c.batches.size(); ++i) {
      EXPECT_EQ(updates[i].values, c.batches[i]) << "size " << c.size << " batch " << i;
      EXPECT_EQ(updates[i].attempt, 0);
    }
  }
  EXPECT_EQ(Count(out_.Text(), "[cache][PackageDataTimer] start consumer data.\n"), std::size(cases));
  EXPECT_EQ(Make(0, timer_)->capacity(), static_cast<size_t>(kDefaultQueueLen));
  EXPECT_EQ(Make(-4, timer_)->capacity(), static_cast<size_t>(kDefaultQueueLen));
}

// Covers PutAll, which takes a whole pass at once. In the last case 4 of the 10 values fit and 6
// wait; each of the first six takes is followed by a waiting value that fills the queue again, so
// n=0 to n=5 are dropped. n=6 to n=9 then leave room behind them and make two batches of two.
TEST_F(ReceiveDataTest, APassIsSplitIntoBatchesAndOneLargerThanTheQueueGoesInAsRoomFrees) {
  struct Case {
    int64_t size;
    int64_t queue_len;
    int pass;
    std::vector<Tags> batches;
    size_t dropped;
  };
  const Case cases[] = {
      {3, 10, 7, {{"n=0", "n=1", "n=2"}, {"n=3", "n=4", "n=5"}}, 0},  // n=6 waits for the flush
      {1, 10, 2, {{"n=0"}, {"n=1"}}, 0},
      // Taken while the rest of the pass waits on a full queue: as when
      // taking one by one, one value gives way for each that waits.
      {2, 4, 10, {{"n=6", "n=7"}, {"n=8", "n=9"}}, 6},
  };
  for (const auto& c : cases) {
    // A capture for each case, so the count of dropped values starts from zero.
    testing::LogCapture log;
    ScriptedTransfer transfer;
    Set([&](config::GlobalConfig& cfg) { cfg.Package.Size = c.size; });
    testing::VirtualTimer timer;
    DestinationPair destinations(transfer, spill_, stats_);
    ReceiveData rd(c.queue_len, destinations, {.timer = &timer, .out = out_.file()});
    rd.StartConsumer();
    std::vector<MetricValue> pass;
    for (int i = 0; i < c.pass; ++i) pass.push_back(Value(i));
    size_t entered = 0;
    // The callback is handed values in runs as they enter the queue. Its sum must equal the whole
    // pass even where values are dropped, since a drop happens later, when the value is taken.
    rd.PutAll(pass, [&](std::span<MetricValue> run) { entered += run.size(); });
    EXPECT_EQ(entered, static_cast<size_t>(c.pass)) << c.size;

    ASSERT_TRUE(transfer.WaitForUpdates(c.batches.size())) << c.size;
    std::this_thread::sleep_for(50ms);  // room for a wrong extra batch to show
    const auto updates = transfer.Updates();
    ASSERT_EQ(updates.size(), c.batches.size()) << c.size;
    for (size_t i = 0; i < c.batches.size(); ++i) EXPECT_EQ(updates[i].values, c.batches[i]) << c.size << " " << i;
    EXPECT_EQ(Count(log.Lines(), "[ERROR][cache][StoreMetricValue] receiveQueue len exceed!\n"), c.dropped) << c.size;
  }
}

// With room in the batch, a value skips the queue once the consumer runs. Size 3: n=0 is queued
// before the start and then taken, n=1 joins it directly, and n=2 would complete the batch, so it
// goes through the queue and the consumer does the sending. n=3 starts the next batch directly and
// leaves with the flush.
TEST_F(ReceiveDataTest, ARunningConsumerLeavesPassesWithRoomInTheBatchToGoStraightIn) {
  Set([](config::GlobalConfig& c) { c.Package.Size = 3; });
  testing::ManualTimer timer;
  testing::FixedRandom latest(testing::FixedRandom::End::kHighest);
  ReceiveData rd(10, destinations_, {.timer = &timer, .random = &latest, .out = out_.file()});
  rd.StartConsumer();  // starts after 9 s
  rd.StartBatchTimer(20);
  // Both the consumer's start pause and the flush timer must be asleep before time moves; a thread
  // that began its sleep after the advance would wake later than the test counts on.
  ASSERT_TRUE(timer.WaitForSleepers(2));

  rd.Put(Value(0));
  EXPECT_EQ(rd.Waiting(), 1u) << "before the consumer runs, values wait in the queue";
  timer.Advance(9s);
  // The consumer takes the value on its own thread, so the test polls, with a bound of 10 s of
  // real time that ends in a failed assertion and not in a hang.
  for (const auto deadline = std::chrono::steady_clock::now() + 10s;
       rd.Waiting() > 0 && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::yield();
  ASSERT_EQ(rd.Waiting(), 0u);

  rd.Put(Value(1));
  EXPECT_EQ(rd.Waiting(), 0u) << "room in the batch: straight in";
  rd.Put(Value(2));  // would fill the batch: queued, and the consumer sends it
  ASSERT_TRUE(transfer_.WaitForUpdates(1));
  rd.Put(Value(3));
  EXPECT_EQ(rd.Waiting(), 0u);
  // The clock stood at 9 s, so this reaches the 20 s period of the batch timer.
  timer.Advance(11s);  // the flush tick
  ASSERT_TRUE(transfer_.WaitForUpdates(2));
  const auto updates = transfer_.Updates();
  EXPECT_EQ(updates[0].values, (Tags{"n=0", "n=1", "n=2"}));
  EXPECT_EQ(updates[1].values, (Tags{"n=3"}));
}

// The endpoint is filled in from the configured Ip when a value gets its place in the queue, not
// when the pass was collected. The queue holds two: n=0 and n=1 enter under the first address,
// while n=2 is still blocked when the address changes and so enters under the second.
TEST_F(ReceiveDataTest, AValueCarriesTheIpOfTheMomentItIsQueued) {
  Set([](config::GlobalConfig& c) {
    c.Ip = "127.0.0.2";
    c.Resender.Enabled = true;
  });
  auto rd = Make(2, timer_);  // no consumer: the pass waits for room
  std::stop_source stop;
  testing::FakeCollector collector("CpuMetrics", [&]() -> metrics::CollectResult {
    stop.request_stop();  // one pass
    return metrics::MetricValues{Value(0), Value(1), Value(2)};
  });
  std::jthread task([&] {
    metrics::RunCollectTask(
        stop.get_token(), 60, {{"agent/funcs.CpuMetrics", &collector}},
        [&](std::span<MetricValue> pass, const metrics::EnterQueue& enter) { rd->PutAll(pass, enter); }, stats_,
        timer_);
  });
  while (rd->Waiting() < 3) std::this_thread::yield();
  // Waiting counts blocked values as well as queued ones, so reaching 3 means that two are in and
  // one is held back. Changing the address earlier could affect the first two.
  config::Update([](config::GlobalConfig& c) { c.Ip = "127.0.0.3"; });

  // The callback joins the collecting task, which can end only once its blocked value has been let
  // in.
  rd->Drain([&] { task.join(); });
  EXPECT_EQ(spill_.Stored(), (std::vector<Spilled>{{kMainDir, {"n=0", "n=1", "n=2"}}}));
  EXPECT_EQ(spill_.Endpoints(), (std::vector<std::string>{"127.0.0.2", "127.0.0.2", "127.0.0.3"}));
}

// An interval of 7 gives a period of 7 s, while 0 and -1 fall back to 5 s. Two steps, the period
// less one second and then the last second, show that the flush is not early. The second full
// period finds an empty batch, which adds neither a call nor a request to the counters.
TEST_F(ReceiveDataTest, FlushTickSendsAPartialBatchAndSkipsAnEmptyOne) {
  struct Case {
    int64_t interval;
    std::chrono::seconds period;
  };
  for (const Case c : {Case{7, 7s}, Case{0, 5s}, Case{-1, 5s}}) {
    ScriptedTransfer transfer;
    testing::ManualTimer timer;
    DestinationPair destinations(transfer, spill_, stats_);
    ReceiveData rd(10, destinations, {.timer = &timer});
    rd.StartBatchTimer(c.interval);
    rd.Append(Value(1));
    rd.Append(Value(2));
    ASSERT_TRUE(timer.WaitForSleepers(1));

    timer.Advance(c.period - 1s);
    EXPECT_TRUE(transfer.Updates().empty()) << c.interval << ": not before one period";
    timer.Advance(1s);
    ASSERT_TRUE(timer.WaitForSleepers(1));  // asleep again: the tick's work is done
    ASSERT_EQ(transfer.Updates().size(), 1u) << c.interval;
    EXPECT_EQ(transfer.Updates()[0].values, (Tags{"n=1", "n=2"}));

    timer.Advance(c.period);
    ASSERT_TRUE(timer.WaitForSleepers(1));
    EXPECT_EQ(transfer.Updates().size(), 1u) << c.interval << ": an empty batch is not sent";
    EXPECT_EQ(rd.Stats().ReqCount, 1);
  }
}

// Both transfers fail their first three calls, numbered 0, 1 and 2, which uses up the attempts of
// one batch. That makes three failures but two retries, because the first attempt is not a retry.
// With resend enabled the batch is then stored for main and for gray, in that order; otherwise it
// is gone.
TEST_F(ReceiveDataTest, ABatchFailingThreeTimesIsSpilledOnlyWhenResendIsEnabled) {
  for (bool enabled : {true, false}) {
    Set([&](config::GlobalConfig& c) {
      c.Resender.Enabled = enabled;
      // With a gray path set, a batch also goes to the gray transfer, with attempts and counters
      // of its own.
      c.Transfer.Gray = "/tellurix3/gray";
    });
    ScriptedTransfer transfer;
    FakeSpill spill;
    DestinationPair destinations(transfer, spill, stats_);
    ReceiveData rd(10, destinations, {.timer = &timer_});
    transfer.FailMain(3);
    transfer.FailGray(3);
    // stats_ lives through both rounds of the loop, so the test compares differences and not
    // totals.
    const int64_t retries = stats_.TransferRetryNum;
    const int64_t gray_retries = stats_.TransferGrayRetryNum;
    rd.Append(Value(1));
    rd.Append(Value(2));
    rd.SendBatch();

    const Tags batch{"n=1", "n=2"};
    const auto updates = transfer.Updates();
    ASSERT_EQ(updates.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(updates[i].attempt, static_cast<int>(i));
      EXPECT_EQ(updates[i].values, batch);
    }
    EXPECT_EQ(transfer.Grays().size(), 3u);
    EXPECT_EQ(stats_.TransferRetryNum - retries, 2);
    EXPECT_EQ(stats_.TransferGrayRetryNum - gray_retries, 2);
    EXPECT_EQ(rd.Stats().FailedCount, 3);
    EXPECT_EQ(rd.Stats().FailedCountGray, 3);
    const std::vector<Spilled> want =
        enabled ? std::vector<Spilled>{{kMainDir, batch}, {kGrayDir, batch}} : std::vector<Spilled>{};
    EXPECT_EQ(spill.Stored(), want) << "resend.enabled " << enabled;

    // The next batch starts empty and goes through at once.
    rd.Append(Value(3));
    rd.SendBatch();
    EXPECT_EQ(transfer.Updates().back().values, Tags{"n=3"});
    EXPECT_EQ(transfer.Grays().back().values, Tags{"n=3"});
  }
  // Each operand joined by a blank: the text's own trailing blank doubles.
  const std::string main_failed = "[ERROR][cache][sendData] ReceiveData\uFF0C sender to transfer failed, retry  ";
  const std::string gray_failed = "[ERROR][grpc][sendData] sender to transfer gray failed, retry  ";
  const std::string lines = log_.Lines();
  for (const char* index : {"0", "1", "2"}) {
    // Two matches per index, one from each round of the loop; the extra batch at the end of a
    // round succeeds and logs no failure.
    EXPECT_EQ(Count(lines, main_failed + index + "\n"), 2u) << lines;
    EXPECT_EQ(Count(lines, gray_failed + index + "\n"), 2u) << lines;
  }
}

// Ten batches make a window, and a window in which all attempts failed opens a cool-off during
// which batches bypass the transfer. The steps are 30, 60, 120 and 300 s, and 300 is the ceiling.
// Evaluating a window resets its counts, which is why ReqCount and FailedCount are back at 0 after
// the tenth batch.
TEST_F(ReceiveDataTest, FailingWindowsOpenEverLongerCoolOffs) {
  transfer_.FailMain(1 << 30);
  // Failed batches are not stored with resend off, so whatever appears in the spill was diverted
  // by a cool-off.
  Set([](config::GlobalConfig& c) { c.Resender.Enabled = false; });

  for (int i = 0; i < 9; ++i) Batch(1000 + i);
  EXPECT_EQ(rd_->Stats().SleepTime, 0) << "nine batches are not a window yet";
  EXPECT_EQ(rd_->Stats().FailedCount, 27);
  Batch(1009);
  EXPECT_EQ(rd_->Stats().StartSleepTime, 1009) << "the window opens at the tenth batch's start";
  EXPECT_EQ(rd_->Stats().SleepTime, 30);
  EXPECT_EQ(rd_->Stats().ReqCount, 0);
  EXPECT_EQ(rd_->Stats().FailedCount, 0);

  // Inside the window: straight to disk, without an attempt, although
  // resend.enabled is false.
  const size_t attempts = transfer_.Updates().size();
  // The cool-off began at 1009 and lasts 30 s, so 1038 is still inside it.
  Batch(1038);
  EXPECT_EQ(transfer_.Updates().size(), attempts);
  ASSERT_EQ(spill_.Stored().size(), 1u);
  EXPECT_EQ(spill_.Stored()[0].dir, kMainDir);

  // After it: attempts again; the ninth failing batch completes the next
  // window of ten (the diverted one counts) and doubles the cool-off.
  for (int i = 0; i < 9; ++i) Batch(1040);
  EXPECT_EQ(transfer_.Updates().size(), attempts + 27);
  EXPECT_EQ(rd_->Stats().StartSleepTime, 1040);
  EXPECT_EQ(rd_->Stats().SleepTime, 60);

  // Each round starts one second after the previous cool-off has run out: 1040 + 60 + 1 = 1101
  // gives 120, 1101 + 120 + 1 = 1222 gives 300, and 1222 + 300 + 1 = 1523 stays at 300.
  int64_t start = 1040, sleep = 60;
  for (int64_t step : {120, 300, 300}) {
    start += sleep + 1;
    Batches(10, start);
    EXPECT_EQ(rd_->Stats().StartSleepTime, start);
    EXPECT_EQ(rd_->Stats().SleepTime, step);
    sleep = step;
  }
  EXPECT_EQ(spill_.Stored().size(), 1u) << "only the batch inside a window was spilled";
}

// Thirty failures are ten batches of three attempts, which opens a cool-off of 30 s at 1000. At
// 1031 it has expired, and the next window has 27 failures and one success. That single delivery
// is enough to clear both the start and the length, so a later failing window would not build on
// the 30.
TEST_F(ReceiveDataTest, ADeliveredBatchInAFailingWindowClosesTheCoolOff) {
  transfer_.FailMain(30);
  Batches(10, 1000);
  ASSERT_EQ(rd_->Stats().SleepTime, 30);

  transfer_.FailMain(27);  // nine batches fail, the tenth is delivered
  Batches(10, 1031);
  EXPECT_EQ(rd_->Stats().StartSleepTime, 0);
  EXPECT_EQ(rd_->Stats().SleepTime, 0);
  EXPECT_EQ(rd_->Stats().SuccessCount, 0) << "counts start again after the evaluation";
}

// If the empty send counted as a request, it would complete the window of ten with nine failing
// batches; if it counted as a success, the window would no longer be wholly failing. Either way
// the real tenth batch could not open the cool-off that the last line expects.
TEST_F(ReceiveDataTest, AnEmptyBatchIsNeitherSentNorCounted) {
  transfer_.FailMain(27);
  Batches(9, 1000);
  const size_t attempts = transfer_.Updates().size();
  rd_->SendBatch();  // the flush task, just after the consumer sent the batch
  EXPECT_EQ(transfer_.Updates().size(), attempts);
  EXPECT_EQ(rd_->Stats().ReqCount, 9);
  EXPECT_EQ(rd_->Stats().SuccessCount, 0);

  transfer_.FailMain(3);
  Batch(1001);
  EXPECT_EQ(rd_->Stats().SleepTime, 30) << "the window of ten failing batches opens the cool-off";
}

// Differs from a window of mixed results, which clears the cool-off: here all ten batches succeed
// at once and the old values 1000 and 30 stay. They divert nothing after 1030, but the next
// failing window doubles the 30 to 60.
TEST_F(ReceiveDataTest, AWindowWithoutFailuresLeavesTheExpiredCoolOffToBuildOn) {
  transfer_.FailMain(30);
  Batches(10, 1000);
  const size_t attempts = transfer_.Updates().size();
  Batches(10, 1031);  // all delivered
  EXPECT_EQ(transfer_.Updates().size(), attempts + 10) << "an expired cool-off diverts nothing";
  EXPECT_EQ(rd_->Stats().StartSleepTime, 1000);
  EXPECT_EQ(rd_->Stats().SleepTime, 30);

  transfer_.FailMain(30);
  Batches(10, 1050);
  EXPECT_EQ(rd_->Stats().StartSleepTime, 1050);
  EXPECT_EQ(rd_->Stats().SleepTime, 60) << "the next step follows the expired 30";
}

// Main and gray keep separate windows and cool-offs. Gray fails ten batches at 1000 and pauses for
// 30 s, so the batches at 1010 and 1011 go to the gray directory without an attempt, while main
// takes all twelve with one call each. Diverting happens even with resend off.
TEST_F(ReceiveDataTest, GrayCoolOffIsItsOwn) {
  Set([](config::GlobalConfig& c) {
    c.Transfer.Gray = "/tellurix3/gray";
    c.Resender.Enabled = false;
  });
  transfer_.FailGray(1 << 30);
  Batches(10, 1000);
  EXPECT_EQ(rd_->Stats().StartSleepTimeGray, 1000);
  EXPECT_EQ(rd_->Stats().SleepTimeGray, 30);
  EXPECT_EQ(rd_->Stats().SleepTime, 0) << "a failing gray transfer leaves the main one alone";
  EXPECT_TRUE(spill_.Stored().empty());

  const size_t grays = transfer_.Grays().size();
  Batch(1010);
  Batch(1011);
  EXPECT_EQ(transfer_.Grays().size(), grays) << "no gray attempt during its cool-off";
  EXPECT_EQ(transfer_.Updates().size(), 12u) << "main batches are still sent";
  EXPECT_EQ(spill_.Stored(), (std::vector<Spilled>{{kGrayDir, {"n=10"}}, {kGrayDir, {"n=11"}}}));
  // A line is printed for each diverted batch. The request count goes up although nothing was
  // attempted, so diverted batches help to fill the next window.
  EXPECT_EQ(out_.Text(),
            "===>[gray] reqNum: 1, success: 0, failed: 0, StartSleepTime: 1000, sleep time: 30\n"
            "===>[gray] reqNum: 2, success: 0, failed: 0, StartSleepTime: 1000, sleep time: 30\n");
}

TEST_F(ReceiveDataTest, AValueTakenWhileProducersWaitOnAFullQueueIsDropped) {
  Set([](config::GlobalConfig& c) { c.Package.Size = 1; });
  auto rd = Make(2, timer_);
  rd->Put(Value(0));
  rd->Put(Value(1));
  // Put blocks while the queue is full, so it needs a thread of its own. The thread is declared
  // after rd and is therefore joined before rd is destroyed.
  std::jthread producer([&] { rd->Put(Value(2)); });
  while (rd->Waiting() < 3) std::this_thread::yield();

  // The first take leaves the queue full (the blocked producer's value takes
  // the slot), so that value is dropped; the next takes leave room.
  rd->StartConsumer();
  ASSERT_TRUE(transfer_.WaitForUpdates(2));
  const auto updates = transfer_.Updates();
  EXPECT_EQ(updates[0].values, Tags{"n=1"});
  EXPECT_EQ(updates[1].values, Tags{"n=2"});
  EXPECT_EQ(Count(log_.Lines(), "[ERROR][cache][StoreMetricValue] receiveQueue len exceed!\n"), 1u);
  EXPECT_EQ(transfer_.Updates().size(), 2u);
}

// The three failures are the attempts of n=0 (calls 0 to 2), after which its spill throws. Call 3
// must carry n=1 alone: the consumer has survived the exception, and the lost batch was cleared
// and not put in front of the next one.
TEST_F(ReceiveDataTest, AThrowingSpillCostsItsBatchButNotTheConsumer) {
  Set([](config::GlobalConfig& c) {
    c.Package.Size = 1;
    c.Resender.Enabled = true;
  });
  transfer_.FailMain(3);
  spill_.ThrowNext();
  rd_->StartConsumer();
  rd_->Put(Value(0));
  rd_->Put(Value(1));
  ASSERT_TRUE(transfer_.WaitForUpdates(4));
  EXPECT_EQ(transfer_.Updates()[3].values, Tags{"n=1"}) << "the next batch starts empty";
  EXPECT_EQ(Count(log_.Lines(), "[ERROR][cache][StoreMetricValue] send failed: disk gone\n"), 1u);
}

// With resend off a stop keeps nothing, as a failed batch is not kept.
TEST_F(ReceiveDataTest, DrainStoresQueuedValuesAndThoseOfBlockedProducersWhenResendIsOn) {
  for (const bool enabled : {true, false}) {
    Set([&](config::GlobalConfig& c) {
      c.Resender.Enabled = enabled;
      c.Transfer.Gray = "/tellurix3/gray";
    });
    FakeSpill spill;
    testing::LogCapture log;
    DestinationPair destinations(transfer_, spill, stats_);
    ReceiveData rd(2, destinations, {.timer = &timer_, .out = out_.file()});  // no consumer: it fills
    rd.Put(Value(0));
    rd.Put(Value(1));
    // The queue is already full, so the first of these three Puts blocks and the other two have
    // not yet been made when Drain starts.
    std::jthread producer([&] {
      for (int i = 2; i < 5; ++i) rd.Put(Value(i));
    });
    while (rd.Waiting() < 3) std::this_thread::yield();

    // Joining works only because Drain lets a blocked Put go on past the capacity of two. All five
    // values then form one ordered store per destination.
    rd.Drain([&] { producer.join(); });
    const Tags all = {"n=0", "n=1", "n=2", "n=3", "n=4"};
    if (enabled) {
      EXPECT_EQ(spill.Stored(), (std::vector<Spilled>{{kMainDir, all}, {kGrayDir, all}}));
    } else {
      EXPECT_TRUE(spill.Stored().empty());
      EXPECT_NE(log.Lines().find("[WARN][cache][Drain] resend is disabled, 5 values not sent are dropped\n"),
                std::string::npos)
          << log.Lines();
    }
    EXPECT_TRUE(transfer_.Updates().empty());
  }
}

// With size 3, n=0 to n=2 form the batch that fails, and n=3 is left over. Drain must not wait out
// the retry pause, since nobody moves the manual timer any more.
TEST_F(ReceiveDataTest, DrainStoresTheBatchInRetryAndTheBatchBeingFilled) {
  Set([](config::GlobalConfig& c) {
    c.Package.Size = 3;
    c.Resender.Enabled = true;
  });
  transfer_.FailMain(1 << 30);
  testing::ManualTimer timer;
  DestinationPair destinations(transfer_, spill_, stats_);
  ReceiveData rd(100, destinations, {.timer = &timer, .out = out_.file()});
  rd.StartConsumer();
  for (int i = 0; i < 4; ++i) rd.Put(Value(i));
  while (transfer_.Updates().empty()) {  // past the consumer's start pause
    timer.Advance(std::chrono::seconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The full batch now pauses before its next attempt (or, when both pauses
  // drew 0, was spilled already); the fourth value waits in the queue.
  rd.Drain([] {});
  // Whether the failing batch or the leftover value is stored first depends on timing, so the
  // stores are sorted by their tags before comparing.
  auto stored = spill_.Stored();
  std::sort(stored.begin(), stored.end(), [](const Spilled& a, const Spilled& b) { return a.values < b.values; });
  EXPECT_EQ(stored, (std::vector<Spilled>{{kMainDir, {"n=0", "n=1", "n=2"}}, {kMainDir, {"n=3"}}}));
}

// A backend that accepts and never answers must not cost the values a stop
// holds: the queue is stored first, then the batch of the hung call, for the
// destinations it has not reached; its late failure stores nothing again.
TEST_F(ReceiveDataTest, DrainStoresTheQueueFirstThenTakesOverACallThatHangs) {
  Set([](config::GlobalConfig& c) {
    c.Package.Size = 2;
    c.Resender.Enabled = true;
    c.Transfer.Gray = "/tellurix3/gray";
  });
  transfer_.HangMain();
  testing::ManualTimer timer;
  auto rd = std::make_unique<ReceiveData>(100, destinations_, ReceiveDataOptions{.timer = &timer, .out = out_.file()});
  rd->StartConsumer();
  for (int i = 0; i < 5; ++i) rd->Put(Value(i));
  while (transfer_.Updates().empty()) {  // past the consumer's start pause
    timer.Advance(std::chrono::seconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The in-flight limit of 100 ms is what ends the wait for the hung call. By then n=2 to n=4 have
  // been stored; n=0 and n=1 follow for main, where the call is open, and for gray, which has not
  // been tried.
  rd->Drain([] {}, {.producers = 1s, .in_flight = 100ms});
  const std::vector<Spilled> want{{kMainDir, {"n=2", "n=3", "n=4"}},
                                  {kGrayDir, {"n=2", "n=3", "n=4"}},
                                  {kMainDir, {"n=0", "n=1"}},
                                  {kGrayDir, {"n=0", "n=1"}}};
  EXPECT_EQ(spill_.Stored(), want);
  EXPECT_NE(log_.Lines().find("[INFO][cache][Drain] store 2 values still being sent for resending\n"),
            std::string::npos)
      << log_.Lines();

  // The release has to come before the reset: destroying rd waits for the consumer, which sits in
  // the hung call until it is let go.
  transfer_.Release();  // the call fails at last, after the stop
  rd.reset();           // waits for the consumer, and so for the sender
  EXPECT_EQ(spill_.Stored(), want);
  EXPECT_TRUE(transfer_.Grays().empty()) << "the gray transfer has its copy in the spill";
}

// A collection pass stuck in a command or statfs must not hold the stop.
TEST_F(ReceiveDataTest, DrainDoesNotWaitForProducersBeyondItsLimit) {
  Set([](config::GlobalConfig& c) { c.Resender.Enabled = true; });
  rd_->Put(Value(0));
  std::promise<void> unstick;
  std::shared_future<void> stuck = unstick.get_future().share();
  // The callback gets its own copy of the shared future, so it can still be waiting on it after
  // Drain has given up on it at 100 ms.
  rd_->Drain([stuck] { stuck.wait(); }, {.producers = 100ms, .in_flight = 100ms});
  EXPECT_EQ(spill_.Stored(), (std::vector<Spilled>{{kMainDir, {"n=0"}}}));
  rd_->Put(Value(1));  // the queue is closed: dropped
  // Lets the abandoned callback finish, so nothing is left waiting when the fixture is taken down.
  unstick.set_value();
  EXPECT_EQ(spill_.Stored().size(), 1u);
}

// One value cannot fill a batch of 100, so the consumer is blocked on an empty queue and holds n=0
// in its unfinished batch. Drain has to wake it and store that batch too.
TEST_F(ReceiveDataTest, DrainEndsAConsumerWaitingForValues) {
  Set([](config::GlobalConfig& c) {
    c.Package.Size = 100;
    c.Resender.Enabled = true;
  });
  rd_->StartConsumer();
  rd_->Put(Value(0));
  while (rd_->Waiting() > 0) std::this_thread::yield();  // taken into the batch being filled
  rd_->Drain([] {});
  EXPECT_EQ(spill_.Stored(), (std::vector<Spilled>{{kMainDir, {"n=0"}}}));
}

}  // namespace
}  // namespace agent::pipeline
