#pragma once
// The request core of every panel kind: one panel address with its API
// prefix and the per-request settings (User-Agent, login token, request-path
// encryption by the operator's middleware, quiet flag) over a shared HTTP
// client. Its request operations compose the URL, set the headers in a fixed
// order, follow same-site redirects by hand where asked, and hand every
// reply to classify_response (panel/classify.h).
//
// A PanelHttpClient is configured with its setters and then only read: any
// number of requests may run on one value at once. Requests block the
// calling thread; a stop request on `stop` aborts the exchange under way.

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "panel/panel_error.h"
#include "panel/panel_transport.h"
#include "platform/http.h"
#include "platform/json.h"

namespace quelt::panel {

using HeaderList = std::vector<http::HttpHeader>;
using FormFields = std::vector<std::pair<std::string, std::string>>;

// Hops a GET with follow_redirects takes at most.
inline constexpr int kMaxRedirectHops = 4;

class PanelHttpClient {
 public:
  // `base_url` loses every trailing '/'. A nullptr client answers every
  // request with Network Other without network traffic.
  PanelHttpClient(SharedTransport http_client, std::string_view base_url,
                  std::string_view api_prefix);

  // Stores the trimmed text; empty means the client's default User-Agent.
  void set_user_agent(std::string_view user_agent);
  // Turns path encryption on when the key has 16, 24 or 32 bytes and the
  // path is not empty (a fresh IV is made for this client and then kept);
  // otherwise turns it off. The path is kept either way.
  void set_middleware(std::string_view key, std::string_view path);
  // The login token, sent unchanged as the Authorization header.
  void inject_token(std::string_view token);
  // An optional request: no telemetry, failures logged as warnings.
  void set_quiet(bool quiet) { quiet_ = quiet; }

  [[nodiscard]] const std::string& base_url() const { return base_url_; }
  [[nodiscard]] const std::string& api_prefix() const { return api_prefix_; }
  [[nodiscard]] const std::string& middleware_path() const { return middleware_path_; }
  [[nodiscard]] const std::string& user_agent() const { return user_agent_; }
  [[nodiscard]] const std::optional<std::string>& token() const { return token_; }
  // The IV text sent as X-IV; present exactly while encryption is on.
  [[nodiscard]] const std::optional<std::string>& middleware_iv() const { return middleware_iv_; }
  [[nodiscard]] bool encryption_on() const { return middleware_key_ && middleware_iv_; }
  [[nodiscard]] const SharedTransport& http_client() const { return http_client_; }
  [[nodiscard]] bool quiet() const { return quiet_; }

  // The URL of a request path: the encrypted form "{base}{middleware}/{...}"
  // while encryption is on (no API prefix), else base, prefix and path.
  [[nodiscard]] std::string request_url(std::string_view path) const;

  // GET; with follow_redirects up to kMaxRedirectHops same-site redirects
  // are followed (not to a login page, not back to the same URL).
  [[nodiscard]] PanelResult<json::Value> get(std::string_view path, const HeaderList& extra,
                                             bool follow_redirects,
                                             std::stop_token stop = {}) const;
  // GET with the cookie text as the Cookie header and no Authorization.
  [[nodiscard]] PanelResult<json::Value> get_with_cookie(std::string_view path,
                                                         std::string_view cookie,
                                                         const HeaderList& extra,
                                                         bool follow_redirects,
                                                         std::stop_token stop = {}) const;
  // POST of the fields, form-encoded in order.
  [[nodiscard]] PanelResult<json::Value> post_form(std::string_view path, const FormFields& fields,
                                                   std::stop_token stop = {}) const;
  // As post_form, but any reply other than a 3xx comes back unjudged.
  [[nodiscard]] PanelResult<http::HttpResponse> post_form_raw(std::string_view path,
                                                              const FormFields& fields,
                                                              std::stop_token stop = {}) const;
  // POST of the value as compact JSON.
  [[nodiscard]] PanelResult<json::Value> post_json(std::string_view path, const json::Value& body,
                                                   std::stop_token stop = {}) const;

 private:
  enum class Shape { Get, GetWithCookie, Form, Json };

  // Steps 4 to 7 of the table of headers (X-IV, User-Agent, locale,
  // Authorization) for a request of this shape.
  void append_common_headers(HeaderList& headers, Shape shape) const;
  [[nodiscard]] PanelResult<json::Value> get_following(std::string url, HeaderList headers,
                                                       bool follow_redirects,
                                                       std::stop_token stop) const;
  [[nodiscard]] std::expected<http::HttpResponse, PanelError> send(http::HttpRequest request) const;
  // A POST with `headers` first, then the common ones.
  [[nodiscard]] std::expected<http::HttpResponse, PanelError> send_post(std::string url,
                                                                        HeaderList headers,
                                                                        std::string body,
                                                                        Shape shape,
                                                                        std::stop_token stop) const;

  std::string base_url_;
  std::string api_prefix_;
  std::string middleware_path_ = "/ez";
  std::string user_agent_;
  std::optional<std::string> token_;
  std::optional<std::string> middleware_key_;  // 16, 24 or 32 bytes
  std::optional<std::string> middleware_iv_;   // 16 lower-case hex characters
  SharedTransport http_client_;
  bool quiet_ = false;
};

// A client on the base URL and prefix whose HTTP client comes from `cache`,
// keyed by (proxy, token): every request of one token through one proxy
// shares one HTTP client and its cookies. The token is not injected here.
[[nodiscard]] PanelHttpClient shared_http_client(
    std::string_view base_url, std::string_view api_prefix, std::optional<std::string_view> proxy,
    std::string_view token, HttpClientCache& cache = process_http_client_cache());

}  // namespace quelt::panel
