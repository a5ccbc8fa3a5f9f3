/*
 * Sends raw bytes and parses answers from a buffer that outlives each call. ReadAnswer looks for
 * the end of the head, then for the whole body, and calls ReadMore whenever the buffer falls
 * short. One deadline covers the whole answer, so a peer that drips bytes cannot extend it.
 */
#include "support/raw_http.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>

#include <fmt/format.h>

#include "support/loopback.h"

namespace agent::testing {

RawConnection::RawConnection(int port) : fd_(ConnectLoopback(port)) {}

void RawConnection::StopSending() { ::shutdown(fd_.get(), SHUT_WR); }

bool RawConnection::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // could end the test process.
    const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

RawConnection::Read RawConnection::ReadMore(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // Less than a millisecond left rounds down to 0 and counts as a timeout. This also keeps
  // negative values from poll, which would wait forever.
  if (left.count() <= 0) return Read::kTimeout;
  pollfd p{fd_.get(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return Read::kTimeout;
  char buf[65536];
  const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
  if (n <= 0) return Read::kEnd;  // closed or reset
  pending_.append(buf, static_cast<size_t>(n));
  return Read::kMore;
}

std::optional<RawAnswer> RawConnection::ReadAnswer(std::chrono::milliseconds timeout, bool with_body) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  size_t end = 0;
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (ReadMore(deadline) != Read::kMore) return std::nullopt;
  }
  RawAnswer answer;
  answer.head = pending_.substr(0, end);
  size_t length = 0;
  const auto at = answer.head.find("Content-Length: ");
  if (at != std::string::npos && with_body) {
    // 16 is the length of "Content-Length: ". The match is case-sensitive, and without that header
    // the length stays 0 and the body empty.
    const char* digits = answer.head.data() + at + 16;
    std::from_chars(digits, answer.head.data() + answer.head.size(), length);
  }
  // In "HTTP/1.1 200 OK" the status code occupies offsets 9 to 11.
  if (answer.head.size() > 12) std::from_chars(answer.head.data() + 9, answer.head.data() + 12, answer.status);
  while (pending_.size() < end + 4 + length) {
    if (ReadMore(deadline) != Read::kMore) return std::nullopt;
  }
  answer.body = pending_.substr(end + 4, length);
  // Bytes beyond this answer stay for the next call. With end at 40 and length 5, 49 bytes are
  // removed.
  pending_.erase(0, end + 4 + length);
  return answer;
}

bool RawConnection::ClosedWithin(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  Read read;
  while ((read = ReadMore(deadline)) == Read::kMore) pending_.clear();
  return read == Read::kEnd;
}

std::string RawPost(std::string_view path, std::string_view body, std::string_view type) {
  return fmt::format("POST {} HTTP/1.1\r\nHost: x\r\nContent-Type: {}\r\nContent-Length: {}\r\n\r\n{}", path, type,
                     body.size(), body);
}

int ThreadCount(const std::string& pid) {
  std::ifstream status("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // "Threads:" is 8 characters long, and stoi skips the whitespace before the number.
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

}  // namespace agent::testing
