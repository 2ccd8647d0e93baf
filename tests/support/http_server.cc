/*
 * A scripted HTTP server for tests, built on cpp-httplib. RecordingServer serves each connection
 * through a ConnectionStream, which keeps the raw bytes of each request head. A single catch-all
 * route in Impl turns those bytes and the library's request into a RecordedRequest. It then picks
 * a handler, a scripted answer or the fallback by "METHOD path". An answer goes out as a plain
 * body, as chunks with delays, as a stall until stop, or as raw bytes that end the connection. mu_
 * guards all routing and recorded state, and stopping_ is shared by streams, pauses and stop().
 */
#include "support/http_server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include "support/dead_port.h"

namespace quelt::testing {
namespace {

using namespace std::chrono_literals;

// Bounds how long any wait can miss stopping_ being set.
constexpr auto kPollSlice = 50ms;
constexpr auto kIoTimeout = 5s;
// How long an idle kept-alive connection waits for its next request before the server closes it.
constexpr auto kKeepAliveIdle = 5s;
// After 100 requests on one connection the server closes it, and the client must reconnect.
constexpr int kMaxRequestsPerConnection = 100;

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Only spaces and tabs are trimmed, as around a header value.
std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The request line's target and the header lines, in wire order, of a raw
// request head.
struct ParsedHead {
  std::string target;
  std::vector<http::HttpHeader> headers;
};

// E.g. "GET /a?b=1 HTTP/1.1\r\nHost: x\r\n\r\n" gives target "/a?b=1" and one header {"Host",
// "x"}. The blank last line, and any line without a colon, are skipped. Names keep their case and
// spacing; only values are trimmed.
ParsedHead parse_head(std::string_view head) {
  ParsedHead parsed;
  bool first = true;
  while (!head.empty()) {
    auto end = head.find('\n');
    std::string_view line = head.substr(0, end);
    head = end == std::string_view::npos ? std::string_view() : head.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first) {
      first = false;
      auto from = line.find(' ');
      auto to = line.rfind(' ');
      // The target is whatever lies between the first and the last space; a line with fewer than
      // two spaces leaves it empty.
      if (from != std::string_view::npos && to > from)
        parsed.target = line.substr(from + 1, to - from - 1);
      continue;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    parsed.headers.push_back(http::HttpHeader{std::string(line.substr(0, colon)),
                                              std::string(trim_blanks(line.substr(colon + 1)))});
  }
  return parsed;
}

// The server's connection stream. It records the bytes the HTTP library
// consumes while reading a request head (the library reads heads one byte at
// a time), which is how the original header order is recovered: the library
// itself keeps headers in a sorted map.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(int fd, const std::atomic<bool>& stopping) : fd_(fd), stopping_(stopping) {}

  // Buffered bytes count as readable without a poll, since poll cannot see data already copied out
  // of the socket.
  bool is_readable() const override { return start_ < end_ || wait(POLLIN, kIoTimeout); }
  // Once hijacked the stream refuses writes, so the library's own response never follows the raw
  // bytes.
  bool is_writable() const override { return !hijacked_ && wait(POLLOUT, kIoTimeout); }

  ssize_t read(char* ptr, size_t size) override {
    if (start_ == end_) {
      if (!wait(POLLIN, kIoTimeout)) return -1;
      ssize_t got;
      do {
        got = ::recv(fd_, buffer_, sizeof buffer_, 0);
      } while (got < 0 && errno == EINTR);
      if (got <= 0) return got;
      start_ = 0;
      end_ = static_cast<std::size_t>(got);
    }
    std::size_t n = std::min(size, end_ - start_);
    std::memcpy(ptr, buffer_ + start_, n);
    // Bytes are recorded when they are handed to the library, not when they are received. So bytes
    // of the next request already sitting in buffer_ still land in that request's head.
    if (recording_) consumed_.append(buffer_ + start_, n);
    start_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (hijacked_) return -1;
    // Gives -1, not a short count, on a timeout or an error.
    return send_all(ptr, size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    address_of(&getpeername, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    address_of(&getsockname, ip, port);
  }
  socket_t socket() const override { return fd_; }

  // Waits for the next request on a kept-alive connection.
  bool wait_for_request() const { return start_ < end_ || wait(POLLIN, kKeepAliveIdle); }

  void begin_request() {
    consumed_.clear();
    recording_ = true;
  }
  // Called once the head has been read: what was consumed so far is it.
  void end_head() {
    head_ = std::move(consumed_);
    consumed_.clear();
    recording_ = false;
  }
  const std::string& head() const { return head_; }

  // Sends `bytes` as they are; the library's own answer is then discarded
  // and the connection closes.
  void write_raw_and_close(std::string_view bytes) {
    send_all(bytes.data(), bytes.size());
    hijacked_ = true;
  }
  bool hijacked() const { return hijacked_; }

 private:
  // Polls in 50 ms slices, so a stop is noticed even during a 5 s limit. Returns false on a stop,
  // a timeout or a poll error.
  bool wait(short events, std::chrono::milliseconds limit) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!stopping_.load()) {
      pollfd pfd{fd_, events, 0};
      int ready = ::poll(&pfd, 1, static_cast<int>(kPollSlice.count()));
      if (ready > 0) return true;
      if (ready < 0 && errno != EINTR) return false;
      if (std::chrono::steady_clock::now() >= deadline) return false;
    }
    return false;
  }

  ssize_t send_all(const char* ptr, size_t size) {
    size_t sent = 0;
    while (sent < size) {
      if (!wait(POLLOUT, kIoTimeout)) return -1;
      // With MSG_NOSIGNAL, a peer that has closed gives EPIPE instead of a SIGPIPE that would end
      // the test process.
      ssize_t n = ::send(fd_, ptr + sent, size - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return -1;
      sent += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(size);
  }

  void address_of(int (*query)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    // On failure ip and port are left unchanged. An address of another family gives an empty ip
    // and leaves port as it was.
    if (query(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return;
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
      inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
      port = ntohs(v4->sin_port);
    } else if (address.ss_family == AF_INET6) {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
      inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
      port = ntohs(v6->sin6_port);
    }
    ip = text;
  }

  const int fd_;
  const std::atomic<bool>& stopping_;
  char buffer_[4096];
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  bool recording_ = false;
  std::string consumed_;
  std::string head_;
  bool hijacked_ = false;
};

// The connection the current server thread is serving; handlers run on the
// thread that reads the request.
thread_local ConnectionStream* current_connection = nullptr;

// Replaces the library's per-connection loop, so that every connection is served through a
// ConnectionStream that records heads.
class RecordingServer final : public httplib::Server {
 public:
  explicit RecordingServer(const std::atomic<bool>& stopping) : stopping_(stopping) {}

  // The library listens with a backlog of 5: a burst of parallel connects
  // overflows it and the kernel drops SYNs, which costs the client a one
  // second retransmission. Listening again on the bound socket widens it.
  void widen_backlog() { ::listen(svr_sock_, 128); }

 private:
  bool process_and_close_socket(socket_t sock) override {
    // Headers and body go out in separate writes; without this, Nagle's
    // algorithm and the client's delayed ACK add ~40 ms to every answer.
    int on = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    {
      ConnectionStream stream(sock, stopping_);
      // Set for the thread handling this connection, so serve() on the same thread finds the head.
      // It is cleared before the stream is destroyed.
      current_connection = &stream;
      bool closed = false;
      // Moves the recorded bytes into head_ and stops recording, so body bytes stay out of head().
      const std::function<void(httplib::Request&)> on_head = [&stream](httplib::Request&) {
        stream.end_head();
      };
      // Each turn waits up to kKeepAliveIdle for bytes, starts recording and serves one request.
      // The loop stops on the library's closed flag, a failed request, a hijack, or after 100
      // requests.
      for (int served = 0; served < kMaxRequestsPerConnection && !closed; ++served) {
        if (!stream.wait_for_request()) break;
        stream.begin_request();
        if (!process_request(stream, false, closed, on_head) || stream.hijacked()) break;
      }
      current_connection = nullptr;
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return true;
  }

  const std::atomic<bool>& stopping_;
};

// E.g. ("GET", "/a") gives "GET /a", the key shared by handlers, scripts and the 404 text.
std::string key_of(std::string_view method, std::string_view path) {
  return std::string(method) + " " + std::string(path);
}

}  // namespace

// The first case-insensitive match wins, so for a repeated header the earliest in wire order is
// returned.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& header : headers) {
    if (ascii_iequals(header.name, name)) return header.value;
  }
  return std::nullopt;
}

Answer Answer::text(int status, std::string body) {
  Answer answer;
  answer.status = status;
  answer.body = std::move(body);
  return answer;
}

Answer Answer::redirect(std::string location, int status) {
  Answer answer;
  answer.status = status;
  answer.headers.push_back({"Location", std::move(location)});
  return answer;
}

class HttpServer::Impl {
 public:
  // stopping_ is declared before server_, which keeps a reference to it, so the flag exists first.
  Impl(std::string host, std::uint16_t fixed_port) : host_(std::move(host)), server_(stopping_) {
    // A pool of 32 threads serves connections; connections beyond that wait in the pool's queue.
    server_.new_task_queue = [] { return new httplib::ThreadPool(32); };
    auto route = [this](const httplib::Request& request, httplib::Response& response) {
      serve(request, response);
    };
    // Every path under these six methods goes to serve(), so unscripted requests are recorded too.
    server_.Get(".*", route);
    server_.Post(".*", route);
    server_.Put(".*", route);
    server_.Patch(".*", route);
    server_.Delete(".*", route);
    server_.Options(".*", route);
    // Port 0 asks for any free port. A fixed port that cannot be bound gives -1, and then the
    // constructor throws.
    int port = fixed_port == 0                           ? server_.bind_to_any_port(host_)
               : server_.bind_to_port(host_, fixed_port) ? fixed_port
                                                         : -1;
    if (port <= 0) throw std::runtime_error("test HTTP server: cannot bind " + host_);
    port_ = static_cast<std::uint16_t>(port);
    server_.widen_backlog();
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() only reaches a server that is already running.
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }

  ~Impl() { stop(); }

  void stop() {
    {
      std::lock_guard lock(mu_);
      // stopping_ is set under mu_, so a pause() that checks it under the same lock cannot miss
      // the notify that follows.
      if (stopping_.exchange(true)) return;
    }
    wake_.notify_all();
    // Bound before the listener closes, so that the port is never free for
    // another program to listen on while a test expects it refused.
    after_stop_.emplace(DeadPort::after_listener(host_, port_));
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  std::uint16_t port() const { return port_; }
  const std::string& host() const { return host_; }

  void set_handler(std::string key, Handler handler) {
    std::lock_guard lock(mu_);
    // A key holds either a handler or a script: setting one removes the other.
    scripts_.erase(key);
    handlers_[std::move(key)] = std::move(handler);
  }

  void set_fallback(Handler handler) {
    std::lock_guard lock(mu_);
    fallback_ = std::move(handler);
  }

  void set_script(std::string key, std::vector<Answer> answers) {
    std::lock_guard lock(mu_);
    handlers_.erase(key);
    scripts_[std::move(key)] = std::move(answers);
  }

  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(mu_);
    return recorded_;
  }

  bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mu_);
    // True once at least count requests have been recorded in all, earlier ones included; false
    // once limit runs out.
    return recorded_changed_.wait_for(lock, limit, [&] { return recorded_.size() >= count; });
  }

 private:
  void serve(const httplib::Request& request, httplib::Response& response) {
    RecordedRequest record;
    record.method = request.method;
    // On a thread without a ConnectionStream the head is empty, which gives an empty path and no
    // headers.
    ParsedHead head = parse_head(current_connection != nullptr ? current_connection->head() : "");
    auto question = head.target.find('?');
    // "/a?b=1" splits into path "/a" and query "b=1"; without a '?' the query keeps its default.
    record.path = head.target.substr(0, question);
    if (question != std::string::npos) record.query = head.target.substr(question + 1);
    record.headers = std::move(head.headers);
    record.body = request.body;

    Handler handler;
    std::optional<Answer> answer;
    {
      std::lock_guard lock(mu_);
      // The request is recorded and waiters are notified before the handler runs, so
      // wait_for_requests sees a request whose handler is still blocked.
      recorded_.push_back(record);
      std::string key = key_of(record.method, record.path);
      // Priority: an exact handler first, then a non-empty script, then the fallback.
      if (auto found = handlers_.find(key); found != handlers_.end()) {
        handler = found->second;
      } else if (auto script = scripts_.find(key);
                 script != scripts_.end() && !script->second.empty()) {
        answer = script->second.front();
        // The last scripted answer is never removed, so it repeats: a script [A, B] answers A,
        // then B, then B for every later request.
        if (script->second.size() > 1) script->second.erase(script->second.begin());
      } else {
        handler = fallback_;
      }
    }
    recorded_changed_.notify_all();
    // The handler runs after mu_ is released, so it may call the server's setters, which take mu_
    // themselves.
    if (handler) answer = handler(record);
    // E.g. an unmatched GET /x gets 404 with the body "no answer scripted for GET /x".
    if (!answer)
      answer = Answer::text(404, "no answer scripted for " + key_of(record.method, record.path));
    apply(std::move(*answer), response);
  }

  void apply(Answer answer, httplib::Response& response) {
    if (answer.raw) {
      // Raw bytes go straight to the socket and the connection closes; the response object is left
      // unset.
      if (current_connection != nullptr) current_connection->write_raw_and_close(*answer.raw);
      return;
    }
    response.status = answer.status;
    std::string content_type = "text/plain";
    for (auto& header : answer.headers) {
      // Content-Type is handed to set_content or the provider instead of added as a header, since
      // they set it themselves. Without one the body goes as text/plain.
      if (ascii_iequals(header.name, "Content-Type")) {
        content_type = header.value;
        continue;
      }
      response.headers.emplace(header.name, header.value);
    }
    // A plain answer, with no chunks and no stall, goes out with its whole body at once.
    if (answer.chunks.empty() && !answer.stall) {
      response.set_content(answer.body, content_type);
      return;
    }
    struct Stream {
      std::vector<std::string> chunks;
      std::chrono::milliseconds delay;
      bool stall;
      bool repeat;
      std::size_t next = 0;
    };
    auto stream = std::make_shared<Stream>(
        Stream{std::move(answer.chunks), answer.chunk_delay, answer.stall, answer.repeat});
    // The library calls the provider again until it returns false or calls done, and each call
    // writes one chunk. With chunks {"a", "b"} and a 100 ms delay, "a" goes at once and "b" 100 ms
    // later, then the body ends.
    response.set_chunked_content_provider(
        content_type, [this, stream](std::size_t, httplib::DataSink& sink) {
          if (stream->repeat && stream->next == stream->chunks.size()) stream->next = 0;
          if (stream->next < stream->chunks.size()) {
            // A stop during the delay ends the body early.
            if (stream->next > 0 && !pause(stream->delay)) return false;
            const std::string& chunk = stream->chunks[stream->next++];
            return sink.write(chunk.data(), chunk.size());
          }
          if (stream->stall) {
            pause(std::chrono::milliseconds::max());
            return false;  // drops the connection mid-body
          }
          sink.done();
          return true;
        });
  }

  // Sleeps for `duration` unless the server stops first; false when it did.
  bool pause(std::chrono::milliseconds duration) {
    std::unique_lock lock(mu_);
    // max() means no time limit: the wait lasts until stop.
    if (duration == std::chrono::milliseconds::max()) {
      wake_.wait(lock, [&] { return stopping_.load(); });
    } else {
      wake_.wait_for(lock, duration, [&] { return stopping_.load(); });
    }
    return !stopping_.load();
  }

  const std::string host_;
  std::atomic<bool> stopping_{false};
  RecordingServer server_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::optional<DeadPort> after_stop_;  // the port once stopped; set by stop() only

  mutable std::mutex mu_;
  std::condition_variable wake_;                        // stop() wakes streamed answers
  mutable std::condition_variable recorded_changed_;    // a request was recorded
  std::map<std::string, Handler> handlers_;             // guarded by mu_
  std::map<std::string, std::vector<Answer>> scripts_;  // guarded by mu_
  Handler fallback_;                                    // guarded by mu_
  std::vector<RecordedRequest> recorded_;               // guarded by mu_
};

HttpServer::HttpServer(std::string loopback_host, std::uint16_t port)
    : impl_(std::make_unique<Impl>(std::move(loopback_host), port)) {}
HttpServer::~HttpServer() = default;

std::uint16_t HttpServer::port() const { return impl_->port(); }

std::string HttpServer::url(std::string_view path) const {
  return "http://" + impl_->host() + ":" + std::to_string(impl_->port()) + std::string(path);
}

// The last answer of a script is never removed, so a one-answer script repeats that answer for
// every matching request.
void HttpServer::answer(std::string method, std::string path, Answer answer) {
  std::vector<Answer> answers;
  answers.push_back(std::move(answer));
  impl_->set_script(key_of(method, path), std::move(answers));
}

void HttpServer::script(std::string method, std::string path, std::vector<Answer> answers) {
  impl_->set_script(key_of(method, path), std::move(answers));
}

void HttpServer::handle(std::string method, std::string path, Handler handler) {
  impl_->set_handler(key_of(method, path), std::move(handler));
}

// The fallback answers any request with no handler or script; without a fallback such requests get
// 404.
void HttpServer::handle_unscripted(Handler handler) { impl_->set_fallback(std::move(handler)); }

std::vector<RecordedRequest> HttpServer::requests() const { return impl_->requests(); }

bool HttpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
  return impl_->wait_for_requests(count, limit);
}

void HttpServer::stop() { impl_->stop(); }

}  // namespace quelt::testing
