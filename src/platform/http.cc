#include "platform/http.h"

#include <curl/curl.h>

#include <array>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#include "platform/ascii_text.h"
#include "platform/http_redirect.h"
#include "platform/url.h"

namespace quelt::http {
namespace {

// libcurl wants one global set-up before any handle exists; a function-local
// static makes it happen once, whichever thread gets here first.
void ensure_curl_initialized() {
  static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)init;
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool is_token_char(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

bool has_header(const std::vector<HttpHeader>& headers, std::string_view name) {
  for (const auto& header : headers) {
    if (ascii::iequals(header.name, name)) return true;
  }
  return false;
}

HttpError make_error(HttpError::Kind kind, std::string message) {
  return HttpError{kind, std::move(message)};
}

// Replaces every occurrence of `secret` in `text` with `replacement`.
std::string scrub(std::string text, std::string_view secret, std::string_view replacement) {
  if (secret.empty()) return text;
  for (auto at = text.find(secret); at != std::string::npos;
       at = text.find(secret, at + replacement.size())) {
    text.replace(at, secret.size(), replacement);
  }
  return text;
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// Appends a line to a curl string list; false when out of memory.
bool append(Slist& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown == nullptr) return false;
  (void)list.release();
  list.reset(grown);
  return true;
}

// What the callbacks of one exchange fill in.
struct Exchange {
  std::optional<std::size_t> max_body_bytes;
  std::vector<HttpHeader> headers;
  std::string body;
  bool body_too_large = false;
  // Set for send_streaming: the body goes to the receiver instead of `body`.
  const StreamReceiver* receiver = nullptr;
  CURL* easy = nullptr;
  // The URL this hop asks for, and how many redirects led to it.
  std::string url;
  std::uint32_t redirect_count = 0;
  bool follows_redirects = false;
  // Set when the answer's head ends and it is a redirect to follow: its
  // body is then read and dropped.
  std::optional<std::string> redirect_location;
  bool head_delivered = false;
  bool receiver_stopped = false;
  std::size_t streamed = 0;
};

std::uint16_t status_of(CURL* easy) {
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  return static_cast<std::uint16_t>(status);
}

// The final answer's head as the handle knows it now.
HttpResponse head_of(Exchange& exchange) {
  HttpResponse head;
  head.status = status_of(exchange.easy);
  head.redirect_count = exchange.redirect_count;
  head.final_url = exchange.url;
  head.headers = exchange.headers;
  return head;
}

// Hands the head to the receiver once; false when the receiver stopped.
bool deliver_head(Exchange& exchange) {
  if (exchange.head_delivered) return !exchange.receiver_stopped;
  exchange.head_delivered = true;
  if (exchange.receiver->on_head && !exchange.receiver->on_head(head_of(exchange))) {
    exchange.receiver_stopped = true;
  }
  return !exchange.receiver_stopped;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  std::size_t bytes = size * count;
  if (exchange->redirect_location) return bytes;
  std::size_t held = exchange->receiver != nullptr ? exchange->streamed : exchange->body.size();
  if (exchange->max_body_bytes && held + bytes > *exchange->max_body_bytes) {
    exchange->body_too_large = true;
    return 0;  // anything but `bytes` makes curl abort with CURLE_WRITE_ERROR
  }
  if (exchange->receiver != nullptr) {
    if (!deliver_head(*exchange)) return 0;
    exchange->streamed += bytes;
    if (exchange->receiver->on_chunk &&
        !exchange->receiver->on_chunk(std::string_view(data, bytes))) {
      exchange->receiver_stopped = true;
      return 0;
    }
    return bytes;
  }
  exchange->body.append(data, bytes);
  return bytes;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  std::size_t bytes = size * count;
  std::string_view line(data, bytes);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  if (line.starts_with("HTTP/")) {
    // A new answer begins (after a 1xx, a followed redirect or a proxy's
    // CONNECT reply): only the final answer's headers and body are kept.
    exchange->headers.clear();
    exchange->body.clear();
    exchange->body_too_large = false;
    exchange->redirect_location.reset();
    return bytes;
  }
  if (line.empty()) {
    // The head is complete.
    if (!exchange->follows_redirects || !is_followed_redirect(status_of(exchange->easy))) {
      return bytes;
    }
    for (const auto& header : exchange->headers) {
      if (ascii::iequals(header.name, "Location") && !header.value.empty()) {
        exchange->redirect_location = header.value;
        break;
      }
    }
    return bytes;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !exchange->headers.empty()) {
    // Obsolete line folding: the line continues the previous value.
    auto& value = exchange->headers.back().value;
    value += ' ';
    value += trim_blanks(line);
    return bytes;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return bytes;
  exchange->headers.push_back(HttpHeader{std::string(line.substr(0, colon)),
                                         std::string(trim_blanks(line.substr(colon + 1)))});
  return bytes;
}

HttpError::Kind classify(CURLcode code, bool via_proxy, long connect_code, bool body_too_large) {
  if (body_too_large) return HttpError::Kind::BodyTooLarge;
  if (via_proxy && connect_code >= 300) return HttpError::Kind::ProxyFailed;
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
      return HttpError::Kind::UnsupportedProtocol;
    case CURLE_URL_MALFORMAT:
      return HttpError::Kind::InvalidUrl;
    case CURLE_COULDNT_RESOLVE_HOST:
      return HttpError::Kind::Dns;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_PROXY:
      return HttpError::Kind::ProxyFailed;
    case CURLE_COULDNT_CONNECT:
      // Through a proxy the only connection curl opens is to the proxy.
      return via_proxy ? HttpError::Kind::ProxyFailed : HttpError::Kind::ConnectFailed;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpError::Kind::Timeout;
    case CURLE_SEND_ERROR:
      return HttpError::Kind::SendFailed;
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_WEIRD_SERVER_REPLY:
      return HttpError::Kind::RecvFailed;
    case CURLE_TOO_MANY_REDIRECTS:
      return HttpError::Kind::TooManyRedirects;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
      return HttpError::Kind::Tls;
    case CURLE_BAD_CONTENT_ENCODING:
      return HttpError::Kind::Decode;
    case CURLE_ABORTED_BY_CALLBACK:
      return HttpError::Kind::Cancelled;
    default:
      return HttpError::Kind::Other;
  }
}

long clamp_ms(std::chrono::milliseconds duration) {
  // curl reads 0 as "no limit"; a zero or negative limit means "none left".
  return duration.count() < 1 ? 1L : static_cast<long>(duration.count());
}

// One easy handle with its own multi handle: the multi handle lets a
// cancellation wake the transfer at once (curl_multi_wakeup) instead of
// waiting for the next progress tick, and keeps the connections the easy
// handle opened for the next request that reuses this pair.
struct Transfer {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  // The client's connection generation when this pair was made: its
  // connections were all opened since (HttpClient::close_connections).
  std::uint64_t generation = 0;

  explicit Transfer(std::uint64_t generation)
      : easy(curl_easy_init()), multi(curl_multi_init()), generation(generation) {
    if (easy == nullptr || multi == nullptr) {
      release();
      throw std::bad_alloc();
    }
  }
  ~Transfer() { release(); }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  void release() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
    easy = nullptr;
    multi = nullptr;
  }
};

constexpr std::size_t kIdleTransfersKept = 4;

// Forgets every option of a handle (they point into a finished request or
// hop) but keeps its connections and share. curl_easy_reset does not free
// the cookie-file list (it would leak); a NULL cookie file frees it and
// leaves the shared store alone.
void forget_options(CURL* easy) {
  curl_easy_setopt(easy, CURLOPT_COOKIEFILE, nullptr);
  curl_easy_reset(easy);
}

// The caller's headers when the hop keeps them, then empty "Name:" entries
// that stop curl from adding Content-Type and Expect to request bodies on
// its own.
Slist header_list_for(const std::vector<HttpHeader>& caller_headers, bool keeps_caller_headers) {
  Slist list;
  const std::vector<HttpHeader> none;
  const auto& headers = keeps_caller_headers ? caller_headers : none;
  for (const auto& header : headers) {
    // "Name:" would tell curl to drop the header; "Name;" sends it empty.
    std::string line = header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
    if (!append(list, line)) throw std::bad_alloc();
  }
  for (const char* name : {"Content-Type", "Expect"}) {
    if (!has_header(headers, name) && !append(list, std::string(name) + ":")) {
      throw std::bad_alloc();
    }
  }
  return list;
}

// What stays the same for every hop of one request.
struct HopSettings {
  const HttpRequest& request;
  const std::optional<std::string>& proxy;
  CURLSH* share = nullptr;
  bool caller_cookies = false;
  // When the whole exchange, across redirects, must be over.
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

struct HopOutcome {
  CURLcode result = CURLE_OK;
  bool cancelled = false;
  std::array<char, CURL_ERROR_SIZE> error{};
};

// Sends one request of the exchange (the first or a followed redirect) and
// reads its answer into `exchange`. curl itself never follows a redirect.
HopOutcome run_hop(Transfer& transfer, const HopSettings& settings, const RedirectHop& hop,
                   Exchange& exchange) {
  const HttpRequest& request = settings.request;
  CURL* easy = transfer.easy;
  HopOutcome outcome;
  Slist header_list = header_list_for(request.headers, hop.keeps_caller_headers);

  curl_easy_setopt(easy, CURLOPT_URL, hop.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, outcome.error.data());
  curl_easy_setopt(easy, CURLOPT_SHARE, settings.share);
  if (!settings.caller_cookies) curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");
  // An empty proxy switches off http_proxy/https_proxy/all_proxy, and an
  // empty no-proxy list keeps no_proxy from bypassing an explicit proxy.
  curl_easy_setopt(easy, CURLOPT_PROXY, settings.proxy ? settings.proxy->c_str() : "");
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
  curl_easy_setopt(easy, CURLOPT_HTTPPROXYTUNNEL, request.proxy_tunnel ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (settings.deadline) {
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS,
                     clamp_ms(std::chrono::duration_cast<std::chrono::milliseconds>(
                         *settings.deadline - std::chrono::steady_clock::now())));
  }
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, clamp_ms(request.connect_timeout));
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &exchange);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &exchange);
  if (request.decompress) curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
  if (request.insecure) {
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
  }

  const std::string& method = hop.method;
  const bool carries_body = hop.keeps_body && (!request.body.empty() || method == "POST" ||
                                               method == "PUT" || method == "PATCH");
  if (method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (method != "GET" && method != "POST") {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (carries_body) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
  }

  CURLM* multi = transfer.multi;
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
    outcome.result = CURLE_OUT_OF_MEMORY;
    return outcome;
  }
  {
    std::stop_callback wake(request.cancel, [multi] { curl_multi_wakeup(multi); });
    int running = 0;
    CURLMcode status = curl_multi_perform(multi, &running);
    while (status == CURLM_OK && running > 0) {
      if (request.cancel.stop_requested()) break;
      status = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
      if (status != CURLM_OK || request.cancel.stop_requested()) break;
      status = curl_multi_perform(multi, &running);
    }
    outcome.cancelled = request.cancel.stop_requested() && running > 0;
    if (!outcome.cancelled) {
      outcome.result = CURLE_GOT_NOTHING;
      int pending = 0;
      bool finished = false;
      while (CURLMsg* message = curl_multi_info_read(multi, &pending)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
          outcome.result = message->data.result;
          finished = true;
        }
      }
      if (!finished && status != CURLM_OK) outcome.result = CURLE_OUT_OF_MEMORY;
    }
  }
  // An unfinished transfer's connection is closed here, not reused.
  curl_multi_remove_handle(multi, easy);
  // The error buffer lives in the outcome, which moves on return.
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  return outcome;
}

}  // namespace

bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!is_token_char(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool valid_header_value(std::string_view value) {
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& header : headers) {
    if (ascii::iequals(header.name, name)) return header.value;
  }
  return std::nullopt;
}

std::vector<std::string> HttpResponse::header_values(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& header : headers) {
    if (ascii::iequals(header.name, name)) values.push_back(header.value);
  }
  return values;
}

std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return {};
  }
}

std::string status_text(std::uint16_t status) {
  std::string_view phrase = reason_phrase(status);
  return std::to_string(status) + " " +
         std::string(phrase.empty() ? "<unknown status code>" : phrase);
}

std::expected<std::string, HttpError> normalize_proxy_url(std::string_view proxy) {
  std::string text(proxy);
  if (text.find("://") == std::string::npos) text = "http://" + text;
  auto parts = url::split_url(text);
  if (!parts)
    return std::unexpected(
        make_error(HttpError::Kind::InvalidUrl, "invalid proxy URL: " + parts.error().message));
  std::uint16_t default_port = 0;
  if (parts->scheme == "http") {
    default_port = 80;
  } else if (parts->scheme == "https") {
    default_port = 443;
  } else if (parts->scheme == "socks4" || parts->scheme == "socks4a" || parts->scheme == "socks5" ||
             parts->scheme == "socks5h") {
    default_port = 1080;
  } else {
    return std::unexpected(make_error(HttpError::Kind::UnsupportedProtocol,
                                      "unsupported proxy scheme \"" + parts->scheme + "\""));
  }
  if (parts->host.empty()) {
    return std::unexpected(make_error(HttpError::Kind::InvalidUrl, "invalid proxy URL: no host"));
  }
  std::string out = parts->scheme + "://";
  if (!parts->user.empty() || !parts->password.empty()) {
    out += parts->user;
    if (!parts->password.empty()) out += ":" + parts->password;
    out += "@";
  }
  out += parts->host + ":" + std::to_string(parts->port.value_or(default_port));
  return out;
}

struct HttpClient::Impl {
  // Constant after construction.
  CURLSH* share = nullptr;
  // One lock per kind of data curl may share; curl takes them from any
  // thread through the callbacks below.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;

  std::mutex pool_mu;
  std::vector<std::unique_ptr<Transfer>> idle;  // guarded by pool_mu
  // Raised by close_connections: a pair made before it is never pooled
  // again. Guarded by pool_mu.
  std::uint64_t generation = 0;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->share_locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->share_locks[static_cast<std::size_t>(data)].unlock();
  }

  Impl() {
    ensure_curl_initialized();
    share = curl_share_init();
    if (share == nullptr) throw std::bad_alloc();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
  }

  ~Impl() {
    // Every easy handle must let go of the share before it is cleaned up.
    idle.clear();
    curl_share_cleanup(share);
  }

  // An idle pair, or a new one.
  std::unique_ptr<Transfer> acquire() {
    std::uint64_t current = 0;
    {
      std::lock_guard lock(pool_mu);
      if (!idle.empty()) {
        std::unique_ptr<Transfer> transfer = std::move(idle.back());
        idle.pop_back();
        return transfer;
      }
      current = generation;
    }
    return std::make_unique<Transfer>(current);
  }

  // A new pair, without connections.
  std::unique_ptr<Transfer> fresh() {
    std::uint64_t current = 0;
    {
      std::lock_guard lock(pool_mu);
      current = generation;
    }
    return std::make_unique<Transfer>(current);
  }

  void give_back(std::unique_ptr<Transfer> transfer) {
    forget_options(transfer->easy);
    std::lock_guard lock(pool_mu);
    if (transfer->generation == generation && idle.size() < kIdleTransfersKept) {
      idle.push_back(std::move(transfer));
    }
  }

  // The pairs (with their connections) are closed after the lock.
  std::vector<std::unique_ptr<Transfer>> close_connections() {
    std::lock_guard lock(pool_mu);
    ++generation;
    return std::exchange(idle, {});
  }
};

HttpClient::HttpClient() : impl_(std::make_unique<Impl>()) {}
HttpClient::~HttpClient() = default;

std::expected<HttpResponse, HttpError> HttpClient::send(const HttpRequest& request) {
  return perform(request, nullptr);
}

std::expected<HttpResponse, HttpError> HttpClient::send_streaming(const HttpRequest& request,
                                                                  const StreamReceiver& receiver) {
  return perform(request, &receiver);
}

std::expected<HttpResponse, HttpError> HttpClient::perform(const HttpRequest& request,
                                                           const StreamReceiver* receiver) {
  auto parts = url::split_url(request.url);
  if (!parts)
    return std::unexpected(make_error(HttpError::Kind::InvalidUrl, parts.error().message));
  const std::string where = url::redacted_url(request.url);
  if (parts->scheme != "http" && parts->scheme != "https") {
    return std::unexpected(make_error(
        HttpError::Kind::UnsupportedProtocol,
        "request to " + where + " failed: unsupported protocol \"" + parts->scheme + "\""));
  }

  std::optional<std::string> proxy;
  if (request.proxy) {
    auto normalized = normalize_proxy_url(*request.proxy);
    if (!normalized) return std::unexpected(std::move(normalized.error()));
    proxy = std::move(*normalized);
  }

  for (const auto& header : request.headers) {
    if (!valid_header_name(header.name)) {
      return std::unexpected(make_error(
          HttpError::Kind::InvalidRequest,
          "request to " + where + " not sent: invalid header name \"" + header.name + "\""));
    }
    if (!valid_header_value(header.value)) {
      return std::unexpected(make_error(
          HttpError::Kind::InvalidRequest,
          "request to " + where + " not sent: invalid value for header \"" + header.name + "\""));
    }
  }
  const bool caller_cookies = has_header(request.headers, "Cookie");

  // curl_easy_reset leaves the cookie engine of a pooled handle switched
  // on, so a request that brings its own Cookie header gets a fresh one.
  std::unique_ptr<Transfer> transfer = caller_cookies ? impl_->fresh() : impl_->acquire();
  auto fail = [&](HttpError::Kind kind, std::string message) {
    impl_->give_back(std::move(transfer));
    return std::unexpected(make_error(kind, std::move(message)));
  };

  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (request.timeout) deadline = std::chrono::steady_clock::now() + *request.timeout;
  const HopSettings settings{
      .request = request,
      .proxy = proxy,
      .share = impl_->share,
      .caller_cookies = caller_cookies,
      .deadline = deadline,
  };

  RedirectHop hop{.url = request.url, .method = request.method};
  for (std::uint32_t redirects = 0;; ++redirects) {
    if (request.cancel.stop_requested()) {
      return fail(HttpError::Kind::Cancelled, "request to " + where + " cancelled");
    }
    Exchange exchange;
    exchange.max_body_bytes = request.max_body_bytes;
    exchange.receiver = receiver;
    exchange.easy = transfer->easy;
    exchange.url = hop.url;
    exchange.redirect_count = redirects;
    exchange.follows_redirects = request.redirects.follows();

    HopOutcome outcome = run_hop(*transfer, settings, hop, exchange);
    if (outcome.cancelled) {
      return fail(HttpError::Kind::Cancelled, "request to " + where + " cancelled");
    }

    if (outcome.result == CURLE_OK && exchange.redirect_location) {
      if (redirects == request.redirects.max_hops()) {
        return fail(HttpError::Kind::TooManyRedirects,
                    "request to " + where + " failed: Maximum (" + std::to_string(redirects) +
                        ") redirects followed");
      }
      const SentBody sent_body =
          hop.keeps_body && !request.body.empty() ? SentBody::Yes : SentBody::No;
      auto next = next_hop(hop.url, hop.method, status_of(transfer->easy),
                           *exchange.redirect_location, sent_body);
      if (!next)
        return fail(next.error().kind, "request to " + where + " failed: " + next.error().message);
      // What once stayed behind never comes back on a later hop.
      next->keeps_body = next->keeps_body && hop.keeps_body;
      next->keeps_caller_headers = next->keeps_caller_headers && hop.keeps_caller_headers;
      hop = std::move(*next);
      forget_options(transfer->easy);
      continue;
    }

    if (outcome.result == CURLE_OK && receiver != nullptr) deliver_head(exchange);
    if (exchange.receiver_stopped) {
      return fail(HttpError::Kind::Cancelled, "request to " + where + " stopped by the receiver");
    }

    if (outcome.result != CURLE_OK) {
      long connect_code = 0;
      curl_easy_getinfo(transfer->easy, CURLINFO_HTTP_CONNECTCODE, &connect_code);
      HttpError::Kind kind =
          classify(outcome.result, proxy.has_value(), connect_code, exchange.body_too_large);
      if (kind == HttpError::Kind::BodyTooLarge) {
        return fail(kind, "response from " + where + " exceeds " +
                              std::to_string(*request.max_body_bytes) + " bytes");
      }
      std::string detail =
          outcome.error[0] != '\0' ? outcome.error.data() : curl_easy_strerror(outcome.result);
      detail =
          scrub(scrub(std::move(detail), hop.url, url::redacted_url(hop.url)), request.url, where);
      return fail(kind, "request to " + where + " failed: " + detail);
    }

    HttpResponse response;
    response.status = status_of(transfer->easy);
    response.redirect_count = redirects;
    response.final_url = hop.url;
    response.headers = std::move(exchange.headers);
    response.body = std::move(exchange.body);
    impl_->give_back(std::move(transfer));
    return response;
  }
}

std::vector<Cookie> HttpClient::cookies() const {
  std::unique_ptr<Transfer> transfer = impl_->acquire();
  curl_easy_setopt(transfer->easy, CURLOPT_SHARE, impl_->share);
  curl_slist* raw = nullptr;
  curl_easy_getinfo(transfer->easy, CURLINFO_COOKIELIST, &raw);
  Slist list(raw);
  impl_->give_back(std::move(transfer));

  // Netscape cookie-file lines: domain, tail-match, path, secure, expiry,
  // name, value, separated by tabs.
  std::vector<Cookie> cookies;
  for (curl_slist* item = list.get(); item != nullptr; item = item->next) {
    std::string_view line(item->data);
    std::vector<std::string_view> fields;
    while (true) {
      auto tab = line.find('\t');
      fields.push_back(line.substr(0, tab));
      if (tab == std::string_view::npos) break;
      line.remove_prefix(tab + 1);
    }
    if (fields.size() < 7) continue;
    std::string_view domain = fields[0];
    if (domain.starts_with("#HttpOnly_")) domain.remove_prefix(std::strlen("#HttpOnly_"));
    cookies.push_back(Cookie{std::string(fields[5]), std::string(fields[6]), std::string(domain),
                             std::string(fields[2])});
  }
  return cookies;
}

void HttpClient::close_connections() { (void)impl_->close_connections(); }

void HttpClient::clear_cookies() {
  std::unique_ptr<Transfer> transfer = impl_->acquire();
  curl_easy_setopt(transfer->easy, CURLOPT_SHARE, impl_->share);
  curl_easy_setopt(transfer->easy, CURLOPT_COOKIELIST, "ALL");
  impl_->give_back(std::move(transfer));
}

}  // namespace quelt::http
