/*
 * Tests the way back from disk: spill files named by their Unix time are listed, read line by
 * line, sent in chunks and deleted after delivery. Most tests call ResendPass or ResendFile
 * directly, with a settable clock for file ages and a virtual timer for pauses, so they need no
 * threads. One test runs the background task on a manual timer to see when it lists its directory.
 * The last one runs main and gray tasks against simulated backends over gRPC.
 */
#include "pipeline/resend.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/grpc_cache.h"
#include "backend/transfer_client.h"
#include "backend/wire_forms.h"
#include "backend_sim.h"
#include "metrics/registry.h"
#include "metrics/statistics.h"
#include "support/log_capture.h"
#include "support/manual_timer.h"
#include "support/sample_values.h"
#include "support/scoped_config.h"
#include "support/settable_clock.h"
#include "support/static_name_service.h"
#include "support/temp_dir.h"
#include "support/virtual_timer.h"

namespace agent::pipeline {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The present moment for the fixture's clock. Files are named kT - age, so the name alone decides
// whether a file is too young, resendable or expired.
constexpr int64_t kT = testing::kSampleTimestamp;
using testing::JsonLines;
using testing::SampleBatch;
using testing::SampleValue;

std::string Name(int64_t t) { return std::to_string(t); }

// Steps past the whole match, so overlapping matches count once. The part must not be empty, as
// the search would then stay in one place.
size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// A transfer that records every call and answers as scripted.
class ScriptedTransfer final : public backend::BatchTransfer {
 public:
  struct Call {
    bool gray;
    std::vector<metrics::MetricValue> values;
  };

  // Whether call `index` (from 0) succeeds; all do unless replaced.
  std::function<bool(size_t index)> outcome = [](size_t) { return true; };
  std::vector<Call> calls;

  std::expected<void, std::string> Send(backend::TransferKind to, const backend::WireValues& values, int) override {
    return Record(to == backend::TransferKind::kGray, values.Decode());
  }

  std::vector<size_t> Sizes() const {
    std::vector<size_t> sizes;
    for (const auto& c : calls) sizes.push_back(c.values.size());
    return sizes;
  }
  std::vector<std::string> SentTags() const {
    std::vector<std::string> tags;
    for (const auto& c : calls)
      for (const auto& v : c.values) tags.push_back(v.tags());
    return tags;
  }

 private:
  std::expected<void, std::string> Record(bool gray, std::span<const metrics::MetricValue> values) {
    // The call is recorded before the outcome is asked for, so its index is the size less one.
    // Clearing calls between cases starts the numbering at 0 again.
    calls.push_back({gray, {values.begin(), values.end()}});
    if (outcome(calls.size() - 1)) return {};
    return std::unexpected(std::string("refused"));
  }
};

class ResendTest : public ::testing::Test {
 protected:
  ResendTest() { fs::create_directories(main_); }

  // Writes the spill file `dir`/`t` with `content`; returns its path.
  static std::string Spill(const std::string& dir, int64_t t, const std::string& content) {
    // Writes the file itself, without going through SpillStore, so neither its file states nor a
    // waiting task learn of it. Binary mode keeps line endings exactly as the test gave them.
    fs::create_directories(dir);
    const std::string path = dir + "/" + Name(t);
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  testing::TempDir tmp_;
  const std::string main_ = tmp_ / "spill";
  // tmp_ and main_ are declared above this because the initialiser reads main_. The limits set
  // here recur in the tests: files older than 60 s may be sent, and files older than 3600 s are
  // deleted.
  testing::ScopedConfig config_{[this](config::GlobalConfig& c) {
    c.Resender.Splittime = 60;
    c.Resender.Retentiontime = 3600;
    c.Resender.Datadir = main_;
  }};
  testing::SettableClock clock_{kT};
  testing::VirtualTimer timer_;
  SpillStore store_{clock_.clock(), timer_};
  ScriptedTransfer transfer_;
  metrics::Statistics stats_;
  DestinationPair destinations_{transfer_, store_, stats_};
  // Comes last because it refers to the members above; it serves the main destination, and a test
  // that needs gray builds a second one.
  Resender resender_{destinations_.main, store_, stats_, clock_.clock(), timer_};
};

// Both limits are tested at their edges. Age 60 is not yet resendable but 61 is; age 3600 is still
// listed but 3601 is deleted. Age 100 would qualify but is locked as being written, and it appears
// between the others after the unlock, as the list runs from oldest to newest. A missing directory
// gives an empty list.
TEST_F(ResendTest, ResendableOnceOlderThanSplittimeAndNotBeingWritten) {
  for (int64_t age : {30, 60, 61, 100, 3600, 3601}) Spill(main_, kT - age, JsonLines(SampleBatch(0, 1)));
  store_.file_states().ModifyFileState(Name(kT - 100), FileOperate::Lock);

  EXPECT_THAT(resender_.ListResendableDroppingExpired(kT), ElementsAre(kT - 3600, kT - 61));
  EXPECT_FALSE(fs::exists(main_ + "/" + Name(kT - 3601))) << "past retention: deleted";

  store_.file_states().ModifyFileState(Name(kT - 100), FileOperate::UnLock);
  EXPECT_THAT(resender_.ListResendableDroppingExpired(kT), ElementsAre(kT - 3600, kT - 100, kT - 61));
  config::Update([&](config::GlobalConfig& c) { c.Resender.Datadir = tmp_ / "absent"; });
  EXPECT_THAT(resender_.ListResendableDroppingExpired(kT), IsEmpty());
}

// An age of 3601 s is one past retention. Not a single call may reach the transfer, so expiry is
// decided before the file's content is sent, whatever the transfer would have answered.
TEST_F(ResendTest, ExpiredFilesAreDeletedUnreadWhetherOrNotTheTransferIsUp) {
  for (bool reachable : {true, false}) {
    SCOPED_TRACE(reachable ? "reachable" : "unreachable");
    transfer_.calls.clear();
    transfer_.outcome = [=](size_t) { return reachable; };
    const auto path = Spill(main_, kT - 3601, JsonLines(SampleBatch(0, 5)));
    resender_.ResendPass();
    EXPECT_FALSE(fs::exists(path));
    EXPECT_THAT(transfer_.calls, IsEmpty());
  }
}

TEST_F(ResendTest, ForeignEntriesAreLoggedOnceSkippedAndLeftAlone) {
  testing::LogCapture log;
  tmp_.Write("spill/readme", "keep me");
  // Numbers that are not files the writer makes, each newer than the spill
  // file behind them: a directory (not empty), a FIFO, a leading zero.
  const std::string dir = main_ + "/" + Name(kT - 100);
  tmp_.Write("spill/" + Name(kT - 100) + "/inner", "x");
  const std::string fifo = main_ + "/" + Name(kT - 90);
  // Opening a FIFO for reading normally blocks until a writer appears, so a pass that opened this
  // entry could hang; it has to be turned away by its type.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string zero = "0" + Name(kT - 80);
  tmp_.Write("spill/" + zero, JsonLines(SampleBatch(100, 1)));
  const auto older = Spill(main_, kT - 200, JsonLines(SampleBatch(0, 2)));

  resender_.ResendPass();
  EXPECT_THAT(transfer_.SentTags(), ElementsAre("i=0", "i=1")) << "the older file arrives";
  EXPECT_FALSE(fs::exists(older));
  clock_.Advance(5000);  // past retention too: foreign entries are not spill files to delete
  resender_.ResendPass();

  const auto lines = log.Lines();
  struct Case {
    std::string name;
    std::string error;
  };
  const Case cases[] = {
      {"readme", "parsing \"readme\": invalid syntax"},
      {Name(kT - 100), "not a regular file"},
      {Name(kT - 90), "not a regular file"},
      {zero, "not a name the agent writes"},
  };
  // Two passes have run, yet each entry may be reported once. They must all still exist although
  // the second pass ran with the clock 5000 s ahead, beyond the retention of 3600 s.
  for (const auto& c : cases) {
    EXPECT_EQ(Count(lines, "[cache][getFileNameArr] Invalid file Name: " + c.name + ", err: " + c.error + "\n"), 1u)
        << c.name;
    EXPECT_TRUE(fs::exists(main_ + "/" + c.name)) << c.name;
  }
  EXPECT_THAT(lines, Not(HasSubstr("remove file err")));
  EXPECT_EQ(testing::ReadFile(main_ + "/readme"), "keep me");
}

// 2500 lines give chunks of 1000, 1000 and 500. The tags are compared one by one, so a line lost,
// repeated or moved at a chunk border would show.
TEST_F(ResendTest, FileIsSentInChunksOfAThousandThenDeleted) {
  const auto path = Spill(main_, kT - 100, JsonLines(SampleBatch(0, 2500)));
  resender_.ResendPass();

  EXPECT_THAT(transfer_.Sizes(), ElementsAre(1000, 1000, 500));
  const auto tags = transfer_.SentTags();
  ASSERT_EQ(tags.size(), 2500u);
  for (std::size_t i = 0; i < 2500; ++i) ASSERT_EQ(tags[i], "i=" + std::to_string(i));
  EXPECT_FALSE(transfer_.calls[0].gray);
  EXPECT_FALSE(fs::exists(path));
  // Two pauses after chunks and one after the file, each below 33 s, the
  // last plus below one second.
  EXPECT_LT(timer_.Elapsed(), 97s);
}

// A bad line costs just itself: in all cases both good values arrive and the file is deleted. An
// empty line counts as a failure, while a carriage return before the line feed or a missing final
// line feed does not. The overlong line is 3 MiB and must count once, not once for each piece
// read.
TEST_F(ResendTest, LinesThatDoNotDecodeAreCountedAndSkipped) {
  testing::LogCapture log;
  const std::string one = backend::ToJsonText(SampleValue(0));
  const std::string two = backend::ToJsonText(SampleValue(1));
  struct Case {
    const char* name;
    std::string content;
    int64_t failures;
  };
  const Case cases[] = {
      {"empty line", one + "\n\n" + two + "\n", 1},
      {"not JSON", one + "\n{\"Metric\":\n" + two + "\n", 1},
      {"carriage returns", one + "\r\n" + two + "\r\n", 0},
      {"last line without line feed", one + "\n" + two, 0},
      {"line over the bound counts once", one + "\n" + std::string(3 << 20, 'x') + "\n" + two + "\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    transfer_.calls.clear();
    // The counter runs on across the cases, so the difference is what belongs to this one.
    const int64_t failed_before = stats_.UnmarshalFailedNum.load();
    const auto path = Spill(main_, kT - 100, c.content);
    resender_.ResendPass();
    EXPECT_THAT(transfer_.SentTags(), ElementsAre("i=0", "i=1"));
    EXPECT_EQ(stats_.UnmarshalFailedNum.load() - failed_before, c.failures);
    EXPECT_FALSE(fs::exists(path));
  }
  EXPECT_THAT(log.Lines(), HasSubstr("[receiver][ReadThroughBuff] unmarshal failed, content: , err=invalid JSON\n"));
}

// Writes through SpillStore and reads back through Resender, so both sides must agree on the
// format. JSON has no infinity: that value leaves an empty line, which the reader counts as one
// failure, and its two neighbours arrive unchanged.
TEST_F(ResendTest, WhatTheWriterSpillsIsSentBackWhole) {
  auto long_tags = SampleValue(2);
  long_tags.set_tags(std::string(10000, 't'));  // spans three read buffers
  auto no_json = SampleValue(1);
  no_json.set_value(std::numeric_limits<double>::infinity());
  store_.Store(main_, std::vector{SampleValue(0), no_json, long_tags});

  // The file carries the time of the store, and 61 s is the first age beyond the split time of 60.
  clock_.Advance(61);
  const int64_t failed_before = stats_.UnmarshalFailedNum.load();
  resender_.ResendPass();
  ASSERT_EQ(transfer_.calls.size(), 1u);
  const auto& sent = transfer_.calls[0].values;
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(backend::ToJsonText(sent[0]), backend::ToJsonText(SampleValue(0)));
  EXPECT_EQ(backend::ToJsonText(sent[1]), backend::ToJsonText(long_tags));
  EXPECT_EQ(stats_.UnmarshalFailedNum.load() - failed_before, 1) << "the empty line of the infinite value";
  EXPECT_TRUE(fs::is_empty(main_));
}

// Each destination replays its own directory to its own transfer, whatever
// the directory's name says.
TEST_F(ResendTest, EachDestinationResendsItsOwnDirectoryToItsOwnTransfer) {
  testing::LogCapture log;
  const std::string main_dir = tmp_ / "gray-looking-main";
  const std::string gray_dir = tmp_ / "other";
  // Changed after resender_ was built, so the test also relies on the directory being looked up at
  // the time of the pass.
  config::Update([&](config::GlobalConfig& c) {
    c.Resender.Datadir = main_dir;
    c.Resender.Datadirgray = gray_dir;
  });
  Resender gray(destinations_.gray, store_, stats_, clock_.clock(), timer_);
  struct Case {
    Resender& resender;
    std::string dir;
    bool gray;
    std::atomic<int64_t>& retries;
    std::string failure;
  };
  const Case cases[] = {
      {gray, gray_dir, true, stats_.TransferGrayRetryNum,
       "[cache][sendData] Filled point sender to transfer failed, retry 0 (gray)"},
      {resender_, main_dir, false, stats_.TransferRetryNum,
       "[cache][sendData] Filled point sender to transfer failed, retry 0 ()"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    transfer_.calls.clear();
    // Call 0 is refused and call 1 accepted, so there are two calls and the retry counter of that
    // destination rises by one.
    transfer_.outcome = [](size_t index) { return index > 0; };  // the first attempt fails
    const int64_t retries_before = c.retries.load();
    Spill(c.dir, kT - 100, JsonLines(SampleBatch(0, 3)));
    c.resender.ResendPass();
    ASSERT_EQ(transfer_.calls.size(), 2u);
    EXPECT_EQ(transfer_.calls[1].gray, c.gray);
    EXPECT_EQ(transfer_.calls[1].values.size(), 3u);
    EXPECT_EQ(c.retries.load() - retries_before, 1);
    EXPECT_TRUE(fs::is_empty(c.dir));
  }
  const auto lines = log.Lines();
  for (const auto& c : cases) EXPECT_THAT(lines, HasSubstr(c.failure));
}

// A chunk that cannot be delivered must not hold up newer data for ever. Call 0 delivers the first
// chunk, calls 1 to 6 fail, and from call 7 on all succeed. No position within a file is kept: the
// old file starts again from its beginning, so its first chunk is delivered twice.
TEST_F(ResendTest, UndeliverableChunkGivesWayToANewerFileAndIsResentWhole) {
  const auto old_file = Spill(main_, kT - 100, JsonLines(SampleBatch(0, 2500)));
  transfer_.outcome = [&](size_t index) {
    // The new file is 70 s old and so resendable at once. It is written during call 4, yet calls 5
    // and 6 still take place before the resender turns to it.
    if (index == 4) Spill(main_, kT - 70, JsonLines(SampleBatch(5000, 1)));  // arrives while retrying
    return index == 0 || index >= 7;
  };

  resender_.ResendPass();
  // The first chunk went; the second failed three times, then three more
  // times in SendUntilANewerFile until the newer file showed up.
  EXPECT_THAT(transfer_.Sizes(), ElementsAre(1000, 1000, 1000, 1000, 1000, 1000, 1000));
  EXPECT_TRUE(fs::exists(old_file));

  resender_.ResendPass();  // the newer file first, then the old one from its start
  const auto sizes = transfer_.Sizes();
  // Skips the seven calls of the first pass. One value from the newer file comes first, then the
  // old file in full.
  EXPECT_THAT(std::vector(sizes.begin() + 7, sizes.end()), ElementsAre(1, 1000, 1000, 500));
  EXPECT_EQ(transfer_.calls[7].values[0].tags(), "i=5000");
  EXPECT_EQ(transfer_.calls[8].values[0].tags(), "i=0");
  EXPECT_TRUE(fs::is_empty(main_));
}

TEST_F(ResendTest, FileThatCannotBeReadIsKeptAndLoggedOnce) {
  testing::LogCapture log;
  const std::string unreadable = main_ + "/" + Name(kT - 100);
  fs::create_directory(unreadable);  // opens, but every read fails
  const std::string missing = main_ + "/1";
  for (int pass = 0; pass < 2; ++pass) {
    // ResendFile is called directly because a pass would not list a directory as a spill file.
    // Opening one for reading succeeds and the read then fails, which reaches a different error
    // path from the missing file. The second round checks that neither error is logged again.
    EXPECT_EQ(resender_.ResendFile(unreadable), ResendResult::kUnreadable);
    EXPECT_EQ(resender_.ResendFile(missing), ResendResult::kUnreadable);
  }
  EXPECT_THAT(transfer_.calls, IsEmpty());
  EXPECT_TRUE(fs::exists(unreadable));

  const auto lines = log.Lines();
  EXPECT_EQ(Count(lines, "[cache][ReadThroughBuff]  read file err: read " + unreadable + ": is a directory\n"), 1u);
  EXPECT_EQ(Count(lines, "[cache][ReadThroughBuff]  br err: open " + missing + ": no such file or directory\n"), 1u);
}

// A transfer that a resend task may call while the test reads it.
class CountingTransfer final : public backend::BatchTransfer {
 public:
  std::expected<void, std::string> Send(backend::TransferKind, const backend::WireValues& values, int) override {
    std::lock_guard lock(mu_);
    // Counts values and not calls, so the test need not know how they were divided into chunks.
    received_ += values.size();
    return {};
  }
  size_t Received() {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  std::mutex mu_;
  size_t received_ = 0;
};

TEST_F(ResendTest, AnIdleTaskListsAgainAtASpillOrOtherwiseOnlyNowAndThen) {
  testing::ManualTimer timer;
  CountingTransfer transfer;
  DestinationPair destinations(transfer, store_, stats_);
  Resender resender(destinations.main, store_, stats_, clock_.clock(), timer);
  // Declared after the timer, transfer and resender it works with, so it is stopped before they go
  // away.
  auto task = resender.StartResendTask();
  // One second of the task's time; returns once it sleeps again.
  auto second = [&] {
    // Waiting before the advance makes sure the task is asleep and will notice it; waiting again
    // afterwards lets its work finish before the test looks. A failed assertion in here leaves the
    // lambda and not the whole test.
    ASSERT_TRUE(timer.WaitForSleepers(1));
    timer.Advance(1s);
    ASSERT_TRUE(timer.WaitForSleepers(1));
  };
  // Seconds until `n` values were received, at most `limit` (then -1).
  auto seconds_until = [&](size_t n, int limit) {
    for (int s = 0; s < limit; ++s) {
      if (transfer.Received() >= n) return s;
      second();
    }
    return transfer.Received() >= n ? limit : -1;
  };
  second();  // the first pass finds no spill file

  // A spill of its destination ends the idle sleep: the directory is listed
  // and then every second.
  destinations.main.Spill(backend::WireValues(SampleBatch(0, 2)));
  ASSERT_TRUE(timer.WaitForSleeperBy(timer.Now() + 1s)) << "the spill did not end the idle sleep";
  // The age of a file follows this clock, while the task sleeps on the manual timer. The two move
  // independently, so the file has to be aged by hand.
  clock_.Advance(61);  // resendable
  EXPECT_NE(seconds_until(2, 5), -1) << "the spilled file waited for the slow listing";

  // The pauses after the delivered file, then a pass that finds none: idle.
  for (int s = 0; s < 40; ++s) second();
  // The clock now stands at kT + 61, which makes this file 100 s old. It is put there behind the
  // store's back, so nothing wakes the task.
  Spill(main_, kT - 39, JsonLines(SampleBatch(10, 1)));  // copied in, resendable at once
  // The limit of twice the idle interval leaves room to measure a late listing, which the checks
  // below then report as a number and not as -1.
  const int copied = seconds_until(3, 2 * static_cast<int>(kIdleListing.count()));
  EXPECT_GT(copied, 10) << "an idle directory is not listed every second";
  EXPECT_LE(copied, kIdleListing.count()) << "the slow listing finds a file put there another way";
}

// The resend tasks of both destinations against backend stand-ins over gRPC.
TEST(ResendOverGrpc, SpillFilesReachTheirTransfersAndAreDeleted) {
  // gRPC takes proxy settings from the environment, and a proxy set on the build machine could
  // come between the client and the local simulators.
  for (const char* name : {"grpc_proxy", "https_proxy", "http_proxy", "HTTPS_PROXY", "HTTP_PROXY"}) unsetenv(name);
  sim::BackendSim main_sim, gray_sim;
  testing::StaticNameService names;
  // The gray backend is found through the name service, while the main one is configured by its
  // address.
  names.Set("transfergray", {gray_sim.address()});
  testing::TempDir tmp;
  const std::string main_dir = tmp / "data", gray_dir = tmp / "datagray";
  testing::ScopedConfig config([&](config::GlobalConfig& c) {
    c.Ip = "127.0.0.2";
    c.Transfer.Addr = main_sim.address();
    c.Transfer.Timeout = 5;
    c.Resender.Splittime = 60;
    c.Resender.Retentiontime = 3600;
    c.Resender.Datadir = main_dir;
    c.Resender.Datadirgray = gray_dir;
  });
  backend::GrpcCache pool(&names);
  metrics::Statistics stats;
  metrics::GaugeRegistry gauges;
  backend::TransferClient client(pool, &names, "0123456789", stats, gauges);

  // Files spilled 100 s ago.
  testing::SettableClock past(base::UnixSeconds() - 100);
  SpillStore writer(past.clock());
  writer.Store(main_dir, SampleBatch(0, 3));
  writer.Store(gray_dir, SampleBatch(10, 2));

  SpillStore store;
  DestinationPair destinations(client, store, stats);
  Resender main_resender(destinations.main, store, stats);
  Resender gray_resender(destinations.gray, store, stats);
  auto main_task = main_resender.StartResendTask();
  auto gray_task = gray_resender.StartResendTask();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // A file is deleted after its delivery, so two empty directories mean that both backends have
  // been served. The deadline keeps a failed delivery from blocking the test.
  while (std::chrono::steady_clock::now() < deadline && !(fs::is_empty(main_dir) && fs::is_empty(gray_dir)))
    std::this_thread::sleep_for(20ms);
  // Both tasks are stopped before the results are read, so no resend is running while the requests
  // are compared.
  main_task = {};  // stops it, also during its pause
  gray_task = {};

  // Joins the values of all requests into one list, which keeps the comparison independent of how
  // many requests carried them. Comparing JSON text covers the fields written there, not just the
  // tags.
  auto received = [](const sim::BackendSim& sim) {
    std::vector<std::string> out;
    for (const auto& r : sim.UpdateRequests())
      for (const auto& v : r.metricvalues()) out.push_back(backend::ToJsonText(v));
    return out;
  };
  auto texts = [](std::span<const metrics::MetricValue> values) {
    std::vector<std::string> out;
    for (const auto& v : values) out.push_back(backend::ToJsonText(v));
    return out;
  };
  EXPECT_THAT(received(main_sim), ElementsAreArray(texts(SampleBatch(0, 3))));
  EXPECT_THAT(received(gray_sim), ElementsAreArray(texts(SampleBatch(10, 2))));
  EXPECT_TRUE(fs::is_empty(main_dir));
  EXPECT_TRUE(fs::is_empty(gray_dir));
}

}  // namespace
}  // namespace agent::pipeline
