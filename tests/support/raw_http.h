// HTTP/1.1 spoken by hand over one loopback connection, for tests that send
// what no well-behaved client would (floods, drips, oversized heads).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/unique_fd.h"

namespace agent::testing {

struct RawAnswer {
  int status = 0;
  std::string head;  // status line and headers
  std::string body;  // Content-Length bytes of it
};

class RawConnection {
 public:
  explicit RawConnection(int port);

  bool valid() const { return fd_.valid(); }
  // Sends all of `bytes`; false once the peer has closed or reset.
  bool Send(std::string_view bytes);
  // Sends nothing more (a half close); answers can still be read.
  void StopSending();
  // Reads one answer (with its body unless `with_body` is false, as for a
  // HEAD); nullopt when the connection ends or `timeout` passes first.
  std::optional<RawAnswer> ReadAnswer(std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                      bool with_body = true);
  // Whether the peer ends the connection within `timeout`; whatever it
  // sends meanwhile is read and dropped.
  bool ClosedWithin(std::chrono::milliseconds timeout);

 private:
  enum class Read { kMore, kEnd, kTimeout };
  // Waits until `deadline` for more bytes and appends them to pending_.
  Read ReadMore(std::chrono::steady_clock::time_point deadline);

  base::UniqueFd fd_;
  std::string pending_;
};

// The POST of `body` to `path`, with the content type a curl -d sends
// unless another is given.
std::string RawPost(std::string_view path, std::string_view body,
                    std::string_view type = "application/x-www-form-urlencoded");

// The number of threads of process `pid` ("self" for this one).
int ThreadCount(const std::string& pid = "self");

}  // namespace agent::testing
