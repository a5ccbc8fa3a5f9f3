// The agent token: a 10-character secret that the agent puts into the Token
// field of every transfer request it makes on its own behalf.
//
// It lives in a file of its own (configuration key "token_file") so that the
// configuration, which the local API shows, never holds it. The file is read
// once at start; trailing whitespace and newlines are dropped. The token never
// appears in a log line or a problem text: only the path and the problem do.
#pragma once

#include <string>
#include <vector>

namespace agent::backend {

struct AgentTokenFile {
  std::string token;                  // "" when the file could not be read
  std::string error;                  // why it could not be read; "" on success
  std::vector<std::string> warnings;  // loose permissions, unexpected length
};

// Reads the token file at `path` without logging. An empty path, a missing,
// unreadable or oversized file is an error; a file accessible to group or
// others, or a token that is not 10 characters long, a warning.
AgentTokenFile ReadAgentToken(const std::string& path);

// ReadAgentToken, with the error and warnings written to the log. Returns the
// token, or "" on error (requests then carry an empty token, which the
// backend rejects).
std::string LoadAgentToken(const std::string& path);

}  // namespace agent::backend
