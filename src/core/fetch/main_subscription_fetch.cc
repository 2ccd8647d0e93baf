/*
 * Builds a resilient subscription request from the caller's arguments and the core's headers, user
 * agent and pre-proxy, then runs it on the core's runtime within the subscription budget. A
 * success is written to the encrypted cache, keyed by the candidate URLs, and returned. When every
 * channel fails, the cache for the same URLs is tried next. Only when that is empty does the call
 * report sub_fetch_failed, carrying the last attempt's cause and transport.
 */
#include "core/fetch/main_subscription_fetch.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "core/data_root.h"
#include "core/fetch/header_pairs_json.h"
#include "core/fetch/pre_proxy_url.h"
#include "core/fetch/subscription_cache.h"
#include "core/quelt_core.h"
#include "core/session/subscription_custom_headers.h"
#include "foundation/file_names.h"
#include "foundation/redact.h"
#include "foundation/user_agent.h"
#include "platform/json.h"
#include "platform/json_reader.h"
#include "platform/log.h"
#include "platform/unicode.h"
#include "resilience/resilient_sub.h"

namespace quelt {
namespace {

constexpr std::string_view kTarget = "proxy_ffi::quelt_core::resilience";

// A JSON array of strings; anything else gives no URLs.
std::vector<std::string> candidate_urls_from_json(std::string_view text) {
  auto urls = json::read_text(text, &json::Reader<std::vector<std::string>>::read);
  return urls ? std::move(*urls) : std::vector<std::string>{};
}

}  // namespace

std::expected<std::string, CoreError> fetch_subscription_resilient(
    QueltCore& core, std::string_view urls_json, std::string_view user_agent,
    std::uint16_t proxy_port, std::string_view extra_headers_json) {
  resilience::ResilientSubRequest request;
  // Malformed URL JSON gives an empty list, and the request is still built and run with it.
  request.urls = candidate_urls_from_json(urls_json);
  request.extra_headers = header_pairs_from_json(extra_headers_json);
  // The operator's custom headers are appended after the caller's, so the caller's come first.
  for (http::HttpHeader& header : subscription_custom_headers(core)) {
    request.extra_headers.push_back(std::move(header));
  }
  // Zero leaves proxy_port unset, which is how the request expresses that there is no proxy
  // channel.
  if (proxy_port != 0) request.proxy_port = proxy_port;
  // A blank or white-space-only user agent is replaced by the core's effective one; a non-blank
  // one is passed on untrimmed.
  request.user_agent = unicode::trim(user_agent).empty() ? effective_user_agent(core.identity)
                                                         : std::string(user_agent);

  // This runs before the cache is read or written below.
  migrate_legacy_file_name(resolve_data_root(core.data_dir()), "subscription_cache.enc",
                           "sub_cache");

  const std::string quoted_ua = json::debug_quote(request.user_agent);
  log::info(kTarget, fmt::format("[fetch_subscription_resilient] 开始 urls={} ua={} proxy_port={} "
                                 "extra_headers={}",
                                 request.urls.size(), quoted_ua, proxy_port,
                                 request.extra_headers.size()));
  for (std::size_t i = 0; i < request.urls.size(); ++i) {
    // Only the redacted form of each URL is logged.
    log::info(kTarget, fmt::format("[fetch_subscription_resilient] url[{}]={}", i,
                                   redact_sensitive(request.urls[i]).view()));
  }
  // The pre-proxy URL is looked up at request time, so the manager's forced or degraded state at
  // that moment decides it.
  request.pre_proxy = get_pre_proxy_url(core);

  // The download gets its own copy: a run cut off by the budget may still
  // be reading it after this call returns.
  const std::vector<std::string> urls = request.urls;
  auto outcome = resilience::run_resilient_sub_with_budget(core.runtime(), std::move(request),
                                                           core.options().subscription_budget);
  if (outcome) {
    std::string result_json = resilience::resilient_sub_result_json(*outcome);
    // The result holds node passwords and UUIDs: its size and node count
    // only.
    log::info(kTarget, fmt::format("[fetch_subscription_resilient] 成功 ua={} json_len={}b nodes={}",
                                   quoted_ua, result_json.size(), outcome->fetched.node_count));
    // The cache key is the exact URL list that was requested, so a later failed fetch of the same
    // list can read this result back.
    write_subscription_cache(core, urls, result_json);
    return result_json;
  }

  log::info(kTarget, fmt::format("[QueltCore] 订阅多源拉取失败 ua={}: {}，尝试读取缓存", quoted_ua,
                                 outcome.error().text));
  // A cached result is returned as a success; the download's failure then reaches only the log
  // line above.
  if (std::optional<std::string> cached = read_subscription_cache(core, urls)) {
    log::info(kTarget, "[QueltCore] 使用加密缓存的订阅结果 [CACHED]");
    return std::move(*cached);
  }
  // With no cache entry, the outcome's text becomes the error message under the code
  // sub_fetch_failed.
  CoreError error = CoreError::internal("sub_fetch_failed", outcome.error().text);
  // The code's message only repeats a front end's heading; the last
  // attempt's own reason says what the user can do about it.
  error.detail = std::move(outcome.error().cause);
  // The transport details of the last attempt are passed on with the cause.
  error.transport = std::move(outcome.error().transport);
  return std::unexpected(std::move(error));
}

}  // namespace quelt
