/*
 * Caches which ZooKeeper nodes serve a short name and the address each holds. A fetch lists a
 * path, decodes its children without holding a lock and then publishes the result under mu_, from
 * where the getters answer. FetchZkName also leaves a thread waiting on the watch; when it fires,
 * the thread fetches again, and that fetch starts the successor thread. tasks_mu_ guards the
 * thread list and the stop flag, and StopWatches ends the chain by refusing successors and joining
 * what runs.
 */
#include "discovery/name_container.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <utility>

#include <fmt/format.h>

#include "base/thread_name.h"
#include "log/log.h"

namespace agent::discovery {
namespace {

// Parallel lists: contents[i] belongs to fullNames[i]. ReadChildNodes appends to both only after
// reading and decoding have succeeded, so a skipped child leaves no gap.
struct ReadNodes {
  std::vector<std::string> fullNames;
  std::vector<NameNodeContent> contents;
};

// How a failed node read is logged: (full path, error).
using NodeError = std::function<void(const std::string&, const std::string&)>;

// Reads and decodes the children of `path`; a child that cannot be read or
// decoded is logged and skipped.
ReadNodes ReadChildNodes(ZkConn& conn, const std::string& path, const std::vector<std::string>& children,
                         const NodeError& read_failed, const NodeError& decode_failed) {
  ReadNodes nodes;
  for (const auto& child : children) {
    const std::string full_name = path + "/" + child;
    auto data = conn.GetNode(full_name);
    if (!data) {
      read_failed(full_name, data.error());
      continue;
    }
    auto content = DecodeNameNode(*data);
    if (!content) {
      decode_failed(full_name, content.error());
      continue;
    }
    nodes.fullNames.push_back(full_name);
    nodes.contents.push_back(std::move(*content));
  }
  return nodes;
}

}  // namespace

std::expected<NameNodeContent, std::string> DecodeNameNode(const std::string& data) {
  NameNodeContent content;
  // The partial parse accepts missing required fields, so malformed bytes and an incomplete record
  // get separate errors, the second naming the fields.
  if (!content.ParsePartialFromString(data)) {
    return std::unexpected(std::string("proto: cannot parse invalid wire-format data"));
  }
  if (!content.IsInitialized()) {
    return std::unexpected("proto: required field not set: " + content.InitializationErrorString());
  }
  // Present but empty is no address either: ":0" must never be dialled.
  if (content.ip().empty() || content.port() == 0) {
    return std::unexpected(fmt::format("no address in record: ip \"{}\", port {}", content.ip(), content.port()));
  }
  return content;
}

NameContainer::NameContainer(ZkConnPool& pool, base::Random& random) : pool_(pool), random_(random) {}

// Watch threads work on this object through `this`, so they are joined before its members go away.
NameContainer::~NameContainer() { StopWatches(); }

void NameContainer::SetNameBatch(const std::string& key, const std::vector<std::string>& fullNames,
                                 const std::vector<NameNodeContent>& contents) {
  std::unique_lock lock(mu_);
  // Replaces the list for `key`; empty input leaves the key known but without names, which the
  // getters report differently from an unknown key. MapNNC is shared between keys, so a path
  // listed under two keys shows the newest content under both.
  auto& names = MapNameValues[key];
  names.clear();
  // Position by position; a caller giving lists of different lengths gets
  // the common part rather than a read past the shorter one.
  const size_t n = std::min(fullNames.size(), contents.size());
  for (size_t k = 0; k < n; ++k) {
    MapNNC[fullNames[k]] = contents[k];
    names.push_back(fullNames[k]);
  }
}

std::expected<NameNode, std::string> NameContainer::GetName(const std::string& key) const {
  std::shared_lock lock(mu_);
  const auto names = MapNameValues.find(key);
  if (names == MapNameValues.end()) return std::unexpected(std::string("shortname to zk node empty"));
  if (names->second.empty()) return std::unexpected(std::string("shortname length to zk node empty"));
  const auto& full_name =
      names->second[static_cast<std::size_t>(random_.Int(static_cast<int64_t>(names->second.size())))];
  if (full_name.empty()) {
    log::ERRORF("[name_container]no full name for short name {}", key);
    return std::unexpected(std::string("no full name"));
  }
  const auto content = MapNNC.find(full_name);
  if (content == MapNNC.end()) {
    log::ERRORF("[name_container]no name node content for full name {}", full_name);
    return std::unexpected(std::string("no name node"));
  }
  return NameNode{content->second.ip(), content->second.port()};
}

std::expected<std::vector<NameNode>, std::string> NameContainer::GetNameBatch(const std::string& key) {
  std::shared_lock lock(mu_);
  const auto names = MapNameValues.find(key);
  if (names == MapNameValues.end()) return std::unexpected(std::string("shortname to zk node empty"));
  if (names->second.empty()) return std::unexpected(std::string("shortname length to zk node empty"));
  std::vector<NameNode> nodes;
  nodes.reserve(names->second.size());
  for (const auto& full_name : names->second) {
    const auto content = MapNNC.find(full_name);
    if (content == MapNNC.end()) {
      // An empty node keeps the result aligned with the name list, where GetName would return an
      // error.
      nodes.push_back({});
    } else {
      nodes.push_back({content->second.ip(), content->second.port()});
    }
  }
  return nodes;
}

void NameContainer::SetName(const std::string& key, const std::string& full_name, const NameNodeContent& content) {
  std::unique_lock lock(mu_);
  // Adds to the list where SetNameBatch replaces it. A path set twice is listed twice, both
  // entries resolving to the latest content.
  MapNNC[full_name] = content;
  MapNameValues[key].push_back(full_name);
}

void NameContainer::ClearNameValues(const std::string& key) {
  std::unique_lock lock(mu_);
  MapNameValues[key].clear();
}

std::optional<std::string> NameContainer::GetInstance(const std::string& key) {
  auto name = GetName(key);
  if (!name) {
    log::ERROR(name.error());
    return std::nullopt;
  }
  return fmt::format("{}:{}", name->ip, name->port);
}

std::expected<void, std::string> NameContainer::FetchZkName(const std::string& connstr, const std::string& key,
                                                            const std::string& path) {
  log::INFOF("[NameContainer][FetchZkName] fetch name info from zk, shortname: {}, fullname: {}, connstr: {}", key,
             path, connstr);
  auto conn = pool_.GetZkInstance(connstr);
  if (!conn) {
    log::ERROR("get zk instance error", conn.error());
    return std::unexpected(conn.error());
  }
  // Listing and watch come from one call, so a child added while the nodes are being read still
  // fires the watch. A failure here returns before anything is stored, which keeps the key's
  // earlier names.
  auto listed = (*conn)->ChildrenW(path);
  if (!listed) {
    log::ERRORF("get children {} instance error, err :{}", path, listed.error());
    return std::unexpected(listed.error());
  }
  log::INFOF("[NameContainer][FetchZkName] get children {} instance success, children :[{}]", path,
             fmt::join(listed->children, " "));
  auto nodes = ReadChildNodes(
      **conn, path, listed->children,
      [](const std::string& full_name, const std::string& error) {
        log::ERROR("get child data err", error, full_name);
      },
      [](const std::string& full_name, const std::string& error) {
        log::ERROR("parse name node content error", full_name, error);
      });
  // Published before the watch thread starts: in the other order that thread could store a newer
  // list first and have it overwritten by this older one.
  SetNameBatch(key, nodes.fullNames, nodes.contents);
  StartWatchTask(connstr, key, path, std::move(listed->watch));
  return {};
}

// Reads and stores like FetchZkName but sets no watch, so the names are a snapshot until another
// fetch or setter changes them.
std::expected<void, std::string> NameContainer::FetchZkListName(const std::string& connstr, const std::string& key,
                                                                const std::string& path) {
  auto conn = pool_.GetZkInstance(connstr);
  if (!conn) {
    log::ERROR("[name_container][FetchZkName] get zk instance error, connStr=", connstr);
    return std::unexpected(conn.error());
  }
  auto children = (*conn)->ListChildren(path);
  if (!children) {
    log::ERRORF("[name_container][FetchZkName] get children {} instance error={}", path, children.error());
    return std::unexpected(children.error());
  }
  auto nodes = ReadChildNodes(
      **conn, path, *children,
      [](const std::string& full_name, const std::string& error) {
        log::ERRORF("[name_container][FetchZkName] get child data error, fullNode={}, err={}", full_name, error);
      },
      [](const std::string& full_name, const std::string& error) {
        log::ERRORF("[name_container][FetchZkName] parse name node content error, fullNode={}, err={}", full_name,
                    error);
      });
  SetNameBatch(key, nodes.fullNames, nodes.contents);
  return {};
}

std::string NameContainer::Info() const {
  std::shared_lock lock(mu_);
  std::string out;
  for (const auto& [key, fullNames] : MapNameValues) {
    if (!out.empty()) out += ' ';
    out += key + ":[";
    for (size_t i = 0; i < fullNames.size(); ++i) {
      if (i > 0) out += ' ';
      const auto content = MapNNC.find(fullNames[i]);
      if (content == MapNNC.end()) {
        out += fullNames[i];
      } else {
        fmt::format_to(std::back_inserter(out), "{}={}:{}", fullNames[i], content->second.ip(), content->second.port());
      }
    }
    out += ']';
  }
  return out;
}

void NameContainer::StartWatchTask(std::string connstr, std::string key, std::string path,
                                   std::unique_ptr<ZkWatch> watch) {
  std::lock_guard lock(tasks_mu_);
  if (stopping_) return;
  // Tasks that have handed over to their successor are joined here; their
  // thread has nothing left to do.
  tasks_.remove_if([](const WatchTask& task) { return task.done->load(); });
  // Shared by the thread and its list entry. A thread calling from its own fetch still has its
  // flag at false, so the clean-up above cannot make it join itself.
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::jthread thread = base::StartNamedThread(
      "zk-watch", [this, connstr = std::move(connstr), key = std::move(key), path = std::move(path),
                   watch = std::move(watch), done](std::stop_token stop) mutable {
        try {
          auto event = watch->Wait(stop);
          // The watch held its session open; the fetch below takes whichever
          // session is current.
          watch.reset();
          if (event) {
            log::INFO("cat watcher", *event);
            // On failure the key is left to the periodic re-read.
            (void)FetchZkName(connstr, key, path);
          }
        } catch (const std::exception& e) {
          log::ERRORF("[NameContainer][watch] {} watch task failed: {}", key, e.what());
        }
        // Last step, also after an exception: once this is true, joining hardly waits.
        done->store(true);
      });
  tasks_.push_back({std::move(thread), std::move(done)});
}

void NameContainer::StopWatches() {
  std::list<WatchTask> tasks;
  {
    std::lock_guard lock(tasks_mu_);
    // Set under the same lock as the swap, so no task can be added between the two and left
    // unjoined. It is not cleared here, so later fetches still store names but start no watch.
    stopping_ = true;
    tasks.swap(tasks_);
  }
  // Asked all at once, so the threads wind down together; destroying the jthreads alone would stop
  // and wait for each in turn. Must not run on a watch thread, which would join itself.
  for (auto& task : tasks) task.thread.request_stop();
  // Joined outside the lock: a task in the middle of a fetch still calls
  // StartWatchTask, which now starts nothing.
  tasks.clear();
}

}  // namespace agent::discovery
