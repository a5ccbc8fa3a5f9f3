// The batch sender over real gRPC: the transfer client against in-process
// backend stand-ins on loopback.
#include <stdlib.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/grpc_cache.h"
#include "backend/transfer_client.h"
#include "backend_sim.h"
#include "pipeline/receive_data.h"
#include "support/log_capture.h"
#include "support/scoped_config.h"
#include "support/static_name_service.h"
#include "support/virtual_timer.h"

namespace agent::pipeline {
namespace {

using namespace std::chrono_literals;
using Tags = std::vector<std::string>;
using sim::kUpdate;

// Notes the directory and the tags of each stored batch. The lock is there because Store can run
// on the sending side's thread while the test reads.
class RecordingSpill final : public SpillSink {
 public:
  void Store(const std::string& dir, std::span<const metrics::MetricValue> values) override {
    std::lock_guard lock(mu_);
    Tags tags;
    // Copies the tags, since a span does not own the values it refers to.
    for (const auto& v : values) tags.push_back(v.tags());
    stored_.emplace_back(dir, std::move(tags));
  }
  // Returns a copy made under the lock, so the caller can compare it while Store may still be
  // called.
  std::vector<std::pair<std::string, Tags>> Stored() {
    std::lock_guard lock(mu_);
    return stored_;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, Tags>> stored_;
};

// The test gives each value a tag of its own, so the tags alone show which values a request
// carried and in what order.
Tags TagsOf(const tellurix3::TransferRequest& request) {
  Tags out;
  for (const auto& v : request.metricvalues()) out.push_back(v.tags());
  return out;
}

TEST(ReceiveDataOverGrpc, BatchesReachTheTransferAndItsGrayCopy) {
  // One-call connections (the gray transfer's) honour proxies from the
  // environment; these servers are on loopback.
  for (const char* name : {"grpc_proxy", "https_proxy", "http_proxy", "HTTPS_PROXY", "HTTP_PROXY"}) unsetenv(name);
  testing::LogCapture log;
  sim::BackendSim main, gray;
  testing::StaticNameService names;
  names.Set("transferns", {main.address()});
  names.Set("transfergray", {gray.address()});
  testing::ScopedConfig config([](config::GlobalConfig& c) {
    c.Ip = "127.0.0.2";
    c.Transfer.Timeout = 5;
    c.Transfer.Gray = "/tellurix3/gray";
    // Six values at two per package make three batches: n=0 and 1, n=2 and 3, n=4 and 5.
    c.Package.Size = 2;
    c.Resender.Enabled = true;
    c.Resender.Datadir = "/var/spill/main";
  });
  backend::GrpcCache pool(&names);
  metrics::Statistics stats;
  metrics::GaugeRegistry gauges;
  backend::TransferClient client(pool, &names, "0123456789", stats, gauges);
  RecordingSpill spill;
  testing::VirtualTimer timer;  // retry pauses pass at once
  // Set before the consumer starts, so the failures are sure to hit the first batch.
  main.FailNext(3);             // the first batch fails all its attempts

  DestinationPair destinations(client, spill, stats);
  // Declared after everything it uses, so it is destroyed first, while the client, spill and timer
  // still exist.
  ReceiveData rd(100, destinations, {.timer = &timer});
  rd.StartConsumer();
  for (int i = 0; i < 6; ++i) {
    metrics::MetricValue v;
    v.set_metric("sys.host.cpu.idle");
    v.set_endpoint("127.0.0.2");
    v.set_tags("n=" + std::to_string(i));
    v.set_value(i);
    v.set_timestamp(1700000000);
    v.set_metrictype("gauge");
    v.set_frequency(60);
    rd.Put(std::move(v));
  }
  // The main transfer sees five calls: three failed attempts for the first batch and one call for
  // each of the other two. The gray one has no failures and sees three. Sending runs apart from
  // this thread, so both waits must come before the requests are read.
  ASSERT_TRUE(main.WaitForCalls(kUpdate, 5, 20s));
  ASSERT_TRUE(gray.WaitForCalls(kUpdate, 3, 20s));

  const auto sent = main.UpdateRequests();
  // The wait ends once five calls have arrived; this checks that there were no more.
  ASSERT_EQ(sent.size(), 5u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(TagsOf(sent[i]), (Tags{"n=0", "n=1"})) << "attempt " << i;
  EXPECT_EQ(TagsOf(sent[3]), (Tags{"n=2", "n=3"}));
  EXPECT_EQ(TagsOf(sent[4]), (Tags{"n=4", "n=5"}));
  EXPECT_EQ(sent[4].metricvalues(1).value(), 5);
  EXPECT_EQ(sent[4].token(), "0123456789");

  const auto copies = gray.UpdateRequests();
  ASSERT_EQ(copies.size(), 3u);
  EXPECT_EQ(TagsOf(copies[0]), (Tags{"n=0", "n=1"})) << "the gray copy does not depend on the main delivery";
  EXPECT_EQ(TagsOf(copies[2]), (Tags{"n=4", "n=5"}));

  // Only the batch that used up its attempts is spilled, once and whole, into the configured
  // Datadir.
  EXPECT_EQ(spill.Stored(), (std::vector<std::pair<std::string, Tags>>{{"/var/spill/main", {"n=0", "n=1"}}}));
}

}  // namespace
}  // namespace agent::pipeline
