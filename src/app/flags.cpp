/*
 * Turns the argument list into a Flags value, or into a FlagExit with a status and a text to
 * print. ParseFlags walks the arguments from left to right, looks names up in kOptions and lets
 * the option's kind decide whether the next argument is consumed. UsageText prints the same table,
 * so a new row is listed at once, but it also needs a branch in ParseFlags, which tells options of
 * one kind apart by name.
 */
#include "app/flags.h"

#include <filesystem>
#include <optional>

#include <fmt/format.h>

namespace agent::app {
namespace {

enum class Kind { kString, kBool };

struct Option {
  std::string_view name;
  Kind kind;
  std::string_view usage;
};

// In name order, as the usage text lists them.
constexpr Option kOptions[] = {
    {"c", Kind::kString, "configuration file, json format"},
    {"d", Kind::kString, "post data"},
    {"u", Kind::kBool, "upload data"},
    {"v", Kind::kBool, "show version"},
};

const Option* FindOption(std::string_view name) {
  for (const auto& o : kOptions)
    if (o.name == name) return &o;
  return nullptr;
}

std::optional<bool> ParseBool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "true" || text == "TRUE" || text == "True") return true;
  if (text == "0" || text == "f" || text == "F" || text == "false" || text == "FALSE" || text == "False") return false;
  return std::nullopt;
}

}  // namespace

std::string DefaultConfigPath(std::string_view argv0) {
  std::filesystem::path program(argv0);
  // A bare name was found on the search path: its location is unknown here.
  if (!program.has_parent_path()) return "etc/cfg.json";
  std::error_code ec;
  auto absolute = std::filesystem::absolute(program, ec);
  if (ec) return "etc/cfg.json";
  // Normalizing first keeps "." from counting as a directory: "./bin/agent" started in /opt/x
  // becomes /opt/x/bin/agent, and two steps up lead to /opt/x.
  auto top = absolute.lexically_normal().parent_path().parent_path();
  return (top / "etc" / "cfg.json").string();
}

std::string UsageText(std::string_view program, std::string_view default_config) {
  std::string text = fmt::format("Usage of {}:\n", program);
  for (const auto& o : kOptions) {
    if (o.kind == Kind::kBool) {
      text += fmt::format("  -{}\t{}\n", o.name, o.usage);
    } else {
      text += fmt::format("  -{} string\n    \t{}", o.name, o.usage);
      if (o.name == "c") text += fmt::format(" (default \"{}\")", default_config);
      text += '\n';
    }
  }
  return text;
}

std::variant<Flags, FlagExit> ParseFlags(const std::vector<std::string>& args) {
  const std::string program = args.empty() ? "agent" : args[0];
  Flags flags;
  flags.config_file = DefaultConfigPath(program);
  // Built while config_file still holds the default, so the text shows that default even when an
  // error follows a valid -c.
  const std::string usage = UsageText(program, flags.config_file);
  auto fail = [&](const std::string& why) { return FlagExit{2, why + "\n" + usage}; };

  for (size_t i = 1; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-option ends the options
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--"
    std::string_view body = arg.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') return fail(fmt::format("bad flag syntax: {}", arg));

    std::string_view name = body;
    std::optional<std::string> value;
    // The first "=" splits, so "-d=a=b" yields the value "a=b". "-d=" yields an empty value, which
    // still counts as given.
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = std::string(body.substr(eq + 1));
    }
    if (name == "h" || name == "help") return FlagExit{0, usage};
    const Option* option = FindOption(name);
    if (option == nullptr) return fail(fmt::format("flag provided but not defined: -{}", name));

    // A switch takes a value only through "=": in "-v false" the flag turns on, and "false" then
    // ends the options.
    if (option->kind == Kind::kBool) {
      bool on = true;
      if (value) {
        auto parsed = ParseBool(*value);
        if (!parsed) return fail(fmt::format("invalid boolean value \"{}\" for -{}: parse error", *value, name));
        on = *parsed;
      }
      (name == "v" ? flags.version : flags.upload) = on;
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return fail(fmt::format("flag needs an argument: -{}", name));
      // The next argument is taken whatever it looks like: "-c -v" sets the file to "-v" and
      // leaves version off.
      value = args[++i];
    }
    (name == "c" ? flags.config_file : flags.data) = *value;
  }
  return flags;
}

}  // namespace agent::app
