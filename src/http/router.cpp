#include "http/router.h"

#include <cstdio>
#include <exception>

#include <fmt/format.h>

#include "base/json.h"

namespace agent::http {

void Router::Get(const std::string& path, Handler handler) { Handle("GET", path, std::move(handler)); }

void Router::Post(const std::string& path, Handler handler) { Handle("POST", path, std::move(handler)); }

void Router::Handle(const std::string& method, const std::string& path, Handler handler) {
  routes_[path][method] = std::move(handler);
}

const Handler* Router::Find(const std::string& method, const std::string& path) const {
  auto at = routes_.find(path);
  if (at == routes_.end()) return nullptr;
  auto handler = at->second.find(method);
  return handler == at->second.end() ? nullptr : &handler->second;
}

void Router::Serve(const httplib::Request& request, httplib::Response& response) const {
  if (const Handler* handler = Find(request.method, request.path)) {
    try {
      (*handler)(request, response);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[http] handler failed: %s %s: %s\n", request.method.c_str(), request.path.c_str(),
                   e.what());
      response = httplib::Response{};
      response.status = 500;
    } catch (...) {
      std::fprintf(stderr, "[http] handler failed: %s %s\n", request.method.c_str(), request.path.c_str());
      response = httplib::Response{};
      response.status = 500;
    }
    return;
  }

  const std::string& path = request.path;
  const std::string other = !path.empty() && path.back() == '/' ? path.substr(0, path.size() - 1) : path + "/";
  if (!other.empty() && Find(request.method, other) != nullptr) {
    // The query string travels with the redirect.
    const auto query = request.target.find('?');
    const std::string location = query == std::string::npos ? other : other + request.target.substr(query);
    response.status = request.method == "GET" ? 301 : 307;
    response.set_header("Location", location);
    return;
  }
  AnswerText(response, 404, kNotFound);
}

void Router::Install(httplib::Server& server) const {
  const auto serve = [this](const httplib::Request& request, httplib::Response& response) { Serve(request, response); };
  // One catch-all per method the server reads requests for; the router
  // decides everything else.
  server.Get(".*", serve);
  server.Post(".*", serve);
  server.Put(".*", serve);
  server.Patch(".*", serve);
  server.Delete(".*", serve);
  server.Options(".*", serve);
}

void AnswerJson(httplib::Response& response, int status, const nlohmann::ordered_json& value) {
  response.status = status;
  response.set_content(base::DumpJson(value), std::string(kJsonType));
}

void AnswerText(httplib::Response& response, int status, std::string_view text) {
  response.status = status;
  response.set_content(std::string(text), std::string(kTextType));
}

}  // namespace agent::http
