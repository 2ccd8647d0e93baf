#pragma once
// A scripted HTTP/1.1 server on 127.0.0.1 (or another loopback address) with
// an ephemeral port, for tests.
// It starts listening in the constructor and stops in the destructor (or
// stop()). Every request is recorded with its headers in the order the
// client sent them. Answers are scripted per method and path; a request with
// no script gets 404 "no answer scripted for METHOD PATH".
//
// All member functions are thread-safe. Streamed answers that delay or stall
// wake up when the server stops, so stopping never waits for them.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http.h"

namespace quelt::testing {

struct RecordedRequest {
  std::string method;
  std::string path;                       // as sent, percent-escapes kept, without the query
  std::string query;                      // without the '?'; empty when absent
  std::vector<http::HttpHeader> headers;  // in the order sent, with duplicates
  std::string body;

  // First header of this name (ASCII case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

struct Answer {
  int status = 200;
  // Added in this order. Note that the server library emits headers sorted
  // by name; use `raw` when the order on the wire matters.
  std::vector<http::HttpHeader> headers;
  std::string body;
  // A streamed answer (chunked encoding) when `chunks` is not empty or
  // `stall` is set; `body` is then ignored. `chunk_delay` passes before every
  // chunk but the first.
  std::vector<std::string> chunks;
  std::chrono::milliseconds chunk_delay{0};
  // After the headers and any chunks, send nothing more until the server
  // stops (then the connection is dropped).
  bool stall = false;
  // After the last chunk, start again with the first: an endless body that
  // runs until the client hangs up or the server stops.
  bool repeat = false;
  // Sent byte for byte instead of an answer built from the fields above;
  // the connection closes after it.
  std::optional<std::string> raw;

  static Answer text(int status, std::string body);
  static Answer redirect(std::string location, int status = 302);
};

class HttpServer {
 public:
  using Handler = std::function<Answer(const RecordedRequest&)>;

  // `loopback_host` is a 127.x.y.z address: a second one gives a server
  // that counts as another host. `port` 0: an ephemeral port; another
  // port is for a peer whose address is fixed when the program is built
  // (a test using one runs in a network of its own, private_network.h).
  // Throws when it cannot bind.
  explicit HttpServer(std::string loopback_host = "127.0.0.1", std::uint16_t port = 0);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const;
  // "http://HOST:PORT" followed by `path`.
  std::string url(std::string_view path = "/") const;

  // Answers every METHOD `path` request with `answer` (replacing any script).
  void answer(std::string method, std::string path, Answer answer);
  // Answers successive requests with the answers in order; the last one then
  // answers every later request.
  void script(std::string method, std::string path, std::vector<Answer> answers);
  // Computes each answer; the handler runs on a server thread.
  void handle(std::string method, std::string path, Handler handler);
  // Computes the answer of every request that no script or handler above
  // covers (paths not known beforehand); without it such requests get 404.
  void handle_unscripted(Handler handler);

  std::vector<RecordedRequest> requests() const;
  // Waits until at least `count` requests were recorded or `limit` passed;
  // true when they were.
  bool wait_for_requests(std::size_t count,
                         std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // Stops listening, wakes streamed answers and drops open connections.
  // The port stays bound until the object goes: connections to it are
  // refused, and no other program takes it meanwhile. Idempotent.
  void stop();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quelt::testing
