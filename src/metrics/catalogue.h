// The table of built-in metrics: every metric the collectors report is
// declared here once.
//
// An entry carries the name used on the wire; where /api/collect lists it
// (its kind, a Chinese display name and an English description); and the
// gauge family that mirrors it in the Prometheus exposition, if any.
// Collectors take their metrics from these constants, and the gauge registry
// (metrics/registry.h) registers one family for each entry with a gauge.
//
// A new metric: one constant here and its place in kMetrics (catalogue.cpp).
// An entry without a kind is reported but not listed, so new entries leave
// /api/collect as it is.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace agent::metrics {

// Kinds of the catalogue, the keys of MetricOverview.
using MetricType = std::string_view;
inline constexpr MetricType CPU = "cpu";
inline constexpr MetricType DISK = "disk";
inline constexpr MetricType IO = "io";
inline constexpr MetricType LOAD = "load";
inline constexpr MetricType NET = "net";
inline constexpr MetricType MEM = "memory";
inline constexpr MetricType SOCKET = "socket";
inline constexpr MetricType PROC = "process";
inline constexpr MetricType KLOG = "kernel_log";
inline constexpr MetricType SELF = "self_monitor";

// The gauge family that mirrors a metric. Its series carry the metric's tags
// as labels, and appear when first set, except that of an unlabelled gauge
// marked FromStart, which is exposed (as 0) from the start.
struct GaugeSpec {
  std::string_view Name = {};  // empty: the metric has no gauge
  std::string_view Help = {};
  bool FromStart = false;
};

struct Metric {
  std::string_view Name;             // on the wire
  std::string_view NameCHN = {};     // /api/collect's display name
  std::string_view Annotation = {};  // /api/collect's description
  MetricType Kind = {};              // where /api/collect lists it; empty: not listed
  GaugeSpec Gauge = {};
};

// cpu: ten shares per CPU line ("cpu" is the whole host), tagged cpu=<line>
inline constexpr Metric CpuUsage{
    "sys.host.cpu.usage", "cpu使用率", "cpu usage percent", CPU, {"sys_host_cpu_usage", "node cpu usage percent"}};
inline constexpr Metric CpuIoWait{"sys.host.cpu.iowait",
                                  "cpu等待IO时间",
                                  "cpu io wait time",
                                  CPU,
                                  {"sys_host_cpu_iowait", "node cpu iowait percent"}};
inline constexpr Metric CpuIrq{
    "sys.host.cpu.irq", "cpu硬中断时间", "cpu irq time", CPU, {"sys_host_cpu_irq", "node cpu irq percent"}};
inline constexpr Metric CpuSoftIrq{"sys.host.cpu.softirq",
                                   "cpu软中断时间",
                                   "cpu soft irq time",
                                   CPU,
                                   {"sys_host_cpu_softirq", "node cpu soft irq percent"}};
inline constexpr Metric CpuIdle{
    "sys.host.cpu.idle", "cpu空闲时间", "cpu idle time", CPU, {"sys_host_cpu_idle", "node cpu idle percent"}};
inline constexpr Metric CpuUser{
    "sys.host.cpu.user", "cpu用户态时间", "cpu user time", CPU, {"sys_host_cpu_user", "node cpu user percent"}};
inline constexpr Metric CpuNice{
    "sys.host.cpu.nice", "cpu低优先级用户态时间", "cpu nice", CPU, {"sys_host_cpu_nice", "node cpu nice percent"}};
inline constexpr Metric CpuSystem{
    "sys.host.cpu.system", "cpu内核态时间", "cpu system time", CPU, {"sys_host_cpu_system", "node cpu system percent"}};
inline constexpr Metric CpuSteal{"sys.host.cpu.steal",
                                 "cpu其他虚拟机占用时间",
                                 "cpu steal time",
                                 CPU,
                                 {"sys_host_cpu_steal", "node cpu steal percent"}};
inline constexpr Metric CpuGuest{
    "sys.host.cpu.guest", "cpu运行虚拟机时间", "cpu guest time", CPU, {"sys_host_cpu_guest", "node cpu guest percent"}};
inline constexpr Metric CpuSoftIrqHigher50{"sys.host.cpu.softirq.higher50", "cpu软中断超过%50的核数",
                                           "cpu number(soft_irq > 50)", CPU};
inline constexpr Metric CpuSoftIrqHigher70{"sys.host.cpu.softirq.higher70", "cpu软中断超过%70的核数",
                                           "cpu number(soft_irq > 70)", CPU};
inline constexpr Metric CpuSoftIrqHigher85{"sys.host.cpu.softirq.higher85", "cpu软中断超过%85的核数",
                                           "cpu number(soft_irq > 85)", CPU};
inline constexpr Metric CpuSoftIrqHigher90{"sys.host.cpu.softirq.higher90", "cpu软中断超过%90的核数",
                                           "cpu number(soft_irq > 90)", CPU};

// disk: file-system capacity, tagged device=<device>,mount=<mount point>
inline constexpr Metric DiskUsed{
    "sys.host.disk.df.used", "磁盘使用量", "disk used", DISK, {"sys_host_disk_df_used", "node disk df used"}};
inline constexpr Metric DiskFree{
    "sys.host.disk.df.free", "磁盘空闲量", "disk free", DISK, {"sys_host_disk_df_free", "node disk df free"}};
inline constexpr Metric DiskUsedPercent{"sys.host.disk.df.used.percent",
                                        "磁盘使用率",
                                        "disk used percent",
                                        DISK,
                                        {"sys_host_disk_df_used_percent", "node disk df used percent"}};
inline constexpr Metric DiskFreePercent{"sys.host.disk.df.free.percent",
                                        "磁盘空闲率",
                                        "disk free percent",
                                        DISK,
                                        {"sys_host_disk_df_free_percent", "node disk df free percent"}};
inline constexpr Metric DiskFsReadOnly{"sys.host.disk.fs.ro", "磁盘是否只读", "disk read only", DISK};
inline constexpr Metric DiskInodesFree{"sys.host.disk.inodes.free",
                                       "磁盘inode空闲量",
                                       "disk inode free",
                                       DISK,
                                       {"sys_host_disk_inodes_free", "node disk inodes free"}};
inline constexpr Metric DiskInodesUsed{"sys.host.disk.inodes.used",
                                       "磁盘inode使用量",
                                       "disk inode used",
                                       DISK,
                                       {"sys_host_disk_inodes_used", "node disk inodes used"}};
inline constexpr Metric DiskInodesFreePercent{"sys.host.disk.inodes.free.percent",
                                              "磁盘inode空闲率",
                                              "disk inode free percent",
                                              DISK,
                                              {"sys_host_disk_inodes_free_percent", "node disk inodes free percent"}};
inline constexpr Metric DiskInodesUsedPercent{"sys.host.disk.inodes.used.percent",
                                              "磁盘inode使用率",
                                              "disk inode used percent",
                                              DISK,
                                              {"sys_host_disk_inodes_used_percent", "node disk inodes used percent"}};

// io: disk I/O, tagged device=<device>
inline constexpr Metric DiskIoRead{"sys.host.disk.io.read.bytes",
                                   "磁盘读流量",
                                   "disk io read bytes",
                                   IO,
                                   {"sys_host_disk_io_read_bytes", "node disk io read bytes"}};
// The requests' gauges hold the requests of the last sampling interval,
// their values on the wire the requests per second.
inline constexpr Metric DiskIoReadReq{"sys.host.disk.io.read.requests",
                                      "磁盘读请求数",
                                      "disk read requests",
                                      IO,
                                      {"sys_host_disk_io_read_requests", "node disk read iops"}};
inline constexpr Metric DiskIoRrqm{"sys.host.disk.io.rrqm.requests", "磁盘每秒merge的读请求数",
                                   "disk read requests merged per second", IO};
inline constexpr Metric DiskIoUtil{"sys.host.disk.io.util",
                                   "磁盘IO耗时占比(描述待准确)",
                                   "disk io util percent",
                                   IO,
                                   {"sys_host_disk_io_util", "node disk io util"}};
inline constexpr Metric DiskIoWait{"sys.host.disk.io.await", "磁盘平均IO延迟", "disk io average wait time", IO};
inline constexpr Metric DiskIoWrite{"sys.host.disk.io.write.bytes",
                                    "磁盘写流量",
                                    "disk io write bytes",
                                    IO,
                                    {"sys_host_disk_io_Write_bytes", "node disk io write bytes"}};
inline constexpr Metric DiskIoWriteReq{"sys.host.disk.io.write.requests",
                                       "磁盘写请求数",
                                       "disk write requests",
                                       IO,
                                       {"sys_host_disk_io_write_requests", "node disk write iops"}};
inline constexpr Metric DiskIoWrqm{"sys.host.disk.io.wrqm.requests", "磁盘每秒merge的写请求数",
                                   "disk write requests merged per second", IO};

// load
inline constexpr Metric LoadAvg1Min{"sys.host.loadavg1min",
                                    "CPU1分钟平均负载",
                                    "cpu load average in past 1 min",
                                    LOAD,
                                    {"sys_host_loadavg1min", "node load avg 1 min", true}};
inline constexpr Metric LoadAvg5Min{"sys.host.loadavg5min",
                                    "CPU5分钟平均负载",
                                    "cpu load average in past 5 min",
                                    LOAD,
                                    {"sys_host_loadavg5min", "node load avg 5 min", true}};
inline constexpr Metric LoadAvg15Min{"sys.host.loadavg15min",
                                     "CPU15分钟平均负载",
                                     "cpu load average in past 15 min",
                                     LOAD,
                                     {"sys_host_loadavg15min", "node load avg 15 min", true}};

// process: the monitored processes, tagged as their list gives; the alive
// gauge has one series per process and pid ({process="nginx",pid="42"}).
inline constexpr Metric ProcETime{"sys.host.process.etime", "进程运行时间", "process execute time", PROC};
inline constexpr Metric ProcOpenFile{"sys.host.process.open.file", "进程打开文件数", "process open file", PROC};
inline constexpr Metric ProcMemRss{"sys.host.process.rss", "进程占用内存RSS", "process memory rss", PROC};
inline constexpr Metric ProcAlive{
    "sys.host.process.alive", "进程是否存活", "process alive", PROC, {"sys_host_process_alive", ""}};
inline constexpr Metric ProcMemUsage{"sys.host.process.memory.usage", "进程内存使用率", "process memory usage", PROC};
inline constexpr Metric ProcCpuUsage{"sys.host.process.cpu.usage", "进程cpu使用率", "process cpu usage", PROC};
inline constexpr Metric ProcCountStatusR{"sys.host.process.count.status.r", "当前进总程数(R状态)",
                                         "process total count(R)", PROC};
inline constexpr Metric ProcCountStatusD{"sys.host.process.count.status.d", "当前进总程数(D状态)",
                                         "process total count(D)", PROC};
inline constexpr Metric ProcCountStatusS{"sys.host.process.count.status.s", "当前进总程数(S状态)",
                                         "process total count(S)", PROC};
inline constexpr Metric ProcCountStatusZ{"sys.host.process.count.status.z", "当前进总程数(Z状态)",
                                         "process total count(Z)", PROC};

// The metrics below are reported but not listed in MetricOverview.

// process counts
inline constexpr Metric ProcCountUsedPercent{"sys.host.process.count.percent", "当前进程数使用率",
                                             "process count used percent"};
inline constexpr Metric ProcTotalCount{"sys.host.process.count", "当前进总程数", "process total count"};

// memory, KiB and percent; the gauges appear once the memory collector has
// succeeded
inline constexpr Metric MemUsed{"sys.host.memory.used", "", "", {}, {"sys_host_memory_used", "node memory used"}};
inline constexpr Metric MemFree{"sys.host.memory.free", "", "", {}, {"sys_host_memory_free", "node memory free"}};
inline constexpr Metric MemSwapUsed{"sys.host.memory.swap.used"};
inline constexpr Metric MemSwapFree{"sys.host.memory.swap.free"};
inline constexpr Metric MemFreePercent{
    "sys.host.memory.free.percent", "", "", {}, {"sys_host_memory_free_percent", "node memory free percent"}};
inline constexpr Metric MemUsedPercent{
    "sys.host.memory.used.percent", "", "", {}, {"sys_host_memory_used_percent", "node memory used percent"}};
inline constexpr Metric MemSwapFreePercent{"sys.host.memory.swap.free.percent"};
inline constexpr Metric MemSwapUsedPercent{"sys.host.memory.swap.used.percent"};

// network interfaces, tagged iface=<name>
inline constexpr Metric NetInBytes{"sys.host.net.in.bytes", "", "", {}, {"sys_host_net_in_bytes", "node net in bytes"}};
inline constexpr Metric NetOutBytes{
    "sys.host.net.out.bytes", "", "", {}, {"sys_host_net_out_bytes", "node net out bytes"}};
inline constexpr Metric NetInPackets{"sys.host.net.in.packets"};
inline constexpr Metric NetOutPackets{"sys.host.net.out.packets"};
inline constexpr Metric NetInErrors{"sys.host.net.in.errors"};
inline constexpr Metric NetOutErrors{"sys.host.net.out.errors"};
inline constexpr Metric NetInDropped{"sys.host.net.in.dropped"};
inline constexpr Metric NetOutDropped{"sys.host.net.out.dropped"};
inline constexpr Metric NetInPercent{
    "sys.host.net.in.percent", "", "", {}, {"sys_host_net_in_percent", "node net in percent"}};
inline constexpr Metric NetOutPercent{
    "sys.host.net.out.percent", "", "", {}, {"sys_host_net_out_percent", "node net out percent"}};
inline constexpr Metric NetInDroppedPercent{"sys.host.net.in.dropped.percent"};
inline constexpr Metric NetOutDroppedPercent{"sys.host.net.out.dropped.percent"};

// sockets and ports
inline constexpr Metric TcpEstablished{"sys.host.tcp.establish.count"};
inline constexpr Metric TcpTimeWait{"sys.host.tcp.timewait.count"};
inline constexpr Metric TcpCloseWait{"sys.host.tcp.closewait.count"};
inline constexpr Metric PortAlive{"sys.host.port.alive"};

// the top processes, tagged pid=<pid>,process=<name>,user=<user>
inline constexpr Metric TopProcessCpuUsage{"sys.host.topprocess.cpu.usage"};
inline constexpr Metric TopProcessMemUsage{"sys.host.topprocess.memory.usage"};
inline constexpr Metric TopProcessOpenFile{"sys.host.topprocess.open.file"};

// open files of the host
inline constexpr Metric OpenFileUsed{"sys.host.open.file.used"};
inline constexpr Metric OpenFileUsedPercent{"sys.host.open.file.used.percent"};
inline constexpr Metric OpenFileMax{"sys.host.open.file.max"};

// the kernel log, tagged type=<rule's short name>
inline constexpr Metric KernelLog{"sys.host.kernel.log"};

// the agent itself, its updater, and what it holds on disk
inline constexpr Metric AgentAlive{"sys.host.agent.alive"};
inline constexpr Metric AgentCpuUsage{"sys.host.agent.cpu.usage"};
inline constexpr Metric AgentMemUsed{"sys.host.agent.memory.used"};
inline constexpr Metric AgentUpdateCpuUsage{"sys.host.agentupdate.cpu.usage"};
inline constexpr Metric AgentUpdateMemUsed{"sys.host.agentupdate.memory.used"};
inline constexpr Metric AgentAddrResolution{"sys.host.agent.addr.resolution"};
inline constexpr Metric AgentRetry{"sys.host.agent.retry"};
inline constexpr Metric AgentGrayRetry{"sys.host.agent.gray.retry"};
inline constexpr Metric FilledDataVolume{"sys.host.filled.data.volume"};

// Every entry above, in the order of the catalogue (and of the gauge
// families in the exposition).
std::span<const Metric* const> Metrics();

// Kind -> entries in catalogue order; kinds without entries map to an empty
// list. std::less<> keeps the kinds in ascending byte order, the order of
// the JSON form.
using MetricOverviewMap = std::map<std::string, std::vector<Metric>, std::less<>>;

const MetricOverviewMap& MetricOverview();

// The JSON form served to operators: {kind: [{"Name","NameCHN","Annotation"}...]}
// with kinds in ascending byte order and an empty kind written as null.
nlohmann::ordered_json MetricOverviewJson();
std::string MetricOverviewText();

}  // namespace agent::metrics
