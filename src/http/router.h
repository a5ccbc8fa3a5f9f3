// Request routing of the agent's HTTP listeners.
//
// A route is a method and an exact path. A request whose path differs from a
// route of its method only by a trailing slash is redirected there (301 for
// GET, 307 for any other method, so a client repeats a POST with its body);
// any other request without a route, a known path called with another method
// included, is answered 404 with the text "404 page not found". A handler
// that throws is answered 500 with an empty body, the failure is written to
// standard error and the listener carries on. Requests are not logged.
//
// Routes are added before the router serves; serving is then read-only and
// safe from any number of connection threads.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace agent::http {

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

inline constexpr std::string_view kJsonType = "application/json; charset=utf-8";
inline constexpr std::string_view kTextType = "text/plain; charset=utf-8";
inline constexpr std::string_view kNotFound = "404 page not found";

class Router {
 public:
  void Get(const std::string& path, Handler handler);
  void Post(const std::string& path, Handler handler);
  void Handle(const std::string& method, const std::string& path, Handler handler);

  // Answers one request.
  void Serve(const httplib::Request& request, httplib::Response& response) const;

  // Makes `server` answer every request through this router, which must
  // outlive the server's serving.
  void Install(httplib::Server& server) const;

 private:
  const Handler* Find(const std::string& method, const std::string& path) const;

  std::map<std::string, std::map<std::string, Handler>> routes_;  // path -> method -> handler
};

// Sets status, content type and body: JSON as the agent writes it (keys in
// the order of `value`, one number rule) or plain text.
void AnswerJson(httplib::Response& response, int status, const nlohmann::ordered_json& value);
void AnswerText(httplib::Response& response, int status, std::string_view text);

}  // namespace agent::http
