// The key list of every configuration record, written once and shared by the
// reader and the JSON form.
//
// `VisitFields(record, visitor)` calls `visitor(key, field)` for each field in
// the order the JSON form writes them, with the key spelled as that form
// writes it. Reading matches keys without regard to letter case, so the same
// spelling serves both directions ("Plugin" also matches "plugin").
// `kTypeName<T>` names a field type in error texts.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "config/config.h"

namespace agent::config::fields {

// Lets one VisitFields overload take both the mutable record that the reader fills and the const
// record that the JSON form prints; C is deduced with or without const.
template <typename C, typename T>
concept RecordOf = std::same_as<std::remove_const_t<C>, T>;

// A type without its own entry below still compiles but leaves the type blank in error texts, so a
// new field type needs an entry.
template <typename T>
inline constexpr std::string_view kTypeName = "";
template <>
inline constexpr std::string_view kTypeName<std::string> = "string";
template <>
inline constexpr std::string_view kTypeName<int64_t> = "int64";
// Used by limit.memory, where 3000000000 is refused although an int64 field would take it.
template <>
inline constexpr std::string_view kTypeName<int32_t> = "int32";
template <>
inline constexpr std::string_view kTypeName<bool> = "bool";
template <>
inline constexpr std::string_view kTypeName<double> = "float64";
// Names the list as a whole; a wrong element inside it is reported as "string", with its index in
// the path.
template <>
inline constexpr std::string_view kTypeName<StringList> = "[]string";
// Appears when the whole document is not an object. The section names below appear when a
// section's key holds something else than an object or null: "log": 5 gives "cannot unmarshal
// number into field log of type LogConfig".
template <>
inline constexpr std::string_view kTypeName<GlobalConfig> = "GlobalConfig";
template <>
inline constexpr std::string_view kTypeName<PluginConfig> = "PluginConfig";
template <>
inline constexpr std::string_view kTypeName<HeartbeatConfig> = "HeartbeatConfig";
template <>
inline constexpr std::string_view kTypeName<TransferConfig> = "TransferConfig";
template <>
inline constexpr std::string_view kTypeName<IntervalConfig> = "IntervalConfig";
template <>
inline constexpr std::string_view kTypeName<LogConfig> = "LogConfig";
template <>
inline constexpr std::string_view kTypeName<LimitConfig> = "LimitConfig";
// Four fields share this type, so only the path in the error text tells them apart.
template <>
inline constexpr std::string_view kTypeName<BlackWhiteList> = "BlackWhiteList";
template <>
inline constexpr std::string_view kTypeName<DiskStatsConfig> = "DiskStatsConfig";
template <>
inline constexpr std::string_view kTypeName<FileSysConfig> = "FileSysConfig";
template <>
inline constexpr std::string_view kTypeName<CollectorConfig> = "CollectorConfig";
template <>
inline constexpr std::string_view kTypeName<HttpConfig> = "HttpConfig";
template <>
inline constexpr std::string_view kTypeName<PackageConfig> = "PackageConfig";
template <>
inline constexpr std::string_view kTypeName<ResenderConfig> = "ResenderConfig";

// A field missing from its list is neither read nor written. Within one record, keys must differ
// by more than letter case, because the reader fills every field whose key matches.
template <RecordOf<GlobalConfig> C, typename V>
void VisitFields(C& c, V&& v) {
  v("ip", c.Ip);
  v("zk", c.Zk);
  v("Plugin", c.Plugin);
  v("heartbeat", c.Heartbeat);
  v("transfer", c.Transfer);
  v("interval", c.Interval);
  v("log", c.Log);
  v("limit", c.Limit);
  v("collector", c.Collector);
  v("http", c.Http);
  v("package", c.Package);
  // The key is shorter than the member name, and error paths use the key, as in "resend.datadir".
  v("resend", c.Resender);
  // Like "ip" and "zk" this is a plain string without a Present flag, so when absent it is written
  // as "" and not as null.
  v("token_file", c.TokenFile);
}

// Present is not visited here or in the other sections: it is no key of the file, and the reader
// sets it when it meets the section.
template <RecordOf<PluginConfig> C, typename V>
void VisitFields(C& c, V&& v) {
  v("dir", c.Dir);
  v("wget", c.Wget);
}

// Only letter case is forgiven in a key: "Alive_Interval" matches, "aliveInterval" does not, for
// want of the underscore.
template <RecordOf<HeartbeatConfig> C, typename V>
void VisitFields(C& c, V&& v) {
  v("addr", c.Addr);
  v("ns", c.Ns);
  v("enabled", c.Enabled);
  v("interval", c.Interval);
  v("timeout", c.Timeout);
  v("alive_interval", c.AliveInterval);
  v("klog_interval", c.KlogInterval);
  v("monitor_items_interval", c.MonitorItemsInterval);
}

// Several keys repeat those of the heartbeat section; the path prefix, as in "transfer.addr",
// keeps error texts distinct.
template <RecordOf<TransferConfig> C, typename V>
void VisitFields(C& c, V&& v) {
  v("addr", c.Addr);
  v("ns", c.Ns);
  v("gray", c.Gray);
  v("enabled", c.Enabled);
  v("interval", c.Interval);
  v("timeout", c.Timeout);
}

// These are whole numbers: the reader refuses 1.5, and also 10.0, because it is written as a
// fraction.
template <RecordOf<IntervalConfig> C, typename V>
void VisitFields(C& c, V&& v) {
  v("cpu", c.Cpu);
  v("net", c.Net);
  v("mem", c.Mem);
  v("load", c.Load);
  v("diskio", c.Diskio);
  v("agent", c.Agent);
}

template <RecordOf<LogConfig> C, typename V>
void VisitFields(C& c, V&& v) {
  v("logdir", c.Logdir);
  v("logprefix", c.Logprefix);
  v("logsuffix", c.Logsuffix);
  v("logsize", c.Logsize);
  v("logtotalsize", c.Logtotalsize);
  v("loglevel", c.Loglevel);
  v("logretention", c.Logretention);
}

// "cpu" is a double and takes both 1 and 0.5, while "memory" must be a whole number within int32.
template <RecordOf<LimitConfig> C, typename V>
void VisitFields(C& c, V&& v) {
  v("cpu_disable", c.CpuDisable);
  v("memory_disable", c.MemoryDisable);
  v("cpu", c.Cpu);
  v("memory", c.Memory);
}

// Each list is optional on its own, so a section may be present with one list set and the other
// null.
template <RecordOf<BlackWhiteList> C, typename V>
void VisitFields(C& c, V&& v) {
  v("whitelist", c.Whitelist);
  v("blacklist", c.Blacklist);
}

template <RecordOf<DiskStatsConfig> C, typename V>
void VisitFields(C& c, V&& v) {
  v("deviceName", c.DeviceName);
}

// Each field is a section of its own, which gives paths such as
// "collector.filesys.mountPoint.whitelist[0]".
template <RecordOf<FileSysConfig> C, typename V>
void VisitFields(C& c, V&& v) {
  v("fileSystem", c.FileSystem);
  v("mountDevice", c.MountDevice);
  v("mountPoint", c.MountPoint);
}

// Nested sections are handed over as single fields; descending into them is up to the visitor.
template <RecordOf<CollectorConfig> C, typename V>
void VisitFields(C& c, V&& v) {
  v("ifaceprefix", c.Ifaceprefix);
  v("diskstats", c.Diskstats);
  v("filesys", c.Filesys);
  v("klog_file", c.KlogFile);
}

template <RecordOf<HttpConfig> C, typename V>
void VisitFields(C& c, V&& v) {
  v("enabled", c.Enabled);
  v("listen_port", c.ListenPort);
}

template <RecordOf<PackageConfig> C, typename V>
void VisitFields(C& c, V&& v) {
  v("size", c.Size);
  v("frequency", c.Frequency);
  v("queuelen", c.Queuelen);
}

// Keys are compared whole, so "datadir" does not catch "datadirgray".
template <RecordOf<ResenderConfig> C, typename V>
void VisitFields(C& c, V&& v) {
  v("enabled", c.Enabled);
  v("splittime", c.Splittime);
  v("retentiontime", c.Retentiontime);
  v("datadir", c.Datadir);
  v("datadirgray", c.Datadirgray);
}

// A section: a record with fields and a `Present` flag (null when absent).
template <typename T>
concept Section = requires(T& t) {
  { t.Present } -> std::same_as<bool&>;
};

}  // namespace agent::config::fields
