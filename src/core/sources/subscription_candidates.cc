/*
 * Builds the ordered list of subscription URLs to try for a panel session. When the session JSON
 * is not blank, it asks the panel for its subscription and either remembers the answered link
 * under the session token's fingerprint or clears it. It then picks a token according to the panel
 * kind and rejects anything that looks like a cookie. The list starts with the SSPanel template
 * URLs, followed by the main list: the panel's link (or else the remembered one), host and
 * API-host token URLs, and V2Board subscribe URLs, with the configured params appended. Repeated
 * URLs keep only their first position.
 */
#include "core/sources/subscription_candidates.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "core/session/panel_subscription.h"
#include "core/sources/known_panel_link.h"
#include "panel/panel_type.h"
#include "platform/json.h"
#include "platform/json_reader.h"
#include "platform/log.h"
#include "platform/unicode.h"

namespace quelt {

namespace {

constexpr std::string_view kTarget = "proxy_ffi::quelt_core::sub_candidates";

// Session cookies that panels of some kinds hand out where a subscription
// token belongs: never a token for a URL.
constexpr std::array<std::string_view, 4> kCookieMarks = {"PHPSESSID=", "uid=", "key=", "email="};

// A missing or non-string member gives an empty view; the view points into `object` and is valid
// only while `object` lives.
std::string_view string_member_of(const json::Value& object, std::string_view key) {
  const json::Value* value = json::member(object, key);
  if (value == nullptr || !value->is_string()) return {};
  return value->get_ref<const std::string&>();
}

bool is_sspanel_session(const json::Value& session) {
  if (!session.is_object()) return false;
  const json::Value* type = json::member(session, "panel_type");
  return type != nullptr && type->is_string() &&
         panel::parse_panel_type(type->get_ref<const std::string&>()) ==
             panel::PanelType::SSPanelMetron;
}

// A token holding both '=' and ';' counts as a cookie, as does one containing any mark anywhere in
// it; for example "xkey=1" matches "key=".
bool looks_like_cookie(std::string_view token) {
  if (token.find('=') != std::string_view::npos && token.find(';') != std::string_view::npos)
    return true;
  return std::any_of(kCookieMarks.begin(), kCookieMarks.end(), [&](std::string_view mark) {
    return token.find(mark) != std::string_view::npos;
  });
}

std::string_view without_leading(std::string_view text, std::string_view chars) {
  while (!text.empty() && chars.find(text.front()) != std::string_view::npos) text.remove_prefix(1);
  return text;
}

std::string_view without_trailing(std::string_view text, std::string_view chars) {
  while (!text.empty() && chars.find(text.back()) != std::string_view::npos) text.remove_suffix(1);
  return text;
}

// A linear search that keeps the first occurrence and its position.
void add_distinct(std::vector<std::string>& list, std::string url) {
  if (std::find(list.begin(), list.end(), url) == list.end()) list.push_back(std::move(url));
}

// Text that does not read as a list of strings gives an empty list.
std::vector<std::string> strings_of_json(std::string_view text) {
  auto strings = json::read_text(text, &json::Reader<std::vector<std::string>>::read);
  return strings ? std::move(*strings) : std::vector<std::string>{};
}

// The "url" strings of the objects of a JSON array, in order.
std::vector<std::string> api_urls_of_json(std::string_view text) {
  std::vector<std::string> urls;
  auto array = json::parse(text);
  if (!array || !array->is_array()) return urls;
  for (const json::Value& entry : *array) {
    const json::Value* url = json::member(entry, "url");
    if (url != nullptr && url->is_string()) urls.push_back(url->get<std::string>());
  }
  return urls;
}

// The hosts and API hosts with the prefix and the token, then the V2Board
// subscribe URL on each API host. Hosts that are empty once their trailing
// "/" are gone make no URL.
void add_token_urls(std::vector<std::string>& list, const CandidateInputs& inputs,
                    std::string_view token) {
  const std::string_view prefix = unicode::trim(inputs.subscription_prefix);
  for (const std::string& host : strings_of_json(inputs.subscription_urls_json)) {
    const std::string_view base = without_trailing(host, "/");
    if (base.empty()) continue;
    add_distinct(list, fmt::format("{}{}/{}", base, prefix, token));
  }
  std::vector<std::string> api_bases;
  for (const std::string& url : api_urls_of_json(inputs.api_urls_json)) {
    const std::string_view base = without_trailing(url, "/");
    if (base.empty()) continue;
    add_distinct(list, fmt::format("{}{}/{}", base, prefix, token));
    // API bases are collected separately so that their subscribe URLs come after every prefix URL.
    add_distinct(api_bases, std::string(base));
  }
  for (const std::string& base : api_bases) {
    add_distinct(list, fmt::format("{}/api/v1/client/subscribe?token={}", base, token));
  }
}

// What the panel said, when it answered.
struct PanelFacts {
  std::string link{};
  std::string token{};
  bool token_usable = false;
};

}  // namespace

std::vector<std::string> append_subscription_params(std::vector<std::string> urls,
                                                    std::span<const std::string> params) {
  std::string joined;
  for (const std::string& item : params) {
    if (unicode::trim(item).empty()) continue;
    if (!joined.empty()) joined += '&';
    joined += item;
  }
  if (joined.empty()) return urls;
  for (std::string& url : urls) {
    if (url.empty()) continue;
    url += url.find('?') != std::string::npos ? '&' : '?';
    url += joined;
  }
  return urls;
}

std::vector<std::string> sspanel_template_urls(const SspanelSubscriptionConfig& config,
                                               std::string_view token) {
  std::vector<std::string> urls;
  for (const SspanelSubscriptionSource& source : config.sources) {
    const std::string_view base = without_trailing(unicode::trim(source.domain), "/");
    if (base.empty()) continue;
    std::string url = base.find("://") != std::string_view::npos ? std::string(base)
                                                                 : fmt::format("https://{}", base);
    // The path is trimmed and stripped of "/" at both ends.
    const std::string_view path =
        without_trailing(without_leading(unicode::trim(source.path), "/"), "/");
    if (path.find("{token}") != std::string_view::npos) {
      std::string filled(path);
      for (std::size_t at = filled.find("{token}"); at != std::string::npos;
           at = filled.find("{token}", at + token.size())) {
        filled.replace(at, 7, token);
      }
      url += '/' + filled;
    } else {
      if (!path.empty()) url += fmt::format("/{}", path);
      url += fmt::format("/{}", token);
    }
    // Leading '?' and '&' are stripped so the query joins with exactly one separator.
    const std::string_view query = without_leading(unicode::trim(source.params), "?&");
    if (!query.empty()) {
      url += url.find('?') != std::string::npos ? '&' : '?';
      url += query;
    }
    add_distinct(urls, std::move(url));
  }
  return urls;
}

SubscriptionCandidates subscription_candidates(QueltCore& core, std::string_view session_json,
                                               const CandidateInputs& inputs) {
  auto parsed = json::parse(session_json);
  const json::Value session = parsed ? std::move(*parsed) : json::Value();
  const std::string session_token(string_member_of(session, "token"));

  SubscriptionCandidates out;
  std::optional<PanelFacts> facts;
  // Blank session JSON makes no panel request, and the answer keeps its default kind.
  if (!unicode::trim(session_json).empty()) {
    auto info = panel_get_subscription(core, session_json);
    if (info) {
      facts = PanelFacts{.link = std::string(unicode::trim(info->subscribe_url)),
                         .token = std::string(unicode::trim(info->token)),
                         .token_usable = info->token_usable};
      out.answer.kind = PanelAnswer::Kind::Answered;
      // An answer without a link clears the remembered link, so a stale link is not tried later.
      if (facts->link.empty()) {
        clear_known_panel_link(core);
      } else {
        remember_known_panel_link(core, token_fingerprint(session_token), facts->link);
      }
    } else if (info.error().code == "panel_auth_invalid") {
      clear_known_panel_link(core);
      out.answer = {.kind = PanelAnswer::Kind::AuthInvalid, .rejection = std::move(info.error())};
    } else {
      log::info(kTarget, "[订阅候选] panel_get_subscription 失败（非致命）",
                {{"err", to_string(info.error())}});
    }
  }

  std::string known_link;
  if (out.answer.kind == PanelAnswer::Kind::NoAnswer) {
    // The remembered link is looked up only when the panel gave no answer.
    known_link = known_panel_link_for(core, token_fingerprint(session_token)).value_or("");
  }

  // The token of the URL templates: an SSPanel session has only the one
  // the panel vouches for; other kinds fall back to the session token.
  const bool sspanel = is_sspanel_session(session);
  const bool token_usable = facts && facts->token_usable;
  const std::string panel_token = facts ? facts->token : std::string();
  std::string token;
  // An SSPanel session uses only the panel token, and only when the panel marked it usable. Other
  // kinds use the panel token when it is non-empty, and otherwise the trimmed session token when
  // the session is an object.
  if (sspanel) {
    token = token_usable ? panel_token : std::string();
  } else if (!panel_token.empty()) {
    token = panel_token;
  } else if (session.is_object()) {
    token = std::string(unicode::trim(session_token));
  }
  if (looks_like_cookie(token)) token.clear();

  std::vector<std::string> templates;
  // The templates use `panel_token` exactly as the panel gave it, not the cookie-checked `token`.
  if (sspanel && token_usable && inputs.sspanel_subscription &&
      inputs.sspanel_subscription->enabled && !panel_token.empty()) {
    templates = sspanel_template_urls(*inputs.sspanel_subscription, panel_token);
  }

  std::vector<std::string> main_list;
  if (out.answer.kind != PanelAnswer::Kind::AuthInvalid) {
    // The panel's answered link wins over the remembered one.
    const std::string_view link =
        unicode::trim(facts && !facts->link.empty() ? facts->link : known_link);
    if (!link.empty()) add_distinct(main_list, std::string(link));
    const std::string_view trimmed_token = unicode::trim(token);
    if (!trimmed_token.empty()) add_token_urls(main_list, inputs, trimmed_token);
    // Params are appended to the main list only; template URLs keep their own queries.
    main_list = append_subscription_params(std::move(main_list), inputs.subscription_params);
  }

  // `configured` counts the templates before the merge. The templates come first, and any
  // main-list URL already among them is dropped.
  const std::size_t configured = templates.size();
  out.urls = std::move(templates);
  for (std::string& url : main_list) add_distinct(out.urls, std::move(url));

  log::info(kTarget, "[订阅候选] 候选就绪",
            {{"has_panel_link", facts && !facts->link.empty()},
             {"used_known_link", !known_link.empty()},
             {"has_sub_token", !token.empty()},
             {"configured", configured},
             {"total", out.urls.size()}});
  return out;
}

}  // namespace quelt
