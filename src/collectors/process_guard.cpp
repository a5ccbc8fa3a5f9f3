/*
 * Chooses the tags for one pass over a monitored name. Pass looks up or creates the record, lets
 * SeePid update it and write a tag for each pid, then checks for recovery and stores it.
 * Record::Tag is scratch space that these steps overwrite in turn, so their order matters.
 */
#include "collectors/process_guard.h"

#include <fmt/format.h>

#include "log/log.h"

namespace agent::collectors {

struct ProcessSleepGuard::Record {
  Record(std::string name, int32_t type, base::Timer& timer)
      : Name(std::move(name)), Type(type), ThreadsMap(kPidMemory, kPidMemoryPurge, timer) {}

  std::string Name;
  int32_t Type;
  std::string Tag;
  base::ExpiringMap<int32_t, bool> ThreadsMap;  // pids seen for this name
  int64_t SleepTime = 0;                        // Unix seconds of the last fall asleep
  int NewThreadNum = 0;                         // pids first seen while normal, since the last recovery
  bool Status = true;                           // true: normal; false: asleep
  bool NewCreate = true;                        // created by the current collection
};

std::string_view ProcessTypeName(int32_t type) {
  switch (type) {
    case 1: return "cmd";
    case 2: return "arg";
    default: return "";
  }
}

ProcessSleepGuard::ProcessSleepGuard(base::Clock clock, base::Timer& timer)
    : clock_(std::move(clock)), timer_(timer), records_(kRecordMemory, kRecordMemoryPurge, timer) {}

std::shared_ptr<ProcessSleepGuard::Record> ProcessSleepGuard::Lookup(const std::string& name, int32_t type,
                                                                     int64_t now) {
  if (auto found = records_.Get(name)) {
    Record& record = **found;
    record.NewCreate = false;
    // Checked before this pass counts its pids, so sleep starts one pass late: six new pids in one
    // pass keep their real tags, and the next pass hides them. The count stays frozen while
    // asleep, so SleepTime is renewed on each lookup until recovery.
    if (record.NewThreadNum > kNewPidThreshold) {
      record.Tag = fmt::format("pid={},process={},type={}", -1, record.Name, ProcessTypeName(record.Type));
      record.Status = false;
      record.SleepTime = now;
      log::INFOF(
          "[funcs][getProcRecordByName] thread num more than threshold: {}, process tag be set as -1, name: {}\n",
          kNewPidThreshold, record.Name);
    }
    return *found;
  }
  auto record = std::make_shared<Record>(name, type, timer_);
  record->Tag = fmt::format("process={},type={}", name, ProcessTypeName(type));
  return record;
}

void ProcessSleepGuard::SeePid(Record& record, int& stable, int32_t pid, int64_t now) {
  const std::string_view type = ProcessTypeName(record.Type);
  if (record.Status) record.Tag = fmt::format("process={},pid={},type={}", record.Name, pid, type);
  if (!record.NewCreate) {
    // Looked up before the Set below, which would make every pid look seen.
    const bool seen = record.ThreadsMap.Get(pid).has_value();
    if (record.Status && !seen) ++record.NewThreadNum;
    if (!record.Status && seen) ++stable;
  }
  record.ThreadsMap.Set(pid, true);
  // Applies after recovery as well: with SleepTime 1000, pids stay hidden through 1179 and show
  // again at 1180.
  if (now - record.SleepTime < kPidHiddenSeconds) {
    record.Tag = fmt::format("process={},pid={},type={}", record.Name, -1, type);
  }
}

GuardedPass ProcessSleepGuard::Pass(const std::string& name, int32_t type, const std::vector<int32_t>& pids) {
  const int64_t now = base::UnixSecondsOf(clock_());
  const auto record = Lookup(name, type, now);
  // Copies the tag as Lookup left it, before SeePid overwrites it.
  GuardedPass pass{record->Tag, {}};
  if (pids.empty()) return pass;
  int stable = 0;
  int total = 0;
  for (const int32_t pid : pids) {
    SeePid(*record, stable, pid, now);
    pass.PidTags.push_back(record->Tag);
    ++total;
  }
  // `stable` grows only while asleep and total is at least 1 here, so a new or normal record never
  // enters this branch.
  if (stable == total) {
    record->Status = true;
    record->NewThreadNum = 0;
    log::INFOF(
        "[funcs][ProcessMetricsSafe] process recovery from sleep state, Name: {}, stable proc num {}, sleep {}\n", name,
        stable, record->SleepTime);
  }
  // Storing on each pass that found pids restarts the record's expiry.
  records_.Set(name, record);
  return pass;
}

}  // namespace agent::collectors
