// The agent's configuration record, loaded from one JSON file.
//
// The record is immutable once published: readers take a snapshot with
// `Current()` and keep it for as long as they need consistent values. A reload
// publishes a new record in one atomic swap; the few run-time writers copy the
// current record, change one field and publish the copy.
//
// A section missing from the file reads as an empty section (every field at
// its zero value, or at the default its declaration states); its `Present`
// flag only tells the JSON form to show null.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace agent::config {

using StringList = std::optional<std::vector<std::string>>;  // nullopt: absent

struct PluginConfig {
  bool Present = false;
  std::string Dir;
  std::string Wget;
};

struct HeartbeatConfig {
  bool Present = false;
  std::string Addr;
  std::string Ns;
  bool Enabled = false;
  int64_t Interval = 0;
  int64_t Timeout = 0;
  int64_t AliveInterval = 0;
  // Seconds between fetches of the kernel-log keyword rules; 0 or less: none.
  int64_t KlogInterval = 0;
  // Seconds between two fetches of the monitored processes and ports; 0 or
  // less (and absent) turns the fetching off.
  int64_t MonitorItemsInterval = 0;
};

struct TransferConfig {
  bool Present = false;
  std::string Addr;
  std::string Ns;
  std::string Gray;
  bool Enabled = false;
  int64_t Interval = 0;
  int64_t Timeout = 0;
};

struct IntervalConfig {
  bool Present = false;
  int64_t Cpu = 0;
  int64_t Net = 0;
  int64_t Mem = 0;
  int64_t Load = 0;
  int64_t Diskio = 0;
  int64_t Agent = 0;
};

struct LogConfig {
  bool Present = false;
  std::string Logdir;
  std::string Logprefix;
  std::string Logsuffix;
  int64_t Logsize = 0;
  int64_t Logtotalsize = 0;
  std::string Loglevel;
  int64_t Logretention = 0;
};

struct LimitConfig {
  bool Present = false;
  bool CpuDisable = false;
  bool MemoryDisable = false;
  double Cpu = 0;
  int32_t Memory = 0;
};

struct BlackWhiteList {
  bool Present = false;
  StringList Whitelist;
  StringList Blacklist;
};

struct DiskStatsConfig {
  bool Present = false;
  BlackWhiteList DeviceName;
};

struct FileSysConfig {
  bool Present = false;
  BlackWhiteList FileSystem;
  BlackWhiteList MountDevice;
  BlackWhiteList MountPoint;
};

struct CollectorConfig {
  bool Present = false;
  StringList Ifaceprefix;
  DiskStatsConfig Diskstats;
  FileSysConfig Filesys;
  // The system log the kernel-log watch follows; empty: "/var/log/messages".
  std::string KlogFile;
};

struct HttpConfig {
  bool Present = false;
  bool Enabled = false;
  int64_t ListenPort = 0;
};

struct PackageConfig {
  bool Present = false;
  int64_t Size = 0;
  int64_t Frequency = 0;
  int64_t Queuelen = 0;
};

struct ResenderConfig {
  bool Present = false;
  bool Enabled = false;
  int64_t Splittime = 0;
  int64_t Retentiontime = 0;
  std::string Datadir;
  std::string Datadirgray;
};

struct GlobalConfig {
  std::string Ip;
  std::string Zk;
  PluginConfig Plugin;
  HeartbeatConfig Heartbeat;
  TransferConfig Transfer;
  IntervalConfig Interval;
  LogConfig Log;
  LimitConfig Limit;
  CollectorConfig Collector;
  HttpConfig Http;
  PackageConfig Package;
  ResenderConfig Resender;
  // Path of the file holding the agent token (key "token_file"); the token
  // itself never appears in the configuration.
  std::string TokenFile;
};

// The current record; never null (an empty record before the first load).
std::shared_ptr<const GlobalConfig> Current();

// Publishes `next` as the current record (an empty record when null).
void Publish(std::shared_ptr<const GlobalConfig> next);

// Copies the current record, applies `change` and publishes the copy.
// Writers are serialised so that two in-place changes never undo each other.
void Update(const std::function<void(GlobalConfig&)>& change);

}  // namespace agent::config
