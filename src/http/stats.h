// The statistics snapshot of GET /api/stats: the agent's own counters in
// eight groups, each statistic under "tellurix3.<name>" followed by
// kStatSuffix, keys in byte order at both levels.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/agent_view.h"

namespace agent::http {

inline constexpr std::string_view kStatSuffix = "{module=agent,type=gauge,interface=Update,protocol=grpc}";

// Idle connections of one pool: their number per address (0 for an address
// without one) and, per address that has any, the times they were given back.
struct PoolInfo {
  std::map<std::string, int64_t> nums;
  std::map<std::string, std::vector<std::string>> times;
};

// The agent's own process; a figure that could not be read is absent.
struct OwnProcess {
  std::optional<int64_t> mem_mib;
  std::optional<double> cpu_percent;  // average over the process's life
  int64_t threads = 1;
  std::optional<std::string> start_time;  // RFC 3339, local zone
};

// Every value the snapshot shows, read one by one (not a consistent cut).
struct StatsInputs {
  int64_t transfer_connections = 0;
  PoolInfo transfer_pool;
  int64_t hbs_connections = 0;
  PoolInfo hbs_pool;
  int64_t built_in_num = 0;
  int64_t built_in_current_latency = 0;
  int64_t built_in_max_latency = 0;
  std::map<std::string, int64_t> plugin_current_latency;
  std::map<std::string, int64_t> plugin_max_latency;
  std::map<std::string, int64_t> plugin_failed;
  int64_t plugin_num = 0;
  int64_t transfer_success = 0;
  int64_t transfer_retry = 0;
  int64_t transfer_gray_retry = 0;
  int64_t unmarshal_failed = 0;
  int64_t third_part_success = 0;
  int64_t third_part_failed = 0;
  int64_t third_part_invalid = 0;
  int64_t third_part_current_latency = 0;
  int64_t third_part_max_latency = 0;
  int64_t third_part_gray_success = 0;
  int64_t third_part_gray_current_latency = 0;
  int64_t third_part_gray_max_latency = 0;
  int64_t third_part_gray_failed = 0;
  int64_t third_part_gray_invalid = 0;
  int64_t transfer_current_latency = 0;
  int64_t transfer_max_latency = 0;
  int64_t last_upload_time = 0;
  OwnProcess own;
};

nlohmann::ordered_json StatsJson(const StatsInputs& in);

// Every value of the snapshot, read now from the running agent.
StatsInputs ReadStats(const AgentView& agent);

}  // namespace agent::http
