/*
 * Parses JSON text into a configuration record in two passes. TreeBuilder first collects the
 * reader's events into a Node tree; DecodeMembers then walks the tree, finds the field for each
 * key through the shared key list and lets the Decode overload of the field's type check and store
 * the value. Sections lead back into DecodeMembers, so the walk follows the nesting of the
 * document. The first error ends the work and comes back as text that names the field by its path.
 * Keys that match no field are ignored.
 */
#include "config/parse.h"

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/fields.h"

namespace agent::config {
namespace {

// Nesting deeper than this is not a configuration; refusing it keeps the
// recursive walk below off the end of the stack.
constexpr std::size_t kMaxDepth = 1000;

// A parsed JSON value. Unlike nlohmann::json it keeps every object member in
// document order, duplicates included, so that the last spelling of a key
// wins, and keeps the literal text of numbers for error messages.
struct Node {
  // Only declared here, because a member holds a Node and Node must be complete first.
  struct Member;
  enum class Kind { kNull, kBool, kInt, kUint, kFloat, kString, kArray, kObject };

  // Tells which of the value fields below is meaningful; the others keep their defaults.
  Kind kind = Kind::kNull;
  bool boolean = false;
  int64_t integer = 0;
  uint64_t uinteger = 0;
  double real = 0;
  std::string text{};  // a string's value, or a number's literal
  std::vector<Node> items{};
  std::vector<Member> members;  // initialised at each use: Member is not complete here
};

struct Node::Member {
  std::string key;
  Node value;
};

// Builds a Node tree from nlohmann's SAX events.
class TreeBuilder {
 public:
  using Json = nlohmann::json;

  bool null() { return Add(Node{}) != nullptr; }
  bool boolean(bool value) {
    Node node{.kind = Node::Kind::kBool, .boolean = value, .members = {}};
    return Add(std::move(node)) != nullptr;
  }
  // The reader sends negative whole numbers here and the rest to number_unsigned, so a plain 5 is
  // a kUint.
  bool number_integer(Json::number_integer_t value) {
    Node node{.kind = Node::Kind::kInt, .integer = value, .text = fmt::format("{}", value), .members = {}};
    return Add(std::move(node)) != nullptr;
  }
  bool number_unsigned(Json::number_unsigned_t value) {
    Node node{.kind = Node::Kind::kUint, .uinteger = value, .text = fmt::format("{}", value), .members = {}};
    return Add(std::move(node)) != nullptr;
  }
  // Whole numbers too large for 64 bits arrive here as well; the literal lets the error text show
  // them as written.
  bool number_float(Json::number_float_t value, const Json::string_t& literal) {
    Node node{.kind = Node::Kind::kFloat, .real = value, .text = literal, .members = {}};
    return Add(std::move(node)) != nullptr;
  }
  bool string(Json::string_t& value) {
    Node node{.kind = Node::Kind::kString, .text = std::move(value), .members = {}};
    return Add(std::move(node)) != nullptr;
  }
  bool binary(Json::binary_t&) { return false; }  // never produced by the JSON reader
  bool start_object(std::size_t) { return Open(Node::Kind::kObject); }
  bool key(Json::string_t& key) {
    // Held until the value arrives. Add moves it into the member as soon as a nested container
    // opens, so the keys inside can reuse this slot.
    key_ = std::move(key);
    return true;
  }
  bool end_object() { return Close(); }
  bool start_array(std::size_t) { return Open(Node::Kind::kArray); }
  bool end_array() { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& e) {
    // Drop the library's "[json.exception.parse_error.101] " tag.
    std::string_view what = e.what();
    if (auto tag_end = what.find("] "); !what.empty() && what.front() == '[' && tag_end != what.npos) {
      what.remove_prefix(tag_end + 2);
    }
    // Copies the text, because the view points into the exception.
    error_ = what;
    return false;
  }

  Node& root() { return root_; }
  const std::string& error() const { return error_; }

 private:
  // Places a finished value in the open container (or as the root) and
  // returns where it now lives.
  Node* Add(Node node) {
    if (open_.empty()) {
      root_ = std::move(node);
      return &root_;
    }
    // The new value goes to the innermost container: arrays append it as an item, objects pair it
    // with the pending key.
    Node& parent = *open_.back();
    if (parent.kind == Node::Kind::kArray) return &parent.items.emplace_back(std::move(node));
    return &parent.members.emplace_back(Node::Member{std::move(key_), std::move(node)}).value;
  }

  // Only the innermost open container grows, so the pointers to its
  // ancestors stay valid.
  bool Open(Node::Kind kind) {
    // The 1001st open level is refused. Returning false stops the reader, and ParseConfig then
    // returns this text.
    if (open_.size() >= kMaxDepth) {
      error_ = fmt::format("nesting deeper than {} levels", kMaxDepth);
      return false;
    }
    open_.push_back(Add(Node{.kind = kind, .members = {}}));
    return true;
  }

  bool Close() {
    open_.pop_back();
    return true;
  }

  Node root_;
  // The path from the root to the innermost open container, as pointers into the tree; the first
  // one points at root_, so the builder must stay in place while parsing.
  std::vector<Node*> open_;
  std::string key_;
  std::string error_;
};

using Status = std::expected<void, std::string>;

std::string_view KindName(Node::Kind kind) {
  switch (kind) {
    case Node::Kind::kNull: return "null";
    case Node::Kind::kBool: return "bool";
    case Node::Kind::kInt:
    case Node::Kind::kUint:
    case Node::Kind::kFloat: return "number";
    case Node::Kind::kString: return "string";
    case Node::Kind::kArray: return "array";
    case Node::Kind::kObject: return "object";
  }
  return "value";
}

std::unexpected<std::string> TypeError(const Node& node, std::string_view path, std::string_view type) {
  return std::unexpected(
      fmt::format("json: cannot unmarshal {} into field {} of type {}", KindName(node.kind), path, type));
}

// A number that does not fit the integer field: fractional, or out of range.
std::unexpected<std::string> NumberError(const Node& node, std::string_view path, std::string_view type) {
  return std::unexpected(
      fmt::format("json: cannot unmarshal number {} into field {} of type {}", node.text, path, type));
}

// Folds ASCII letters only, so "PLUGIN" equals "Plugin"; other bytes must be identical.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Declared ahead because sections and their members decode each other in turn.
template <fields::Section S>
Status Decode(const Node& node, S& out, const std::string& path);
template <typename R>
Status DecodeMembers(const Node& node, R& out, const std::string& path);

Status Decode(const Node& node, std::string& out, const std::string& path) {
  // For strings, booleans and numbers null changes nothing: {"ip": "a", "IP": null} keeps "a".
  // Lists and sections are reset instead.
  if (node.kind == Node::Kind::kNull) return {};
  if (node.kind != Node::Kind::kString) return TypeError(node, path, fields::kTypeName<std::string>);
  out = node.text;
  return {};
}

Status Decode(const Node& node, bool& out, const std::string& path) {
  if (node.kind == Node::Kind::kNull) return {};
  if (node.kind != Node::Kind::kBool) return TypeError(node, path, fields::kTypeName<bool>);
  out = node.boolean;
  return {};
}

template <std::signed_integral I>
Status Decode(const Node& node, I& out, const std::string& path) {
  switch (node.kind) {
    case Node::Kind::kNull: return {};
    case Node::Kind::kInt:
      // Compares by value before any cast, so an out-of-range number is refused and cannot wrap
      // around.
      if (!std::in_range<I>(node.integer)) return NumberError(node, path, fields::kTypeName<I>);
      out = static_cast<I>(node.integer);
      return {};
    case Node::Kind::kUint:
      if (!std::in_range<I>(node.uinteger)) return NumberError(node, path, fields::kTypeName<I>);
      out = static_cast<I>(node.uinteger);
      return {};
    case Node::Kind::kFloat: return NumberError(node, path, fields::kTypeName<I>);
    default: return TypeError(node, path, fields::kTypeName<I>);
  }
}

Status Decode(const Node& node, double& out, const std::string& path) {
  switch (node.kind) {
    case Node::Kind::kNull: return {};
    case Node::Kind::kInt: out = static_cast<double>(node.integer); return {};
    case Node::Kind::kUint: out = static_cast<double>(node.uinteger); return {};
    case Node::Kind::kFloat: out = node.real; return {};
    default: return TypeError(node, path, fields::kTypeName<double>);
  }
}

Status Decode(const Node& node, StringList& out, const std::string& path) {
  if (node.kind == Node::Kind::kNull) {
    out.reset();
    return {};
  }
  if (node.kind != Node::Kind::kArray) return TypeError(node, path, fields::kTypeName<StringList>);
  // Decoding into a local list leaves the field untouched on error and makes a second spelling
  // replace the first, not extend it. A null element stays "": ["a", null] gives "a" and "".
  std::vector<std::string> list(node.items.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (auto status = Decode(node.items[i], list[i], fmt::format("{}[{}]", path, i)); !status) return status;
  }
  out = std::move(list);
  return {};
}

template <fields::Section S>
Status Decode(const Node& node, S& out, const std::string& path) {
  if (node.kind == Node::Kind::kNull) {
    // Also clears Present, so a later null undoes a section read earlier under another spelling.
    out = S{};
    return {};
  }
  if (node.kind != Node::Kind::kObject) return TypeError(node, path, fields::kTypeName<S>);
  // A second spelling of the same section fills the one already read.
  out.Present = true;
  return DecodeMembers(node, out, path);
}

template <typename R>
Status DecodeMembers(const Node& node, R& out, const std::string& path) {
  // Goes through the members in document order, so for repeated scalar keys the last non-null
  // value wins.
  for (const auto& member : node.members) {
    Status status;
    fields::VisitFields(out, [&](std::string_view key, auto& field) {
      // The visitor cannot break out of the field list, so after a failure it skips the remaining
      // fields and keeps the first error.
      if (!status || !EqualFold(key, member.key)) return;
      // The path uses the listed spelling, not the file's: {"PLUGIN": {"DIR": 5}} is reported as
      // field Plugin.dir of type string.
      status = Decode(member.value, field, path.empty() ? std::string(key) : fmt::format("{}.{}", path, key));
    });
    if (!status) return status;
  }
  return {};
}

}  // namespace

std::expected<GlobalConfig, std::string> ParseConfig(std::string_view text) {
  TreeBuilder builder;
  // The reader accepts one complete value; further text after it is an error.
  if (!nlohmann::json::sax_parse(text.begin(), text.end(), &builder)) {
    return std::unexpected(builder.error());
  }
  const Node& root = builder.root();
  GlobalConfig config;
  if (root.kind == Node::Kind::kNull) return config;  // "null" decodes to nothing, as an empty object would
  if (root.kind != Node::Kind::kObject) {
    return std::unexpected(fmt::format("json: cannot unmarshal {} into value of type {}", KindName(root.kind),
                                       fields::kTypeName<GlobalConfig>));
  }
  // The empty path leaves top-level keys without a leading dot.
  if (auto status = DecodeMembers(root, config, ""); !status) return std::unexpected(status.error());
  return config;
}

}  // namespace agent::config
