/*
 * Reads a small secret file into a result that carries the token, an error or warnings.
 * ReadAgentToken returns at the first error, before adding any warning, so an error never comes
 * with a token; a warning leaves the token usable. LoadAgentToken logs the same result and hands
 * on the token alone.
 */
#include "backend/agent_token.h"

#include <sys/stat.h>

#include <fstream>

#include <fmt/format.h>

#include "log/log.h"

namespace agent::backend {
namespace {

constexpr size_t kTokenLength = 10;
constexpr size_t kMaxTokenFile = 4096;  // a token file is a few bytes; refuse to slurp more

}  // namespace

AgentTokenFile ReadAgentToken(const std::string& path) {
  AgentTokenFile out;
  if (path.empty()) {
    out.error = "no token file configured";
    return out;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    out.error = fmt::format("token file {} is missing or not a regular file", path);
    return out;
  }
  std::ifstream in(path, std::ios::binary);
  // Asks for one byte beyond the limit: a file of 4096 bytes gives a count of 4096 and passes, a
  // longer one gives 4097 and is refused.
  std::string token(kMaxTokenFile + 1, '\0');
  in.read(token.data(), static_cast<std::streamsize>(token.size()));
  // A file shorter than the buffer sets failbit together with eofbit, so only a failure without
  // eofbit is an error.
  if (!in && !in.eof()) {
    out.error = fmt::format("cannot read token file {}", path);
    return out;
  }
  token.resize(static_cast<size_t>(in.gcount()));
  if (token.size() > kMaxTokenFile) {
    out.error = fmt::format("token file {} is larger than {} bytes", path, kMaxTokenFile);
    return out;
  }
  // For nothing but whitespace find_last_not_of gives npos, and npos + 1 wraps to 0, so everything
  // is erased.
  token.erase(token.find_last_not_of(" \t\r\n\v\f") + 1);

  if ((st.st_mode & 077) != 0) {
    out.warnings.push_back(
        fmt::format("token file {} is accessible to group or others (mode {:03o}), restrict it to its owner", path,
                    st.st_mode & 0777));
  }
  if (token.size() != kTokenLength) {
    out.warnings.push_back(fmt::format("token in {} has {} characters, expected {}", path, token.size(), kTokenLength));
  }
  out.token = std::move(token);
  return out;
}

std::string LoadAgentToken(const std::string& path) {
  auto file = ReadAgentToken(path);
  for (const auto& warning : file.warnings) log::WARNF("[token][LoadAgentToken] {}\n", warning);
  if (!file.error.empty()) {
    log::ERRORF("[token][LoadAgentToken] {}, requests carry an empty token\n", file.error);
  }
  return std::move(file.token);
}

}  // namespace agent::backend
