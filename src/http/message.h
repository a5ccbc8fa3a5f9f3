// One HTTP request as the routes see it, and the answer they fill in.
//
// The listener reads the request whole (bounded in size and time) before a
// route runs, and writes the answer once the route returns; routes never
// touch the connection.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace agent::http {

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string target;  // as sent: path and query
  std::string path;    // the target's path, percent-decoded
  std::vector<std::pair<std::string, std::string>> params;  // the query, decoded, in order
  std::string body;
  std::string body_error;   // why the body could not be read whole; empty when it was
  std::string remote_addr;  // the peer's address without its port

  // The first value of query parameter `name`, "" when there is none.
  std::string Param(std::string_view name) const;
  bool HasParam(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::string body;
  std::string content_type;  // no Content-Type header when empty
  std::vector<std::pair<std::string, std::string>> headers;

  void SetHeader(std::string name, std::string value);
  void SetContent(std::string text, std::string_view type);
};

// Fills method, target, path and params of a request from its request line.
Request ParseTarget(std::string method, std::string target);

// %XX sequences decoded; with `plus_is_space` (query parts) '+' is a blank.
// A malformed sequence stays as it is.
std::string DecodePercent(std::string_view text, bool plus_is_space);

}  // namespace agent::http
