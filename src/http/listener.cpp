#include "http/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netdb.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include "base/parse.h"
#include "base/text.h"

namespace agent::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr char kLoopback[] = "127.0.0.1";
// Bytes read from a socket at a time; the head of a request may need
// several reads, a body goes straight into the request.
constexpr std::size_t kReadChunk = 16 << 10;
constexpr std::size_t kMinRead = 512;
// After a refused request the rest of what the peer sends is read and
// dropped for a while, so that closing does not reset the connection
// before the peer has read the answer.
constexpr auto kLinger = std::chrono::seconds(1);
constexpr std::size_t kLingerBytes = 256 << 10;
// After a request with a body this large the allocator gives its free
// memory back to the system.
constexpr std::size_t kTrimAfterBody = 64 << 10;
// A failed accept (descriptors used up, for one) is tried again after this.
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";

void NameThread(const char* name) { pthread_setname_np(pthread_self(), name); }

// Body bytes that the requests of one listener may hold at once.
class BodyBudget {
 public:
  bool Take(std::size_t bytes) {
    std::size_t used = used_.load();
    do {
      if (bytes > kBodyBudget - used) return false;
    } while (!used_.compare_exchange_weak(used, used + bytes));
    return true;
  }
  void Give(std::size_t bytes) { used_.fetch_sub(bytes); }

 private:
  std::atomic<std::size_t> used_{0};
};

// Why a request was refused before any route saw it.
enum class Refusal { kMalformed, kTargetTooLong, kHeadTooLarge, kBodyTooLarge, kBusy };

// Reads one request: its method, target, keep-alive wish, "Expect:
// 100-continue" and body. No other header is kept; each is only counted.
class RequestParser final : public beast::http::basic_parser<true> {
 public:
  explicit RequestParser(BodyBudget& budget) : budget_(budget) {
    header_limit(static_cast<std::uint32_t>(kMaxHeadBytes));
    body_limit(kMaxBodyBytes);
    eager(true);
  }
  ~RequestParser() override { budget_.Give(reserved_); }

  const std::string& method() const { return method_; }
  const std::string& target() const { return target_; }
  bool expects_continue() const { return expects_continue_; }
  std::string TakeBody() { return std::move(body_); }

  Refusal RefusalOf(const error_code& ec) const {
    if (busy_) return Refusal::kBusy;
    if (ec == beast::http::error::body_limit) return Refusal::kBodyTooLarge;
    if (ec == beast::http::error::header_limit) {
      return got_request_line_ || too_many_fields_ ? Refusal::kHeadTooLarge : Refusal::kTargetTooLong;
    }
    return Refusal::kMalformed;
  }

 private:
  void on_request_impl(beast::http::verb, beast::string_view method, beast::string_view target, int,
                       error_code&) override {
    method_.assign(method.data(), method.size());
    target_.assign(target.data(), target.size());
    got_request_line_ = true;
  }
  void on_response_impl(int, beast::string_view, int, error_code&) override {}
  void on_field_impl(beast::http::field name, beast::string_view, beast::string_view value,
                     error_code& ec) override {
    if (++fields_ > kMaxHeaderFields) {
      too_many_fields_ = true;
      ec = beast::http::error::header_limit;
      return;
    }
    if (name == beast::http::field::expect && beast::iequals(value, "100-continue")) expects_continue_ = true;
  }
  // The body's share of the budget is taken with the head, before any of
  // the body is read or asked for. A chunked body may grow to the limit; a
  // declared one is within it (the parser refused a larger length already).
  void on_header_impl(error_code& ec) override {
    const auto length = content_length();
    const std::size_t want = chunked() ? kMaxBodyBytes : static_cast<std::size_t>(length.value_or(0));
    if (want == 0) return;
    if (!budget_.Take(want)) {
      busy_ = true;
      ec = beast::http::error::buffer_overflow;
      return;
    }
    reserved_ = want;
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
    if (length) body_.reserve(static_cast<std::size_t>(*length));
  }
  std::size_t on_body_impl(beast::string_view data, error_code&) override {
    body_.append(data.data(), data.size());
    return data.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view data, error_code&) override {
    body_.append(data.data(), data.size());
    return data.size();
  }
  void on_finish_impl(error_code&) override {}

  BodyBudget& budget_;
  std::size_t reserved_ = 0;
  std::size_t fields_ = 0;
  bool got_request_line_ = false;
  bool too_many_fields_ = false;
  bool expects_continue_ = false;
  bool busy_ = false;
  std::string method_;
  std::string target_;
  std::string body_;
};

// The listener's worker threads, one queue per lane.
class Workers {
 public:
  ~Workers() { Stop(); }

  void Start() {
    std::lock_guard lock(mu_);
    stopping_ = false;
    for (int i = 0; i < kQuickWorkers; ++i) threads_.emplace_back([this] { Run(Lane::kQuick, "http-quick"); });
    for (int i = 0; i < kSlowWorkers; ++i) threads_.emplace_back([this] { Run(Lane::kSlow, "http-slow"); });
  }

  void Post(Lane lane, std::function<void()> task) {
    {
      std::lock_guard lock(mu_);
      queues_[Index(lane)].push_back(std::move(task));
    }
    ready_[Index(lane)].notify_one();
  }

  // Lets every thread finish its current task and joins them; queued tasks
  // are dropped.
  void Stop() {
    std::deque<std::function<void()>> dropped[2];
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      for (std::size_t i = 0; i < 2; ++i) dropped[i].swap(queues_[i]);
    }
    for (auto& ready : ready_) ready.notify_all();
    for (auto& thread : threads_) thread.join();
    threads_.clear();
  }

 private:
  static std::size_t Index(Lane lane) { return lane == Lane::kQuick ? 0 : 1; }

  void Run(Lane lane, const char* name) {
    NameThread(name);
    const std::size_t i = Index(lane);
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mu_);
        ready_[i].wait(lock, [&] { return stopping_ || !queues_[i].empty(); });
        if (stopping_) return;
        task = std::move(queues_[i].front());
        queues_[i].pop_front();
      }
      task();
    }
  }

  std::mutex mu_;
  std::condition_variable ready_[2];
  std::deque<std::function<void()>> queues_[2];  // guarded by mu_
  bool stopping_ = false;                        // guarded by mu_
  std::vector<std::thread> threads_;
};

// Why `host`:`port` cannot be bound, in the words of the error number.
std::string BindError(const std::string& address, const char* step, int error) {
  return fmt::format("listen tcp {}: {}: {}", address, step, base::LowerFirst(std::strerror(error)));
}

bool IsLoopback(const std::string& host) {
  if (host == "localhost") return true;
  in_addr parsed{};
  return inet_pton(AF_INET, host.c_str(), &parsed) == 1 && parsed.s_addr == htonl(INADDR_LOOPBACK);
}

struct Refused {
  int status;
  std::string text;
};

Refused AnswerFor(Refusal refusal) {
  switch (refusal) {
    case Refusal::kTargetTooLong: return {414, "414 request URI too long\n"};
    case Refusal::kHeadTooLarge: return {431, "431 request header fields too large\n"};
    case Refusal::kBodyTooLarge:
      return {413, fmt::format("413 request body too large: the limit is {} bytes\n", kMaxBodyBytes)};
    case Refusal::kBusy: return {503, "503 too many large requests at once, try again\n"};
    case Refusal::kMalformed: break;
  }
  return {400, "400 bad request\n"};
}

}  // namespace

class Listener::Impl {
 public:
  Impl(const Router& router, ListenerOptions options) : router_(router), options_(options) {}

  std::expected<void, std::string> Bind(const std::string& address);
  std::string Serve();
  void Stop() {
    stopped_ = true;
    io_.stop();
  }

  const Router& router() const { return router_; }
  const ListenerOptions& options() const { return options_; }
  BodyBudget& budget() { return budget_; }
  Workers& workers() { return workers_; }
  asio::io_context& io() { return io_; }
  // A connection has closed (on the serving thread).
  void Closed();

  int port_ = -1;
  std::atomic<bool> serving_{false};

 private:
  void Accept();

  const Router& router_;
  const ListenerOptions options_;
  BodyBudget budget_;
  Workers workers_;
  std::string address_;
  std::string failure_;
  std::atomic<bool> stopped_{false};
  std::size_t limit_ = ConnectionLimit();
  std::size_t open_ = 0;       // connections, on the serving thread only
  bool accept_paused_ = false;  // at the limit; on the serving thread only
  // Last: destroyed first, with the connections its handlers still hold,
  // while everything above is still there.
  asio::io_context io_{1};
  tcp::acceptor acceptor_{io_};
  asio::steady_timer retry_{io_};
};

namespace {

// One peer's connection. Lives on the serving thread, except for the route
// that runs on a worker with a copy of the request.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Listener::Impl& owner, tcp::socket socket)
      : owner_(owner), socket_(std::move(socket)), timer_(owner.io()) {}

  void Start() {
    error_code ec;
    const auto peer = socket_.remote_endpoint(ec);
    if (!ec) remote_ = peer.address().to_string();
    socket_.non_blocking(true, ec);
    buffer_.max_size(kMaxHeadBytes + kReadChunk);
    NextRequest();
  }

 private:
  void NextRequest() {
    parser_.emplace(owner_.budget());
    started_ = false;
    continue_sent_ = false;
    Arm(owner_.options().idle);
    if (buffer_.size() > 0) {
      OnData();
    } else {
      buffer_.shrink_to_fit();
      WaitRead();
    }
  }

  // Waits until the peer has sent something: an idle connection holds no
  // buffer while it waits.
  void WaitRead() {
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const error_code& ec) {
      if (ec) return self->Close();
      self->ReadSome();
    });
  }

  void ReadSome() {
    error_code ec;
    const std::size_t room = buffer_.max_size() - buffer_.size();
    if (room == 0) return Refuse(Refusal::kHeadTooLarge);
    // As much as has come, so that a peer sending a byte at a time costs
    // a small buffer, not a chunk.
    const std::size_t waiting = socket_.available(ec);
    const std::size_t n =
        socket_.read_some(buffer_.prepare(std::min({std::max(waiting, kMinRead), kReadChunk, room})), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return WaitRead();
    // The peer stopped sending part-way through the body: the route says so.
    if (ec == asio::error::eof && parser_->is_header_done()) return Dispatch("unexpected EOF");
    if (ec) return Close();
    buffer_.commit(n);
    OnData();
  }

  void OnData() {
    if (!started_) {
      started_ = true;
      Arm(owner_.options().request);
    }
    RequestParser& parser = *parser_;
    while (buffer_.size() > 0 && !parser.is_done()) {
      error_code ec;
      const std::size_t used = parser.put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == beast::http::error::need_more) break;
      // A body that does not parse (broken chunks) is the route's to answer.
      if (ec && parser.is_header_done() && parser.RefusalOf(ec) == Refusal::kMalformed) {
        return Dispatch(ec.message());
      }
      if (ec) return Refuse(parser.RefusalOf(ec));
    }
    if (parser.is_done()) return Dispatch();
    if (parser.is_header_done() && parser.expects_continue() && !continue_sent_) {
      continue_sent_ = true;
      asio::async_write(socket_, asio::buffer(kContinue, sizeof(kContinue) - 1),
                        [self = shared_from_this()](const error_code& ec, std::size_t) {
                          if (ec) return self->Close();
                          self->WaitRead();
                        });
      return;
    }
    WaitRead();
  }

  // Hands the request to its route; `body_error` says why the body could not
  // be read whole (the connection is closed after the answer then).
  void Dispatch(std::string body_error = {}) {
    Disarm();  // the route's own time is not the peer's
    RequestParser& parser = *parser_;
    Request request = ParseTarget(parser.method(), parser.target());
    request.body = parser.TakeBody();
    request.body_error = std::move(body_error);
    request.remote_addr = remote_;
    // HEAD is answered as GET without the body.
    const bool head = request.method == "HEAD";
    if (head) request.method = "GET";
    const bool close = !request.body_error.empty() || !parser.keep_alive();
    const Lane lane = owner_.router().LaneOf(request);
    owner_.workers().Post(lane, [self = shared_from_this(), request = std::move(request), head, close]() mutable {
      Response response;
      self->owner_.router().Serve(request, response);
      const bool large = request.body.size() >= kTrimAfterBody;
      request = Request{};
      // What a large body was parsed into is freed by now, but the
      // allocator would keep the pages.
      if (large) malloc_trim(0);
      asio::post(self->owner_.io(), [self, response = std::move(response), head, close]() mutable {
        self->Answer(std::move(response), head, close);
      });
    });
  }

  void Refuse(Refusal refusal) {
    const Refused refused = AnswerFor(refusal);
    Response response;
    AnswerText(response, refused.status, refused.text);
    Answer(std::move(response), /*head=*/false, /*close=*/true);
  }

  void Answer(Response response, bool head, bool close) {
    const auto reason = beast::http::obsolete_reason(beast::http::int_to_status(static_cast<unsigned>(response.status)));
    head_ = fmt::format("HTTP/1.1 {} {}\r\n", response.status, std::string_view(reason.data(), reason.size()));
    if (!response.content_type.empty()) head_ += fmt::format("Content-Type: {}\r\n", response.content_type);
    for (const auto& [name, value] : response.headers) head_ += fmt::format("{}: {}\r\n", name, value);
    head_ += fmt::format("Content-Length: {}\r\n", response.body.size());
    if (close) head_ += "Connection: close\r\n";
    head_ += "\r\n";
    if (!head) body_ = std::move(response.body);
    Arm(owner_.options().write);
    const std::array<asio::const_buffer, 2> parts{asio::buffer(head_), asio::buffer(body_)};
    asio::async_write(socket_, parts, [self = shared_from_this(), close](const error_code& ec, std::size_t) {
      self->head_ = std::string();
      self->body_ = std::string();
      if (ec) return self->Close();
      if (close) return self->Linger();
      self->parser_.reset();  // gives the body's share of the budget back
      self->NextRequest();
    });
  }

  void Linger() {
    parser_.reset();
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    Arm(kLinger);
    buffer_.clear();
    Discard();
  }

  void Discard() {
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const error_code& wait_ec) {
      if (wait_ec) return self->Close();
      error_code ec;
      const std::size_t n = self->socket_.read_some(self->buffer_.prepare(kReadChunk), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) return self->Discard();
      self->buffer_.clear();
      self->discarded_ += n;
      if (ec || self->discarded_ > kLingerBytes) return self->Close();
      self->Discard();
    });
  }

  void Arm(std::chrono::milliseconds limit) {
    const std::uint64_t generation = ++timer_generation_;
    timer_.expires_after(limit);
    timer_.async_wait([self = shared_from_this(), generation](const error_code& ec) {
      if (!ec && generation == self->timer_generation_) self->Close();
    });
  }

  void Disarm() {
    ++timer_generation_;
    timer_.cancel();
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    Disarm();
    error_code ignored;
    socket_.close(ignored);
    parser_.reset();
    owner_.Closed();
  }

  Listener::Impl& owner_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  std::uint64_t timer_generation_ = 0;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  std::string remote_;
  std::string head_;  // the answer being written
  std::string body_;
  std::size_t discarded_ = 0;
  bool started_ = false;  // the current request's first byte has come
  bool continue_sent_ = false;
  bool closed_ = false;
};

}  // namespace

std::expected<void, std::string> Listener::Impl::Bind(const std::string& address) {
  auto split = SplitHostPort(address);
  if (!split) return std::unexpected(fmt::format("listen tcp {}", split.error()));
  const auto& [host, port] = *split;
  address_ = address;

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return std::unexpected(fmt::format("listen tcp: lookup {}: {}", host, base::LowerFirst(gai_strerror(rc))));
  }
  const int family = found->ai_family;
  const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::string error;
  if (fd < 0) {
    error = BindError(address, "socket", errno);
  } else {
    // Address reuse for a quick restart, but no port sharing: a second agent
    // on the same port must fail to bind.
    const int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    if (bind(fd, found->ai_addr, found->ai_addrlen) != 0) {
      error = BindError(address, "bind", errno);
    } else if (listen(fd, kBacklog) != 0) {
      error = BindError(address, "listen", errno);
    }
  }
  freeaddrinfo(found);
  if (!error.empty()) {
    if (fd >= 0) close(fd);
    return std::unexpected(error);
  }
  sockaddr_storage bound{};
  socklen_t length = sizeof(bound);
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
  port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                   : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  error_code ec;
  acceptor_.assign(family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    close(fd);
    return std::unexpected(fmt::format("listen tcp {}: {}", address, ec.message()));
  }
  return {};
}

std::string Listener::Impl::Serve() {
  NameThread("http-io");
  serving_ = true;
  workers_.Start();
  Accept();
  io_.run();
  workers_.Stop();
  if (stopped_) return "http: Server closed";
  return fmt::format("accept tcp {}: {}", address_, failure_);
}

void Listener::Impl::Accept() {
  if (open_ >= limit_) {
    accept_paused_ = true;  // the backlog holds further peers meanwhile
    return;
  }
  acceptor_.async_accept([this](const error_code& ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted) return;
    if (ec == asio::error::bad_descriptor || ec == asio::error::invalid_argument) {
      failure_ = ec.message();
      io_.stop();
      return;
    }
    if (ec) {
      retry_.expires_after(kAcceptRetry);
      retry_.async_wait([this](const error_code& wait_ec) {
        if (!wait_ec) Accept();
      });
      return;
    }
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);  // no command the agent runs inherits a peer
    ++open_;
    std::make_shared<Connection>(*this, std::move(socket))->Start();
    Accept();
  });
}

void Listener::Impl::Closed() {
  --open_;
  if (accept_paused_) {
    accept_paused_ = false;
    Accept();
  }
}

std::size_t ConnectionLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kMaxConnections;
  return std::clamp<std::size_t>(limit.rlim_cur / 4, 16, kMaxConnections);
}

std::expected<std::pair<std::string, int>, std::string> SplitHostPort(const std::string& address) {
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return std::unexpected(fmt::format("address {}: missing port in address", address));
  auto port = base::ParseNumber<int64_t>(std::string_view(address).substr(colon + 1));
  if (!port || *port < 0 || *port > 65535) {
    return std::unexpected(fmt::format("address {}: invalid port", address));
  }
  return std::pair{address.substr(0, colon), static_cast<int>(*port)};
}

Listener::Listener(const Router& router, ListenerOptions options)
    : impl_(std::make_unique<Impl>(router, options)) {}

Listener::~Listener() { Stop(); }

std::expected<void, std::string> Listener::Bind(const std::string& address) { return impl_->Bind(address); }

int Listener::port() const { return impl_->port_; }

std::string Listener::Serve() { return impl_->Serve(); }

bool Listener::serving() const { return impl_->serving_; }

void Listener::Stop() { impl_->Stop(); }

std::vector<std::string> ApiAddresses(const std::string& ip, int64_t port) {
  std::vector<std::string> addresses{fmt::format("{}:{}", ip, port)};
  if (!IsLoopback(ip)) addresses.push_back(fmt::format("{}:{}", kLoopback, port));
  return addresses;
}

}  // namespace agent::http
