#pragma once
// The one HTTP/1.1 client of the program, over libcurl. A request states
// everything that matters for it: timeouts, proxy, redirect policy, a
// cancellation token and a body size cap. Nothing is taken from the process
// environment: without an explicit proxy no proxy is used, whatever
// http_proxy, https_proxy, all_proxy or no_proxy say.
//
// Only http and https URLs are fetched, for the request and for every
// redirect. Server certificates are checked against the system's roots
// unless a request sets `insecure`. No header is added beyond what HTTP needs
// (Host, Content-Length, Accept: */*): no User-Agent, no Accept-Encoding, no
// Content-Type, unless the request gives them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace quelt::http {

struct HttpHeader {
  std::string name;
  std::string value;

  bool operator==(const HttpHeader&) const = default;
};

inline constexpr std::chrono::milliseconds kDefaultTimeout = std::chrono::seconds(30);
inline constexpr std::chrono::milliseconds kDefaultConnectTimeout = std::chrono::seconds(10);
inline constexpr std::uint32_t kDefaultMaxRedirects = 10;

// Whether 3xx answers are followed. Built with follow(n) or manual().
class RedirectPolicy {
 public:
  // Follows up to `max_hops` redirects in a row (answers 300, 301, 302,
  // 303, 307 and 308 with a Location); one more fails the request with
  // TooManyRedirects. follow(0) fails on the first redirect. A POST
  // answered by 301 or 302, and any request but HEAD answered by 303, goes
  // on as a GET without body.
  static constexpr RedirectPolicy follow(std::uint32_t max_hops) {
    return RedirectPolicy(true, max_hops);
  }
  // Returns every 3xx answer as it is; its Location header is readable.
  static constexpr RedirectPolicy manual() { return RedirectPolicy(false, 0); }

  constexpr bool follows() const { return follows_; }
  constexpr std::uint32_t max_hops() const { return max_hops_; }

 private:
  constexpr RedirectPolicy(bool follows, std::uint32_t max_hops)
      : follows_(follows), max_hops_(max_hops) {}
  bool follows_;
  std::uint32_t max_hops_;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Sent in this order after the Host line. A name must be an HTTP token and
  // a value must hold no control character other than tab; otherwise the
  // request fails with InvalidRequest before anything is sent. An empty
  // value is sent as an empty header. A Cookie header given here replaces
  // the client's cookie store for this request: the store's cookies are not
  // sent and the answer's Set-Cookie lines are not stored. A followed
  // redirect to another scheme, host or port sends none of these headers,
  // on that hop and every later one: keys and tokens stay with the origin
  // the caller addressed.
  std::vector<HttpHeader> headers;
  // Sent with Content-Length. POST, PUT and PATCH always carry a body (an
  // empty one as "Content-Length: 0"); other methods only when it is not
  // empty.
  std::string body;
  // The whole exchange, from connecting until the body has been read.
  // Empty: no limit.
  std::optional<std::chrono::milliseconds> timeout = kDefaultTimeout;
  // Establishing the connection (TCP, proxy handshake and TLS).
  std::chrono::milliseconds connect_timeout = kDefaultConnectTimeout;
  // Proxy URL with scheme http, https, socks4, socks4a, socks5 or socks5h; a
  // text without "://" is an HTTP proxy. A missing port is 80 for http, 443
  // for https and 1080 for SOCKS. Empty: direct connection.
  std::optional<std::string> proxy;
  // With an HTTP proxy, tunnel plain http requests through CONNECT as well
  // (https requests always tunnel).
  bool proxy_tunnel = false;
  RedirectPolicy redirects = RedirectPolicy::follow(kDefaultMaxRedirects);
  // A stop request aborts the exchange from any thread; send() then returns
  // Cancelled promptly.
  std::stop_token cancel;
  // The final answer's body may hold at most this many bytes (after
  // decompression); a larger one fails with BodyTooLarge.
  std::optional<std::size_t> max_body_bytes;
  // Sends "Accept-Encoding: gzip, deflate" and decodes such bodies.
  bool decompress = false;
  // Skips the server certificate and host name checks. Only for a peer the
  // caller trusts by other means.
  bool insecure = false;
};

struct HttpResponse {
  std::uint16_t status = 0;
  // Every header line of the final answer, in the order received, with
  // duplicates and the names as the server spelled them; values trimmed.
  std::vector<HttpHeader> headers;
  std::string body;
  // The URL that gave this answer (after redirects).
  std::string final_url;
  std::uint32_t redirect_count = 0;

  // The value of the first header with this name (ASCII case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
  // The values of every header with this name, in order.
  std::vector<std::string> header_values(std::string_view name) const;
};

struct HttpError {
  enum class Kind {
    InvalidUrl,           // the URL does not parse
    InvalidRequest,       // a header name or value that HTTP cannot carry
    UnsupportedProtocol,  // a scheme other than http/https (request, redirect or proxy)
    Dns,                  // the host name did not resolve
    ConnectFailed,        // the server refused or could not be reached
    ProxyFailed,          // the proxy could not be reached, resolved, or refused the tunnel
    Tls,                  // handshake or certificate failure
    Timeout,              // the connect or total timeout ran out
    SendFailed,           // the connection broke while sending
    RecvFailed,           // the connection broke while receiving, or no answer came
    TooManyRedirects,     // more redirects than the policy allows
    RedirectRefused,      // a redirect from https to http, or of a body to another origin
    Decode,               // a compressed body that does not decode
    BodyTooLarge,         // the body exceeds max_body_bytes
    Cancelled,            // the request's stop token was triggered
    Other,
  };

  Kind kind = Kind::Other;
  // Names the URL as "scheme://host[:port]" only: paths and queries can hold
  // tokens. E.g. "request to http://127.0.0.1:8080 failed: Connection refused".
  std::string message;
};

// A header name HTTP can carry: a non-empty token.
[[nodiscard]] bool valid_header_name(std::string_view name);
// A header value HTTP can carry: no control character other than tab.
[[nodiscard]] bool valid_header_value(std::string_view value);

// "Not Found" for 404; empty for a code without a registered phrase.
std::string_view reason_phrase(std::uint16_t status);
// "404 Not Found"; "599 <unknown status code>" for a code without a phrase.
std::string status_text(std::uint16_t status);

// Checks and completes a proxy URL the way requests read it (scheme and port
// defaults above). Returns it as "scheme://[user[:password]@]host:port", or
// UnsupportedProtocol for another scheme, InvalidUrl when it does not parse
// or has no host. The error text never holds the proxy's credentials.
[[nodiscard]] std::expected<std::string, HttpError> normalize_proxy_url(std::string_view proxy);

struct Cookie {
  std::string name;
  std::string value;
  std::string domain;  // as stored: a leading '.' means sub-domains match too
  std::string path;

  bool operator==(const Cookie&) const = default;
};

// Takes the final answer of send_streaming() as it arrives, so that a large
// body goes where it belongs (a file) instead of into memory, and a caller
// can refuse an answer by its head before any body byte is stored.
struct StreamReceiver {
  // Called once with the final answer's status, headers, final URL and
  // redirect count (its body empty): before the first body byte, or after
  // the exchange when the answer has no body. Returning false stops the
  // exchange.
  std::function<bool(const HttpResponse& head)> on_head;
  // Each piece of the final answer's body, in order. Returning false stops
  // the exchange.
  std::function<bool(std::string_view chunk)> on_chunk;
};

// Sends requests and keeps one cookie store for all of them. Thread-safe:
// any number of threads may send through one client at once. The client must
// outlive every send() on it. Idle connections are kept for reuse.
class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Performs the exchange and returns the final answer whatever its status.
  [[nodiscard]] std::expected<HttpResponse, HttpError> send(const HttpRequest& request);

  // Like send(), but the final answer's body goes to the receiver piece by
  // piece and the returned response's body stays empty. max_body_bytes
  // still caps the bytes handed over. A receiver that returns false makes
  // the call fail with Cancelled ("request to ... stopped by the
  // receiver"); the receiver's own record says why.
  [[nodiscard]] std::expected<HttpResponse, HttpError> send_streaming(
      const HttpRequest& request, const StreamReceiver& receiver);

  // Closes every idle connection now, and every connection in use as soon
  // as its request ends: no request sent after this call goes over a
  // connection opened before it. For a peer whose port may have changed
  // hands since those connections were opened.
  void close_connections();

  // The cookies the store holds now (expired ones may still be listed).
  std::vector<Cookie> cookies() const;
  void clear_cookies();

 private:
  [[nodiscard]] std::expected<HttpResponse, HttpError> perform(const HttpRequest& request,
                                                               const StreamReceiver* receiver);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quelt::http
