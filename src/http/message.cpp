/*
 * Splits a request target into its path and its query parameters and decodes the percent escapes
 * in both. ParseTarget cuts at '?', '&' and '=' first and decodes each piece afterwards, so an
 * escaped separator stays part of the data. Param and HasParam search the resulting list in order,
 * and the Response setters fill in the answer.
 */
#include "http/message.h"

#include <algorithm>

namespace agent::http {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string Request::Param(std::string_view name) const {
  const auto found = std::ranges::find(params, name, &std::pair<std::string, std::string>::first);
  return found == params.end() ? std::string() : found->second;
}

bool Request::HasParam(std::string_view name) const {
  return std::ranges::find(params, name, &std::pair<std::string, std::string>::first) != params.end();
}

// Appends without looking for an earlier entry, so setting one name twice leaves both in the list.
void Response::SetHeader(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
}

void Response::SetContent(std::string text, std::string_view type) {
  body = std::move(text);
  content_type = type;
}

std::string DecodePercent(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+' && plus_is_space) {
      out += ' ';
      continue;
    }
    // Both digits must lie inside the text: "%41" becomes 4 * 16 + 1 = 65, 'A', while a trailing
    // "%4" is copied as it stands.
    if (c == '%' && i + 2 < text.size()) {
      const int high = HexDigit(text[i + 1]);
      const int low = HexDigit(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += c;
  }
  return out;
}

Request ParseTarget(std::string method, std::string target) {
  Request request;
  request.method = std::move(method);
  const auto query_at = target.find('?');
  request.path = DecodePercent(std::string_view(target).substr(0, query_at), /*plus_is_space=*/false);
  if (query_at != std::string::npos) {
    std::string_view query = std::string_view(target).substr(query_at + 1);
    while (!query.empty()) {
      const auto amp = query.find('&');
      const std::string_view part = query.substr(0, amp);
      query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
      // "a=1&&b=2" gives two parameters, with no empty one between them.
      if (part.empty()) continue;
      const auto eq = part.find('=');
      std::string key = DecodePercent(part.substr(0, eq), true);
      // "flag" and "flag=" both give an empty value; "a=b=c" splits at the first '=' and gives
      // "b=c".
      std::string value = eq == std::string_view::npos ? std::string() : DecodePercent(part.substr(eq + 1), true);
      request.params.emplace_back(std::move(key), std::move(value));
    }
  }
  // Moved only now, because the views used above point into target.
  request.target = std::move(target);
  return request;
}

}  // namespace agent::http
