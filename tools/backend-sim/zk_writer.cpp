/*
 * Wraps a ZooKeeper client handle for creating, overwriting and deleting nodes synchronously. Open
 * returns a writer only once its session is connected, and the destructor closes that session,
 * which removes its ephemeral nodes. Errors come back as text naming the operation and the path.
 */
#include "zk_writer.h"

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "name_node.pb.h"

namespace agent::sim {
namespace {

using namespace std::chrono_literals;

constexpr int kSessionTimeoutMs = 10000;

void IgnoreEvent(zhandle_t*, int, int, const char*, void*) {}
// The stand-in's sessions keep quiet: the tests and the demo look at the
// agent's behaviour, not at this client's reconnection attempts.
void DropClientLog(const char*) {}

std::unexpected<std::string> Failure(const char* what, const std::string& path, int rc) {
  return std::unexpected(std::string(what) + " " + path + ": " + zerror(rc));
}

}  // namespace

std::string NameNodeData(const std::string& ip, uint32_t port) {
  nameservice::NameNodeContent content;
  content.set_ip(ip);
  content.set_port(port);
  return content.SerializeAsString();
}

std::expected<std::unique_ptr<ZkWriter>, std::string> ZkWriter::Open(const std::string& connstr,
                                                                     std::chrono::milliseconds timeout) {
  // Cleared so that the message below reports an error set by the init call, not an older one.
  errno = 0;
  zhandle_t* zh = zookeeper_init2(connstr.c_str(), IgnoreEvent, kSessionTimeoutMs, nullptr, nullptr, 0, DropClientLog);
  if (zh == nullptr) return std::unexpected("zookeeper " + connstr + ": " + std::strerror(errno));
  // The writer owns the handle from here on, so the timeout return below closes it too.
  std::unique_ptr<ZkWriter> writer(new ZkWriter(zh));
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The init call returns before the session exists; the client's own threads connect in the
  // background, so the state is polled.
  while (zoo_state(zh) != ZOO_CONNECTED_STATE) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected("zookeeper " + connstr + ": no session within the time limit");
    }
    std::this_thread::sleep_for(10ms);
  }
  return writer;
}

ZkWriter::~ZkWriter() { zookeeper_close(zh_); }

std::expected<std::string, std::string> ZkWriter::Create(const std::string& path, const std::string& data,
                                                         NodeKind kind) {
  // Creates the missing parents as persistent nodes, starting after the leading slash: "/a/b/c"
  // makes "/a" and then "/a/b". A parent that already exists is fine.
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    const std::string parent = path.substr(0, slash);
    const int rc = zoo_create(zh_, parent.c_str(), nullptr, -1, &ZOO_OPEN_ACL_UNSAFE, 0, nullptr, 0);
    if (rc != ZOK && rc != ZNODEEXISTS) return Failure("create", parent, rc);
  }
  const int flags = kind == NodeKind::kEphemeralSequential ? (ZOO_EPHEMERAL | ZOO_SEQUENCE) : 0;
  // A sequential node gets ten digits appended to its path; the 32 extra bytes hold them and the
  // terminator.
  std::vector<char> created(path.size() + 32);
  const int rc = zoo_create(zh_, path.c_str(), data.data(), static_cast<int>(data.size()), &ZOO_OPEN_ACL_UNSAFE, flags,
                            created.data(), static_cast<int>(created.size()));
  if (rc != ZOK) return Failure("create", path, rc);
  return std::string(created.data());
}

std::expected<void, std::string> ZkWriter::Set(const std::string& path, const std::string& data) {
  // Version -1 overwrites whatever version the node has.
  const int rc = zoo_set(zh_, path.c_str(), data.data(), static_cast<int>(data.size()), -1);
  if (rc != ZOK) return Failure("set", path, rc);
  return {};
}

// Works depth first, because ZooKeeper refuses to delete a node that has children. A node that is
// already gone counts as deleted, even if it vanishes between the listing and the delete.
std::expected<void, std::string> ZkWriter::DeleteTree(const std::string& path) {
  String_vector children{};
  int rc = zoo_get_children(zh_, path.c_str(), 0, &children);
  if (rc == ZNONODE) return {};
  if (rc != ZOK) return Failure("list", path, rc);
  // The names are copied so that the client's vector can be freed before the recursion, which may
  // return early.
  std::vector<std::string> names(children.data, children.data + children.count);
  deallocate_String_vector(&children);
  for (const auto& name : names) {
    if (auto deleted = DeleteTree(path + "/" + name); !deleted) return deleted;
  }
  rc = zoo_delete(zh_, path.c_str(), -1);
  if (rc != ZOK && rc != ZNONODE) return Failure("delete", path, rc);
  return {};
}

}  // namespace agent::sim
