/*
 * Maps a method and exact path to a handler and runs it. Registration fills a nested map, and both
 * Serve and LaneOf look requests up through Find, so the lane chosen for a request belongs to the
 * same route that later answers it. Serve turns exceptions from handlers into an answer, then
 * tries the trailing-slash twin of an unknown path before giving up.
 */
#include "http/router.h"

#include <cstdio>
#include <exception>

#include <fmt/format.h>

#include "base/json.h"
#include "log/escape.h"

namespace agent::http {
namespace {

// The method, path and failure text may all come from the peer.
void ReportFailure(const Request& request, std::string_view what) {
  fmt::print(stderr, "[http] handler failed: {} {}: {}\n", log::Escaped(request.method), log::Escaped(request.path),
             log::Escaped(what));
  std::fflush(stderr);
}

}  // namespace

void Router::Get(const std::string& path, Handler handler, Lane lane) {
  Handle("GET", path, std::move(handler), lane);
}

void Router::Post(const std::string& path, Handler handler, Lane lane) {
  Handle("POST", path, std::move(handler), lane);
}

void Router::Handle(const std::string& method, const std::string& path, Handler handler, Lane lane) {
  // Registering the same method and path again replaces the earlier route.
  routes_[path][method] = Route{std::move(handler), lane};
}

const Router::Route* Router::Find(const std::string& method, const std::string& path) const {
  // Uses find, not operator[], so unknown paths sent by clients do not grow the table.
  auto at = routes_.find(path);
  if (at == routes_.end()) return nullptr;
  auto route = at->second.find(method);
  return route == at->second.end() ? nullptr : &route->second;
}

Lane Router::LaneOf(const Request& request) const {
  const Route* route = Find(request.method, request.path);
  return route == nullptr ? Lane::kQuick : route->lane;
}

void Router::Serve(const Request& request, Response& response) const {
  if (const Route* route = Find(request.method, request.path)) {
    try {
      route->handler(request, response);
    } catch (const std::exception& e) {
      ReportFailure(request, e.what());
      // Starts from a fresh response, so headers or body the handler had already set do not go out
      // with the 500.
      response = Response{};
      response.status = 500;
    } catch (...) {
      ReportFailure(request, "unknown exception");
      response = Response{};
      response.status = 500;
    }
    return;
  }

  const std::string& path = request.path;
  // "/a/" is tried as "/a", and "/a" as "/a/". A lone "/" becomes empty, which the next test
  // skips.
  const std::string other = !path.empty() && path.back() == '/' ? path.substr(0, path.size() - 1) : path + "/";
  if (!other.empty() && Find(request.method, other) != nullptr) {
    // The query string travels with the redirect.
    const auto query = request.target.find('?');
    const std::string location = query == std::string::npos ? other : other + request.target.substr(query);
    response.status = request.method == "GET" ? 301 : 307;
    response.SetHeader("Location", location);
    return;
  }
  AnswerText(response, 404, kNotFound);
}

void AnswerJson(Response& response, int status, const nlohmann::ordered_json& value) {
  response.status = status;
  response.SetContent(base::DumpJson(value), kJsonType);
}

void AnswerText(Response& response, int status, std::string_view text) {
  response.status = status;
  response.SetContent(std::string(text), kTextType);
}

}  // namespace agent::http
