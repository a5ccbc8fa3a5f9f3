/*
 * Turns the agent's running counters into the grouped statistics object of the local API.
 * ReadStats copies the live counters, pool details and process figures into a plain StatsInputs,
 * and StatsJson formats such a copy without touching the agent. This split keeps the naming,
 * rounding and derived figures dependent on their input alone.
 */
#include "http/stats.h"

#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "http/own_process.h"

namespace agent::http {

// Builds the result in the sorted JSON type and converts it at the end. Groups and keys therefore
// come out in byte order, whatever the order of the calls below, and a new entry can be added
// anywhere.
nlohmann::ordered_json StatsJson(const StatsInputs& in) {
  // nlohmann::json keeps object keys sorted by bytes.
  nlohmann::json out = nlohmann::json::object();
  // The first entry of a group creates it. Using a name twice within one group would overwrite the
  // earlier value without notice, so names must stay unique there.
  auto put = [&](const char* group, std::string_view name, nlohmann::json value) {
    out[group][fmt::format("tellurix3.{}{}", name, kStatSuffix)] = std::move(value);
  };
  put("transferconninfo", "create.grpc.transfer.connections", in.transfer_connections);
  put("transferconninfo", "current.grpc.transfer.connections.num", in.transfer_pool.nums);
  put("transferconninfo", "current.grpc.transfer.connections.time", in.transfer_pool.times);
  put("hbsconninfo", "create.grpc.hbs.connections", in.hbs_connections);
  put("hbsconninfo", "current.grpc.hbs.connections.num", in.hbs_pool.nums);
  put("hbsconninfo", "current.grpc.hbs.connections.time", in.hbs_pool.times);
  put("buildin", "collect.build.in.data", in.built_in_num);
  put("buildin", "collect.build.current.latency", in.built_in_current_latency);
  put("buildin", "collect.build.max.latency", in.built_in_max_latency);
  put("plugin", "collect.plugin.current.latency", in.plugin_current_latency);
  put("plugin", "collect.plugin.max.latency", in.plugin_max_latency);
  put("plugin", "collect.plugin.failed.num", in.plugin_failed);
  put("data", "collect.total.data", in.built_in_num + in.plugin_num);
  put("data", "collect.success.data", in.transfer_success);
  // The distance between collected and delivered values, without a sign: 120 collected and 100
  // delivered give 20, and 130 delivered would give 10. A figure above zero therefore does not
  // tell which side is larger. It is stored as a floating-point number, unlike a plain difference
  // of the counts.
  put("data", "collect.failed.data",
      std::fabs(static_cast<double>(in.built_in_num + in.plugin_num - in.transfer_success)));
  put("data", "collect.plugin.data", in.plugin_num);
  put("data", "retry.request", in.transfer_retry);
  put("data", "gray.retry.request", in.transfer_gray_retry);
  put("data", "fill.point.unmarshall.failed.nums", in.unmarshal_failed);
  put("thirdpart", "thirdpart.success.data", in.third_part_success);
  put("thirdpart", "thirdpart.failed.req", in.third_part_failed);
  put("thirdpart", "thirdpart.invalid.points", in.third_part_invalid);
  put("thirdpart", "thirdpart.transfer.current.latency", in.third_part_current_latency);
  put("thirdpart", "thirdpart.transfer.max.latency", in.third_part_max_latency);
  put("thirdpart", "thirdpart.gray.success.data", in.third_part_gray_success);
  put("thirdpart", "thirdpart.gray.transfer.current.latency", in.third_part_gray_current_latency);
  put("thirdpart", "thirdpart.gray.transfer.max.latency", in.third_part_gray_max_latency);
  put("thirdpart", "thirdpart.gray.failed.req", in.third_part_gray_failed);
  put("thirdpart", "thirdpart.gray.invalid.points", in.third_part_gray_invalid);
  put("transfer", "collect.transfer.current.latency", in.transfer_current_latency);
  put("transfer", "collect.transfer.max.latency", in.transfer_max_latency);
  put("proc", "collect.LastUploadTime", in.last_upload_time);
  // Memory, CPU and start time are optional readings. When one is absent its key is left out, so
  // readers can tell an unknown figure from a real zero.
  if (in.own.mem_mib) put("proc", "collect.memUsage(m)", *in.own.mem_mib);
  // Rounds by printing and parsing back: 12.3456 becomes "12.35" and then the number 12.35.
  // Storing the printed text itself would make the JSON value a string.
  if (in.own.cpu_percent) {
    // Two decimals, as a number.
    put("proc", "collect.cpuPercent", std::strtod(fmt::format("{:.2f}", *in.own.cpu_percent).c_str(), nullptr));
  }
  // A thread count of 0 is reported as 1, since the process answering has at least the thread that
  // runs this.
  put("proc", "collect.threadNum", std::max<int64_t>(in.own.threads, 1));
  if (in.own.start_time) put("proc", "collect.startTime", *in.own.start_time);
  // The ordered type keeps the order in which keys are inserted, and copying from the sorted
  // object inserts them sorted.
  return nlohmann::ordered_json(out);
}

// Every counter is loaded on its own while the agent keeps working, so the copy is not one
// consistent moment. Figures that belong together, such as collected and delivered values, may
// differ slightly because of updates between two loads.
StatsInputs ReadStats(const AgentView& agent) {
  const metrics::Statistics& s = agent.stats;
  StatsInputs in;
  in.transfer_connections = s.TransferCreateGrpcConnections.load();
  // The number and the details come from two separate calls, so a connection opened or closed in
  // between can show in one and not the other.
  in.transfer_pool = {agent.transfer_pool.GetConnNums(), agent.transfer_pool.GetConnInfo()};
  in.hbs_connections = s.HbsCreateGrpcConnections.load();
  in.hbs_pool = {agent.hbs_pool.GetConnNums(), agent.hbs_pool.GetConnInfo()};
  in.built_in_num = s.BuiltInProcessNum.load();
  in.built_in_current_latency = s.BuiltInCurrentLatency.load();
  in.built_in_max_latency = s.BuiltInMaxLatency.load();
  // No plugin runner is part of the agent: the plugin maps and count stay empty.
  in.transfer_success = s.TransferSuccessNum.load();
  in.transfer_retry = s.TransferRetryNum.load();
  in.transfer_gray_retry = s.TransferGrayRetryNum.load();
  in.unmarshal_failed = s.UnmarshalFailedNum.load();
  in.third_part_success = s.ThirdPartSuccessNum.load();
  in.third_part_failed = s.ThirdPartFailed.load();
  in.third_part_invalid = s.ThirdPartInvalidPoints.load();
  in.third_part_current_latency = s.ThirdPartCurrentLatency.load();
  in.third_part_max_latency = s.ThirdPartMaxLatency.load();
  in.third_part_gray_success = s.ThirdPartGraySuccessNum.load();
  in.third_part_gray_current_latency = s.ThirdPartGrayCurrentLatency.load();
  in.third_part_gray_max_latency = s.ThirdPartGrayMaxLatency.load();
  in.third_part_gray_failed = s.ThirdPartGrayFailed.load();
  in.third_part_gray_invalid = s.ThirdPartGrayInvalidPoints.load();
  in.transfer_current_latency = s.TransferCurrentLatency.load();
  in.transfer_max_latency = s.TransferMaxLatency.load();
  in.last_upload_time = s.LastUploadTime.load();
  in.own = CurrentOwnProcess();
  return in;
}

}  // namespace agent::http
