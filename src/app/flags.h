// The agent's command line: single-dash options, a value after a blank or
// after "=":
//   -c <file>  configuration file, json format
//   -v         show version
//   -u         upload data
//   -d <body>  post data (read only together with -u)
// Parsing stops at the first argument that is not an option ("--" ends the
// options too). "-h"/"-help" asks for the usage text.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace agent::app {

struct Flags {
  std::string config_file;
  bool version = false;
  bool upload = false;
  std::string data;
};

// What to do instead of running: print `text` on standard error and exit.
struct FlagExit {
  int status;        // 0 for help, 2 for a bad command line
  std::string text;  // the complaint (if any) followed by the usage text
};

// Default of -c: "<dir two levels above argv0, absolute>/etc/cfg.json", or
// "etc/cfg.json" when argv0 carries no directory or cannot be made absolute.
std::string DefaultConfigPath(std::string_view argv0);

// Usage text for the program name, given the default of -c.
std::string UsageText(std::string_view program, std::string_view default_config);

std::variant<Flags, FlagExit> ParseFlags(const std::vector<std::string>& args);

}  // namespace agent::app
