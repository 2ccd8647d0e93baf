/*
 * Implements the SSPanel client. login posts a form and keeps the session cookies from the
 * Set-Cookie headers as the session token. When no such cookie arrives, it uses base64 of
 * "email:password" as the token instead. authed_get later sorts tokens by whether they contain a
 * cookie marker: cookie tokens are sent as they are, and credential tokens are decoded by relogin,
 * which logs in again on the same client before each GET. check_sspanel_response applies the same
 * rule as login, where only "ret" equal to 1 is success. Logs carry only masked emails, redacted
 * bodies and cookie names.
 */
#include "panel/sspanel.h"

#include <fmt/format.h>

#include <algorithm>

#include "foundation/redact.h"
#include "panel/classify.h"
#include "panel/log_redaction.h"
#include "panel/reply_fields.h"
#include "panel/sspanel_shop.h"
#include "platform/ascii_text.h"
#include "platform/base64.h"
#include "platform/log.h"
#include "platform/unicode.h"

namespace quelt::panel {
namespace {

constexpr std::string_view kTarget = "proxy_panel::sspanel";
constexpr std::string_view kLoginPath = "/auth/login";

// Cookie names the panel's session lives in, and how each is written back.
std::optional<std::string> kept_cookie_name(std::string_view name) {
  const std::string lowered = ascii::lower(name);
  if (lowered == "phpsessid") return "PHPSESSID";
  if (lowered == "uid" || lowered == "key" || lowered == "email" || lowered == "ip" ||
      lowered == "expire_in") {
    return std::string(name);
  }
  return std::nullopt;
}

// Accepts tab and printable ASCII 0x20 to 0x7E. Any other byte, including non-ASCII UTF-8, rejects
// the whole header value, so it is neither parsed nor logged.
bool visible_text(std::string_view value) {
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

// The name of a Set-Cookie value: the text before its first '=' (or ';').
std::string cookie_name(std::string_view set_cookie) {
  std::string_view pair = set_cookie.substr(0, set_cookie.find(';'));
  return std::string(unicode::trim(pair.substr(0, pair.find('='))));
}

// Shared by login and relogin, so both submit the same fields; "remember_me" is always "on".
FormFields login_form(std::string_view email, std::string_view password) {
  return {{"email", std::string(email)}, {"passwd", std::string(password)}, {"remember_me", "on"}};
}

}  // namespace

SSPanelClient::SSPanelClient(std::string_view base_url, std::string_view user_agent,
                             std::optional<std::string> proxy,
                             std::optional<SSPanelMetronConfig> metron_config)
    : base_url_(base_url),
      user_agent_(user_agent),
      proxy_(std::move(proxy)),
      metron_config_(std::move(metron_config)),
      class_names_(process_class_name_cache()) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
}

// The captcha parameter is unnamed and ignored. The raw post is used because the reply headers are
// needed for the cookies.
PanelResult<Session> SSPanelClient::login(std::string_view email, std::string_view password,
                                          std::optional<std::string_view>,
                                          std::stop_token stop) const {
  log::info(kTarget, fmt::format("[sspanel] login 开始 base_url={} email={}", redacted(base_url_),
                                 mask_email(email)));
  // Each login gets a fresh HTTP client with an empty API prefix; later requests go through
  // session_client instead.
  PanelHttpClient client(build_http_client_or_log(build_http_client(proxy_)), base_url_, "");
  client.set_user_agent(user_agent_);
  auto reply = client.post_form_raw(kLoginPath, login_form(email, password), std::move(stop));
  if (!reply) return std::unexpected(std::move(reply.error()));

  // The cookie is extracted before the body is checked, so a missing cookie is logged even when
  // the login then fails.
  std::optional<std::string> cookie = extract_session_cookie(reply->headers);
  if (!cookie) {
    // Only the names: the values are session secrets.
    std::vector<std::string> names;
    for (const auto& value : reply->header_values("Set-Cookie")) {
      if (visible_text(value)) names.push_back(cookie_name(value));
    }
    log::warn(kTarget, fmt::format("[sspanel] login extract_session_cookie 返回 None set-cookie "
                                   "列表={}",
                                   debug_list(names)));
  }
  // The lossy decode means a body with invalid UTF-8 still yields text to log and parse.
  const std::string body = unicode::from_utf8_lossy(reply->body);
  log::info(kTarget, fmt::format("[sspanel] login 响应 len={} head={}", body.size(),
                                 redacted_document_head(body, 300)));
  auto doc = json::parse(body);
  if (!doc) {
    const std::string err = doc.error().text();
    log::warn(kTarget, fmt::format("[sspanel] login JSON 解析失败 err={} body 前 200 字={}", err,
                                   redacted_document_head(body, 200)));
    return std::unexpected(PanelError::invalid_response(fmt::format("Invalid JSON: {}", err)));
  }
  // A missing or non-integer "ret", such as the string "1", reads as 0 and fails; only the integer
  // 1 succeeds.
  const std::int64_t ret = as_i64(member(*doc, "ret")).value_or(0);
  if (ret != 1) {
    std::string msg = as_text(member(*doc, "msg")).value_or("");
    log::warn(kTarget,
              fmt::format("[sspanel] login ret!=1 msg={} body={}", msg, body_preview(*doc)));
    return std::unexpected(PanelError::auth_failed(std::move(msg)));
  }
  std::string token;
  if (cookie) {
    log::info(kTarget, "[sspanel] login ✓ 使用 set-cookie session 认证");
    token = std::move(*cookie);
  } else {
    log::warn(kTarget,
              "[sspanel] login ⚠ 未提取到 session cookie → 回退到 base64 "
              "凭据兜底（后续每个请求会重登）");
    // Standard alphabet with padding, the exact form that decode_strict in relogin accepts.
    token = base64::encode(std::string(email) + ":" + std::string(password),
                           base64::Alphabet::Standard, base64::Padding::With);
  }
  // The session records panel type SSPanelMetron and no API prefix.
  return Session{.token = std::move(token),
                 .panel_url = base_url_,
                 .panel_type = PanelType::SSPanelMetron,
                 .api_prefix = std::nullopt};
}

PanelHttpClient SSPanelClient::session_client(const Session& session) const {
  // Uses the session's panel address and token, not this client's base_url_.
  PanelHttpClient client = shared_http_client(session.panel_url, "", proxy_, session.token);
  client.set_user_agent(user_agent_);
  return client;
}

PanelResult<json::Value> SSPanelClient::authed_get(const Session& session, std::string_view path,
                                                   std::stop_token stop) const {
  PanelHttpClient client = session_client(session);
  // A token containing a cookie marker is sent as a cookie. Any other token is treated as base64
  // credentials, and a fresh login precedes every GET.
  if (looks_like_session_cookie(session.token)) {
    return get_with_session(client, path, session.token, std::move(stop));
  }
  return get_with_relogin(client, path, session.token, std::move(stop));
}

PanelResult<json::Value> SSPanelClient::get_with_session(const PanelHttpClient& client,
                                                         std::string_view path,
                                                         std::string_view cookie,
                                                         std::stop_token stop) {
  return client.get_with_cookie(path, cookie, {}, true, std::move(stop));
}

PanelResult<json::Value> SSPanelClient::get_with_relogin(const PanelHttpClient& client,
                                                         std::string_view path,
                                                         std::string_view token,
                                                         std::stop_token stop) {
  log::info(kTarget,
            fmt::format("[sspanel] 🔄 cookie 缺失走 base64 凭据兜底 → 重新登录后 GET {}", path));
  // If relogin fails, its error is returned and the GET is never attempted.
  if (auto logged_in = relogin(client, token, stop); !logged_in) {
    return std::unexpected(std::move(logged_in.error()));
  }
  // The fresh session cookies are in the client's cookie store now.
  return client.get(path, {}, true, std::move(stop));
}

// Every decoding failure gives AuthFailed with an empty message. The credentials are split at the
// first colon, so colons in the password survive: "a@b:p:q" gives email "a@b" and password "p:q".
std::expected<void, PanelError> relogin(const PanelHttpClient& client, std::string_view token,
                                        std::stop_token stop) {
  auto decoded = base64::decode_strict(token, base64::Alphabet::Standard, base64::Padding::With);
  if (!decoded) {
    log::warn(kTarget,
              fmt::format("[sspanel] base64 token 解码失败: {}", decoded.error().message()));
    return std::unexpected(PanelError::auth_failed(""));
  }
  if (auto valid = unicode::validate_utf8(*decoded); !valid) {
    log::warn(kTarget, fmt::format("[sspanel] base64 token 非 UTF-8: {}", valid.error().message()));
    return std::unexpected(PanelError::auth_failed(""));
  }
  const std::size_t colon = decoded->find(':');
  if (colon == std::string::npos) {
    log::warn(kTarget, "[sspanel] relogin base64 解析失败 → token 格式异常");
    return std::unexpected(PanelError::auth_failed(""));
  }
  const std::string_view email = std::string_view(*decoded).substr(0, colon);
  const std::string_view password = std::string_view(*decoded).substr(colon + 1);
  log::debug(kTarget,
             fmt::format("[sspanel] relogin 提交 /auth/login email={}", mask_email(email)));
  // Succeeds whenever post_form does; the content of the reply is not examined here.
  auto reply = client.post_form(kLoginPath, login_form(email, password), std::move(stop));
  if (!reply) return std::unexpected(std::move(reply.error()));
  return {};
}

// Same rule as login (a missing "ret" counts as failure), but a refusal here is an Api error
// carrying "msg", empty when missing.
std::expected<void, PanelError> check_sspanel_response(const json::Value& reply) {
  const std::int64_t ret = as_i64(member(reply, "ret")).value_or(0);
  if (ret == 1) return {};
  std::string msg = as_text(member(reply, "msg")).value_or("");
  log::warn(kTarget, fmt::format("[sspanel] check_sspanel_response 失败 ret={} msg={} body={}", ret,
                                 msg, body_preview(reply)));
  return std::unexpected(PanelError::api(std::move(msg)));
}

// Only visible Set-Cookie values are read, and the attributes after the first ';' are dropped. A
// repeated name replaces the earlier value but keeps its first-seen position. For example, the
// headers "uid=1", "PHPSESSID=x", "uid=2" join to "uid=2; PHPSESSID=x".
std::optional<std::string> extract_session_cookie(const std::vector<http::HttpHeader>& headers) {
  std::vector<std::pair<std::string, std::string>> kept;  // in first-seen order
  for (const auto& header : headers) {
    if (!ascii::iequals(header.name, "Set-Cookie") || !visible_text(header.value)) continue;
    std::string_view pair = header.value;
    pair = unicode::trim(pair.substr(0, pair.find(';')));
    const std::size_t eq = pair.find('=');
    // A pair without '=' carries no value and is skipped.
    if (eq == std::string_view::npos) continue;
    auto name = kept_cookie_name(unicode::trim(pair.substr(0, eq)));
    if (!name) continue;
    std::string value(unicode::trim(pair.substr(eq + 1)));
    auto it =
        std::find_if(kept.begin(), kept.end(), [&](const auto& e) { return e.first == *name; });
    if (it != kept.end()) {
      it->second = std::move(value);
    } else {
      kept.emplace_back(std::move(*name), std::move(value));
    }
  }
  // Returning none makes login fall back to the base64 credential token.
  if (kept.empty()) {
    log::debug(kTarget,
               "[panel] extract_session_cookie 未匹配到 PHPSESSID/uid/email/key/ip/expire_in");
    return std::nullopt;
  }
  std::vector<std::string> names;
  std::string joined;
  for (const auto& [name, value] : kept) {
    if (!joined.empty()) joined += "; ";
    joined += name + "=" + value;
    names.push_back(name);
  }
  log::debug(kTarget, fmt::format("[panel] 🔐 已提取 {} 个 session cookies names={}", kept.size(),
                                  debug_list(names)));
  return joined;
}

bool looks_like_session_cookie(std::string_view token) {
  // A case-sensitive substring search anywhere in the token. The markers cover PHPSESSID, uid, key
  // and email, but not ip or expire_in.
  for (std::string_view marker : {"PHPSESSID=", "uid=", "key=", "email="}) {
    if (token.find(marker) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace quelt::panel
