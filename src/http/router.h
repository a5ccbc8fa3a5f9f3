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
// Each route runs in one of two lanes of the listener's worker threads:
// kQuick for routes that only read the agent's own state, kSlow for routes
// that wait on something outside (the backend, a reload, a profile), so that
// the quick routes still answer while every slow worker waits.
//
// Routes are added before the router serves; serving is then read-only and
// safe from any number of threads.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "http/message.h"

namespace agent::http {

using Handler = std::function<void(const Request&, Response&)>;

enum class Lane { kQuick, kSlow };

inline constexpr std::string_view kJsonType = "application/json; charset=utf-8";
inline constexpr std::string_view kTextType = "text/plain; charset=utf-8";
inline constexpr std::string_view kNotFound = "404 page not found";

class Router {
 public:
  void Get(const std::string& path, Handler handler, Lane lane = Lane::kQuick);
  void Post(const std::string& path, Handler handler, Lane lane = Lane::kQuick);
  void Handle(const std::string& method, const std::string& path, Handler handler, Lane lane = Lane::kQuick);

  // Answers one request.
  void Serve(const Request& request, Response& response) const;
  // The lane the request's route runs in (kQuick without a route).
  Lane LaneOf(const Request& request) const;

 private:
  struct Route {
    Handler handler;
    Lane lane;
  };
  const Route* Find(const std::string& method, const std::string& path) const;

  std::map<std::string, std::map<std::string, Route>> routes_;  // path -> method -> route
};

// Sets status, content type and body: JSON as the agent writes it (keys in
// the order of `value`, one number rule) or plain text.
void AnswerJson(Response& response, int status, const nlohmann::ordered_json& value);
void AnswerText(Response& response, int status, std::string_view text);

}  // namespace agent::http
