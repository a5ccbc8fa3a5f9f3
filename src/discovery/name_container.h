// The name-service container: the servers of each service key as read from
// ZooKeeper.
//
// A backend service registers each of its servers as a child node of its
// service path; the node's data is a NameNodeContent record (ip, port). The
// container maps a service key ("transferns", ...) to the full paths of the
// key's current servers, and each path ever read to its record. Fetching a
// key replaces its list whole; FetchZkName also leaves a watch task behind
// that fetches the key again when the children change.
//
// Lookups (GetName, GetNameBatch, GetInstance) read only the container and
// never block on ZooKeeper. Thread-safe: one reader-writer lock guards both
// maps and is never held during a ZooKeeper call; concurrent writers of one
// key are resolved by the last replacement.
//
// Watch tasks run until their event, or until the container is destroyed
// (or StopWatches is called): the agent never stops them, tests do.
#pragma once

#include <atomic>
#include <expected>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/rand.h"
#include "discovery/name_service.h"
#include "discovery/zk_session.h"
#include "name_node.pb.h"

namespace agent::discovery {

using NameNodeContent = nameservice::NameNodeContent;

// Decodes a node's data; fails when it is not a record, lacks ip or port, or
// has an empty ip or port 0.
[[nodiscard]] std::expected<NameNodeContent, std::string> DecodeNameNode(const std::string& data);

class NameContainer final : public NameService {
 public:
  // Sessions come from `pool`, which must outlive the container; `random`
  // picks GetName's server.
  explicit NameContainer(ZkConnPool& pool, base::Random& random = base::SystemRandom());
  ~NameContainer() override;  // ends the watch tasks
  NameContainer(const NameContainer&) = delete;
  NameContainer& operator=(const NameContainer&) = delete;

  // Replaces the key's list with `fullNames` and records their contents
  // (position by position; an empty list on either side leaves the key
  // with no server).
  void SetNameBatch(const std::string& key, const std::vector<std::string>& fullNames,
                    const std::vector<NameNodeContent>& contents);

  // One server of the key, picked at random. Errors: "shortname to zk node
  // empty" (key never fetched), "shortname length to zk node empty" (no
  // server), "no full name", "no name node".
  [[nodiscard]] std::expected<NameNode, std::string> GetName(const std::string& key) const;

  // Every server of the key in list order; the first two errors of GetName.
  std::expected<std::vector<NameNode>, std::string> GetNameBatch(const std::string& key) override;

  // Appends one server to the key (no duplicate check).
  void SetName(const std::string& key, const std::string& full_name, const NameNodeContent& content);
  // The key keeps no server.
  void ClearNameValues(const std::string& key);

  // "ip:port" of one server of the key; logs GetName's error and gives
  // nullopt.
  std::optional<std::string> GetInstance(const std::string& key) override;

  // Reads the children of `path` on the session of `connstr`, replaces the
  // key's list with the readable ones and starts a watch task that fetches
  // again after the next change. On error the key's list stays as it was.
  std::expected<void, std::string> FetchZkName(const std::string& connstr, const std::string& key,
                                               const std::string& path);
  // The same read without a watch.
  std::expected<void, std::string> FetchZkListName(const std::string& connstr, const std::string& key,
                                                   const std::string& path);

  // The contents for the log: "key:[path=ip:port ...] ..." in key order.
  std::string Info() const;

  // Ends the watch tasks and starts no more.
  void StopWatches();

 private:
  struct WatchTask {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void StartWatchTask(std::string connstr, std::string key, std::string path, std::unique_ptr<ZkWatch> watch);

  ZkConnPool& pool_;
  base::Random& random_;

  mutable std::shared_mutex mu_;
  std::map<std::string, NameNodeContent> MapNNC;                  // full path -> record; guarded by mu_
  std::map<std::string, std::vector<std::string>> MapNameValues;  // key -> full paths; guarded by mu_

  std::mutex tasks_mu_;
  bool stopping_ = false;       // guarded by tasks_mu_
  std::list<WatchTask> tasks_;  // guarded by tasks_mu_
};

}  // namespace agent::discovery
