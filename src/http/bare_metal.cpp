/*
 * Relays requests from mini hosts to the backend and turns the outcome into a JSON result. The
 * POST handlers share one path: stop if the body was not read, parse it where its content matters
 * or must be valid, call transfer_ or hbs_, then answer 200 or 400. The name the backend sees is
 * fixed here, not taken from the peer. Handlers can run on several worker threads at once and
 * share no changing state of their own but the atomic failure counter.
 */
#include "http/bare_metal.h"

#include <fmt/format.h>

#include "backend/wire_forms.h"
#include "config/config.h"
#include "http/push.h"
#include "log/log.h"

namespace agent::http {
namespace {

using nlohmann::ordered_json;

// ordered_json writes keys in insertion order, so "Message" has to come before "RetCode" to keep
// the byte order the header promises.
ordered_json Result(std::string_view message, int code) {
  return ordered_json{{"Message", message}, {"RetCode", code}};
}

// A repeated field as a JSON list, null when empty.
template <typename List, typename ToJson>
ordered_json ListOrNull(const List& items, ToJson to_json) {
  if (items.empty()) return nullptr;
  ordered_json out = ordered_json::array();
  for (const auto& item : items) out.push_back(to_json(item));
  return out;
}

}  // namespace

void BareMetalRoutes::Upload(const Request& request, Response& response) {
  if (RefuseUnreadBody(request, response, "Upload4MiniHost")) return;
  tellurix3::TransferRequest upload;
  if (auto read = backend::FromJsonText(request.body, upload); !read) {
    log::ERRORF("[http][Upload4MiniHost] Invalid data Format: {}", read.error());
    AnswerJson(response, 400, Result(kMsgInvalidFormat, kRetInvalidFormat));
    return;
  }
  const std::string session = upload.sessionid();
  const int total = upload.metricvalues_size();
  // Once the body has parsed, answers built here also carry the session and the number of values
  // received, even when one is refused and none is forwarded.
  auto result = [&](std::string_view message, int code) {
    return ordered_json{{"Message", message}, {"RetCode", code}, {"SessionId", session}, {"Total", total}};
  };
  // Overwrites any address in the body. Done before the sending, so the failure log below shows
  // the address the backend was given.
  upload.set_ip(config::Current()->Ip + "-minihost");
  for (const auto& value : upload.metricvalues()) {
    // The first refused value ends the request with its own message and code, and nothing is
    // forwarded. With three values of which the second is bad, the third is not looked at.
    if (auto refused = CheckValue(value, /*strict=*/false)) {
      log::ERRORF("[http][Upload4MiniHost]{}, check data failed, {}, data: {}", session, "", backend::ToLogText(value));
      // Of the refusals in this loop only a bad timestamp raises the counter; the others are just
      // logged and answered.
      if (refused->code == kRetTimestampInvalid) third_part_failed_.fetch_add(1);
      AnswerJson(response, 400, result(refused->message, refused->code));
      return;
    }
  }
  if (auto sent = transfer_.ThirdPartUpload(upload, 0); !sent.status) {
    third_part_failed_.fetch_add(1);
    log::ERRORF("[Upload4MiniHost]{}, {} ThirdPartUpload failed, err: {}", upload.sessionid(), upload.ip(),
                sent.status.error());
    // On failure the transfer client's own result is the answer; only a success uses the one built
    // above.
    AnswerJson(response, 400, sent.result);
    return;
  }
  AnswerJson(response, 200, result(kMsgOk, 0));
}

void BareMetalRoutes::Heartbeat(const Request& request, Response& response) {
  if (RefuseUnreadBody(request, response, "Heartbeat4MiniHost")) return;
  tellurix3::HeartbeatAliveRequest alive;
  if (auto read = backend::FromJsonText(request.body, alive); !read) {
    log::ERRORF("[http][Heartbeat4MiniHost] Invalid data Format: {}", read.error());
    AnswerJson(response, 400, Result(kMsgInvalidFormat, kRetInvalidFormat));
    return;
  }
  if (auto sent = hbs_.MineHeartbeatAlive(alive.count(), config::Current()->Ip + "-mini"); !sent) {
    log::ERRORF("[http][Heartbeat4MiniHost] Send heartbeat info failed, err: {}", sent.error());
    AnswerJson(response, 400, Result(kMsgInvalidFormat, kRetHeartbeatFailed));
    return;
  }
  AnswerJson(response, 200, Result(kMsgOk, 0));
}

void BareMetalRoutes::Process(const Request& request, Response& response) {
  if (RefuseUnreadBody(request, response, "ProcessCollectTask4MiniHost")) return;
  // Read for validity only.
  tellurix3::AgentHeartbeatRequest asked;
  if (auto read = backend::FromJsonText(request.body, asked); !read) {
    log::ERRORF("[http][ProcessCollectTask4MiniHost] Invalid data Format: {}", read.error());
    AnswerJson(response, 400, Result(kMsgInvalidFormat, kRetInvalidFormat));
    return;
  }
  // The parsed body plays no part in the lookup; the address alone selects what comes back.
  auto items = hbs_.MinePlugins(config::Current()->Ip + "-mini");
  if (!items) {
    log::ERRORF("[http][ProcessCollectTask4MiniHost] Send heartbeat info failed, err: {}", items.error());
    AnswerJson(response, 400, Result(kMsgInvalidFormat, kRetHeartbeatFailed));
    return;
  }
  // Through ListOrNull an empty list goes out as null, so a reader of "Port" and "Process" must
  // accept null as well as an array.
  AnswerJson(response, 200,
             ordered_json{{"Message", kMsgOk},
                          {"Port", ListOrNull(items->monitorports(), [](uint32_t port) { return port; })},
                          {"Process", ListOrNull(items->monitorprocesses(),
                                                 [](const auto& process) { return backend::ToJson(process); })},
                          {"RetCode", 0}});
}

void BareMetalRoutes::KernelLogRules(const Request& request, Response& response) {
  if (RefuseUnreadBody(request, response, "KLogConfMiniHost")) return;
  // The body is not parsed here; the fixed name selects the rules, the same for every caller.
  auto rules = hbs_.MineKernelLogKeywords("minihost");
  if (!rules) {
    log::ERRORF("[http][KLogConfMiniHost] get raw data error: {}", rules.error());
    AnswerJson(response, 400, Result(kMsgErrorData, kRetErrorData));
    return;
  }
  AnswerJson(response, 200, ordered_json{{"DataSet", backend::ToJson(*rules)}, {"Message", kMsgOk}, {"RetCode", 0}});
}

void BareMetalRoutes::Register(Router& router) {
  router.Get("/host", [](const Request&, Response& response) {
    AnswerJson(response, 200, config::Current()->Ip);
  });
  // The POST routes wait on the backend.
  router.Post(
      "/upload", [this](const auto& request, auto& response) { Upload(request, response); }, Lane::kSlow);
  router.Post(
      "/heartbeat", [this](const auto& request, auto& response) { Heartbeat(request, response); }, Lane::kSlow);
  router.Post(
      "/process", [this](const auto& request, auto& response) { Process(request, response); }, Lane::kSlow);
  router.Post(
      "/klog", [this](const auto& request, auto& response) { KernelLogRules(request, response); }, Lane::kSlow);
}

std::string ServeBareMetal(const Router& router, const std::string& address) {
  // Local to this call, so no other code can stop it: the function blocks until binding or serving
  // fails. The idle limit lets a peer stay silent for ten minutes between requests.
  Listener listener(router, ListenerOptions{.idle = std::chrono::seconds(600)});
  std::string error;
  if (auto bound = listener.Bind(address); !bound) {
    error = bound.error();
  } else {
    error = listener.Serve();
  }
  log::ERRORF("[http][startHttp4BareMetal] http server listen {} failed, err: {}", address, error);
  return error;
}

}  // namespace agent::http
