/*
 * Tests how the configuration file is read, published and read again. ReadConfigFile returns the
 * record or the log line for the failure, LoadConfig publishes the record and remembers the path,
 * and Reload uses that path, so it needs a LoadConfig before it. Failures of the last two end the
 * process, so they are tested in death tests.
 */
#include "config/load.h"

#include <cstddef>
#include <fstream>
#include <string>

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.h"
#include "config_guard.h"
#include "log/log.h"
#include "support/fixture_paths.h"
#include "support/temp_dir.h"

namespace agent::config {
namespace {

using ::testing::EndsWith;
using ::testing::IsEmpty;

using testing::kConfigFixtures;

TEST(ReadConfigFile, StopsWithTheLineForEachFailure) {
  testing::TempDir dir;
  const std::string missing = kConfigFixtures + "absent.json";
  const std::string bad_port = kConfigFixtures + "bad_port.json";
  const std::string folder = dir.path().string();
  const std::string fifo = (dir.path() / "fifo").string();
  // Opening a fifo for reading blocks until a writer comes, so the file type has to be checked
  // without waiting for one.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string oversized = (dir.path() / "oversized.json").string();
  {
    // Valid JSON beyond the cap: only its size refuses it.
    std::ofstream out(oversized);
    // The string alone is 1048577 characters, one more than the cap of 1048576. The block closes
    // the stream, so the file is complete on disk before it is read.
    out << "{\"ip\": \"" << std::string((std::size_t{1} << 20) + 1, 'a') << "\"}";
  }
  struct Case {
    std::string path;
    std::string line;
  } cases[] = {
      {"", "[ERROR][config][LoadConfig] use -c to specify configuration file"},
      {missing, "[ERROR][config][LoadConfig] config file: " + missing +
                    " is not existent. maybe you need `mv cfg.example.json cfg.json`"},
      {folder, "[ERROR][config][LoadConfig] read config file: " + folder + " fail: is a directory"},
      {fifo, "[ERROR][config][LoadConfig] read config file: " + fifo + " fail: not a regular file"},
      {"/dev/zero", "[ERROR][config][LoadConfig] read config file: /dev/zero fail: not a regular file"},
      {oversized, "[ERROR][config][LoadConfig] read config file: " + oversized + " fail: larger than 1048576 bytes"},
      {bad_port, "[ERROR][config][LoadConfig] parse config file: " + bad_port +
                     " fail: json: cannot unmarshal string into field http.listen_port of type int64"},
  };
  for (const auto& c : cases) {
    auto config = ReadConfigFile(c.path);
    ASSERT_FALSE(config.has_value()) << c.path;
    // The whole line is compared, as callers get it ready to print.
    EXPECT_EQ(config.error(), c.line);
  }
}

TEST(LoadConfig, PublishesTheRecordAndRemembersThePath) {
  ConfigGuard guard;
  const std::string path = kConfigFixtures + "full.json";

  ::testing::internal::CaptureStderr();
  LoadConfig(path, /*verbose=*/true);
  // Whatever the logger writes before the first colon is not compared.
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              EndsWith(": [INFO][config][LoadConfig] read config file: " + path + " success\n"));
  EXPECT_EQ(Current()->Ip, "127.0.0.2");
  // The largest 64-bit value comes through exactly, which a detour through a double would not
  // allow.
  EXPECT_EQ(Current()->Http.ListenPort, INT64_MAX);
  EXPECT_EQ(ConfigFile(), path);

  ::testing::internal::CaptureStderr();
  LoadConfig(kConfigFixtures + "small.json", /*verbose=*/false);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), IsEmpty());
  // The second load replaces the record as a whole: the http section of full.json does not survive
  // in it.
  EXPECT_FALSE(Current()->Http.Present);
  EXPECT_EQ(ConfigFile(), kConfigFixtures + "small.json");
}

TEST(LoadConfigDeathTest, UnusableFileEndsTheProcessWithStatusOne) {
  // This style runs the test program again for the child instead of just forking, which works even
  // when other threads are running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The last argument is a pattern searched for in the child's stderr, so the rest of the line may
  // vary.
  EXPECT_EXIT(LoadConfig("", true), ::testing::ExitedWithCode(1), "use -c to specify configuration file");
  EXPECT_EXIT(LoadConfig(kConfigFixtures + "bad_port.json", true), ::testing::ExitedWithCode(1),
              "parse config file: .*bad_port.json fail: json: cannot unmarshal string into field "
              "http.listen_port of type int64");
}

// The logger keeps writing into its directory after the test, so the
// directory lives as long as the test program.
const testing::TempDir& LogDir() {
  // Created on first use and removed when the program exits, not when a test ends.
  static testing::TempDir dir;
  return dir;
}

std::string ConfigWithLevel(const std::string& level) {
  // For the level "info" this gives {"log":{"logdir":"<dir>","loglevel":"info"}}. The path is
  // inserted without escaping, so it must not hold quotes or backslashes.
  return R"({"log":{"logdir":")" + LogDir().path().string() + R"(","loglevel":")" + level + R"("}})";
}

TEST(Reload, ReadsTheSameFileAgainAndAppliesTheNewLogLevel) {
  ConfigGuard guard;
  testing::TempDir dir;
  const std::string path = dir.Write("cfg.json", ConfigWithLevel("DEBUG"));
  LoadConfig(path, false);
  // Sets a known starting level, so that the change to error below can come only from Reload.
  log::SetLogLevel("DEBUG");

  dir.Write("cfg.json", ConfigWithLevel("error"));
  Reload();
  // The record keeps the level as it is spelled in the file, and the logger has its own value for
  // it.
  EXPECT_EQ(Current()->Log.Loglevel, "error");
  EXPECT_EQ(log::CurrentLevel(), log::kError);

  // Back to the test program's own level.
  dir.Write("cfg.json", ConfigWithLevel("debug"));
  // ConfigGuard puts back the record but not the logger's level, which later tests would otherwise
  // inherit.
  Reload();
  EXPECT_EQ(log::CurrentLevel(), log::kDebug);
}

TEST(ReloadDeathTest, FileBrokenSinceStartEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ConfigGuard guard;
  testing::TempDir dir;
  const std::string path = dir.Write("cfg.json", ConfigWithLevel("info"));
  LoadConfig(path, false);
  // The size is a string where a number is expected. The JSON itself is valid, so it is the type
  // that is refused.
  dir.Write("cfg.json", R"({"log":{"logsize":"50"}})");
  // Reload runs in the child process, so the parent lives on to check its status and message.
  EXPECT_EXIT(Reload(), ::testing::ExitedWithCode(1),
              "parse config file: .*cfg.json fail: json: cannot unmarshal string into field log.logsize");
}

}  // namespace
}  // namespace agent::config
