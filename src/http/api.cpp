/*
 * Answers requests about the running agent from the sources handed in and from the process-wide
 * configuration. RegisterApi only fills the router; the stored handlers do the work later, reading
 * their sources afresh at each request. Apart from the reload, the handlers built by SetFromAddr
 * are the ones that change the configuration, and they first check the peer with IsLoopbackPeer.
 */
#include "http/api.h"

#include <arpa/inet.h>

#include <cstring>
#include <map>
#include <string>

#include <prometheus/text_serializer.h>

#include "base/build_commit.h"
#include "base/version.h"
#include "config/config.h"
#include "config/config_json.h"
#include "metrics/catalogue.h"

namespace agent::http {
namespace {

using nlohmann::ordered_json;

constexpr char kExpositionType[] = "text/plain; version=0.0.4; charset=utf-8";

// Answers the running value of a setting after replacing it with ?addr=.
Handler SetFromAddr(std::function<void(config::GlobalConfig&, const std::string&)> set) {
  return [set = std::move(set)](const Request& request, Response& response) {
    // Checked before config::Update, so a refused peer changes nothing.
    if (!IsLoopbackPeer(request.remote_addr)) {
      AnswerText(response, 403, "403 forbidden: this route answers local peers only");
      return;
    }
    const std::string addr = request.Param("addr");
    config::Update([&](config::GlobalConfig& c) { set(c, addr); });
    AnswerJson(response, 200, addr);
  };
}

}  // namespace

// Text that parses as neither kind of address, the empty string included, counts as not loopback.
bool IsLoopbackPeer(const std::string& address) {
  in_addr v4{};
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, address.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

ordered_json RouteList() {
  const std::map<std::string, std::string> routes{
      {"/api/config", "查看配置文件"},
      {"/api/collect", "查看所有的监控项"},
      {"/api/metrics", "获取监控数据"},
      {"/api/update", "上传监控数据"},
      {"/api/upload", "上传监控数据(新)"},
      {"/api/stats", "查看统计信息"},
      {"/api/version", "查看版本信息"},
      {"/api/reload", "重新加载配置"},
      {"/api/cache", "缓存查询"},
      {"/debug/pprof", "pprof性能检测"},
      {"/debug/transfer", "用于配置动态修改调试"},
      {"/debug/zk", "用于配置动态修改zk地址"},
  };
  ordered_json out = ordered_json::object();
  // ordered_json keeps insertion order and the map yields its keys sorted; together they fix the
  // order of the answer.
  for (const auto& [path, text] : routes) out[path] = text;
  return out;
}

void RegisterApi(Router& router, ApiSources sources) {
  router.Get("/api",
             [](const Request&, Response& response) { AnswerJson(response, 200, RouteList()); });
  router.Get("/debug/transfer",
             SetFromAddr([](config::GlobalConfig& c, const std::string& addr) { c.Transfer.Ns = addr; }));
  router.Get("/debug/zk", SetFromAddr([](config::GlobalConfig& c, const std::string& addr) { c.Zk = addr; }));
  router.Get("/api/config", [](const Request&, Response& response) {
    response.status = 200;
    response.SetContent(config::ConfigJson(*config::Current()), kJsonType);
  });
  router.Get("/api/collect", [](const Request&, Response& response) {
    AnswerJson(response, 200, metrics::MetricOverviewJson());
  });
  router.Get("/api/version", [](const Request&, Response& response) {
    AnswerJson(response, 200, ordered_json{{"commitNo", BuildCommit()}, {"status", "running"}, {"version", kVersion}});
  });
  // The handler holds its own copy of the function, because sources is gone once RegisterApi
  // returns.
  router.Get("/api/stats", [stats = sources.stats](const Request&, Response& response) {
    AnswerJson(response, 200, stats());
  });
  // On the slow lane a long reload does not occupy the quick workers. The "ok" means only that
  // reload() returned, as it reports no outcome.
  router.Get(
      "/api/reload",
      [reload = sources.reload](const Request&, Response& response) {
        reload();
        AnswerText(response, 200, "ok");
      },
      Lane::kSlow);
  router.Get("/api/metrics", [registry = sources.registry](const Request&, Response& response) {
    response.status = 200;
    response.SetContent(prometheus::TextSerializer{}.Serialize(registry->Collect()), kExpositionType);
  });
  router.Get("/api/cache", [proc = sources.proc_cache, disk = sources.disk_cache](const Request& request,
                                                                                  Response& response) {
    const std::string type = request.Param("type");
    if (type == "proc") {
      AnswerJson(response, 200, proc());
    } else if (type == "disk") {
      AnswerJson(response, 200, disk());
    } else {
      AnswerJson(response, 200, "No this Map");
    }
  });
}

}  // namespace agent::http
