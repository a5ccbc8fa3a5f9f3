// Runs the built backend-sim with --zk/--register and reads its registration
// back from a real ZooKeeper server, as the agent's name service would.
#include <signal.h>

#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "discovery/name_container.h"
#include "discovery/zk_session.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/zk_server.h"
#include "zk_writer.h"

namespace agent::testing {
namespace {

using namespace std::chrono_literals;

std::string BackendSimBinary() { return std::string(AGENT_BIN_DIR) + "/backend-sim"; }

TEST(BackendSimBinary, RegistersUnderEveryServicePathUntilItStops) {
  LogCapture log;  // the session's own lines
  const std::string zk = SharedZk();
  const std::string root = TestPath();
  // Port 0 lets the kernel pick a free port, so the real number has to be read from the process's
  // output.
  Process sim({BackendSimBinary(), "--listen", "127.0.0.1:0", "--zk", zk, "--register",
               root + "/transfer," + root + "/heartbeat"});
  ASSERT_TRUE(sim.WaitForOutput("registered as", 30s)) << sim.Err();
  std::smatch listen;
  // The match results hold iterators into this string, not copies, so it must stay alive and
  // unchanged until the loop has compared the port.
  const std::string out = sim.Out();
  ASSERT_TRUE(std::regex_search(out, listen, std::regex("listening on 127\\.0\\.0\\.1:(\\d+)"))) << out;

  discovery::ZkConnPool pool;
  auto conn = pool.GetZkInstance(zk).value();
  for (const char* service : {"/transfer", "/heartbeat"}) {
    const auto children = conn->ListChildren(root + service).value();
    ASSERT_EQ(children.size(), 1u) << service;
    EXPECT_THAT(children[0], ::testing::StartsWith("backend-sim-"));
    const auto record = discovery::DecodeNameNode(conn->GetNode(root + service + "/" + children[0]).value());
    ASSERT_TRUE(record) << record.error();
    EXPECT_EQ(record->ip(), "127.0.0.1");
    EXPECT_EQ(std::to_string(record->port()), listen[1].str());
  }

  sim.Signal(SIGTERM);
  EXPECT_EQ(sim.Wait().exit_code, 0);
  // Read straight after the exit, without a wait: the node must already be gone, not just expire
  // with a session timeout later.
  EXPECT_THAT(conn->ListChildren(root + "/transfer").value(), ::testing::IsEmpty());
  // The variable sim does not hide the namespace, as lookup before :: ignores variables.
  auto writer = sim::ZkWriter::Open(zk).value();
  (void)writer->DeleteTree(root);
}

TEST(BackendSimBinary, RegistrationNeedsBothFlags) {
  // Exit code 2 is expected from the flags alone, so no ZooKeeper server is requested here.
  auto result = RunProcess({BackendSimBinary(), "--zk", "127.0.0.1:2181"});
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_THAT(result.err, ::testing::HasSubstr("--zk and --register go together"));
}

}  // namespace
}  // namespace agent::testing
