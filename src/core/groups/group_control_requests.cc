/*
 * Talks to the engine's control API on the given port to read the proxy list and to switch a
 * group's selected member. The plain forms take a stop token and a timeout. The blocking forms run
 * them on the core runtime through block_on, which supplies the stop token. A failed read quietly
 * gives none, while a selection reports a transport error, a non-2xx status or a failed block_on
 * as distinct CoreErrors.
 */
#include "core/groups/group_control_requests.h"

#include <fmt/format.h>

#include <string>

#include "core/quelt_core.h"
#include "engine/clash_api_client.h"
#include "platform/log.h"
#include "platform/url.h"

namespace quelt {
namespace {

constexpr std::string_view kTarget = "proxy_ffi::quelt_core::proxy_groups";

// Any 2xx counts as success, including 204 with no body.
bool is_success(int status) { return status >= 200 && status <= 299; }

}  // namespace

std::optional<json::Value> fetch_clash_proxies(std::uint16_t api_port,
                                               std::chrono::milliseconds timeout,
                                               std::stop_token stop) {
  const auto answer = engine::clash_api_client(timeout)->send(
      {.method = "GET", .port = api_port, .path = "/proxies", .cancel = stop});
  // A transport failure, a non-2xx status and a body that is not JSON all give none, so the caller
  // cannot tell them apart.
  if (!answer || !is_success(answer->status)) return std::nullopt;
  auto document = json::parse(answer->body);
  if (!document) return std::nullopt;
  return std::move(*document);
}

std::expected<void, CoreError> put_group_selection(std::uint16_t api_port, std::string_view group,
                                                   std::string_view member,
                                                   std::chrono::milliseconds timeout,
                                                   std::stop_token stop) {
  // The group name is percent-encoded as a path component, so names containing spaces, slashes or
  // non-ASCII characters stay a single segment.
  const std::string path = "/proxies/" + url::url_encode_component(group);
  json::Value body = json::Value::object();
  body["name"] = std::string(member);
  const auto answer = engine::clash_api_client(timeout)->send({.method = "PUT",
                                                               .port = api_port,
                                                               .path = path,
                                                               .json_body = json::dump(body),
                                                               .cancel = stop});
  // A transport failure becomes engine_api_request_failed, carrying the full control URL and the
  // client's message.
  if (!answer) {
    return std::unexpected(
        CoreError::internal("engine_api_request_failed",
                            fmt::format("PUT {}: {}", engine::control_api_url(api_port, path),
                                        answer.error().message)));
  }
  if (is_success(answer->status)) return {};
  // A non-2xx answer is logged with its body and returned as net_http_status, with the status code
  // as its only parameter: 404 gives the parameters ["404"].
  log::warn(kTarget, "[ProxyGroup] clash select 非 2xx",
            {{"status", answer->status}, {"txt", answer->body}});
  return std::unexpected(
      CoreError::with_params("net_http_status", {std::to_string(answer->status)}));
}

std::optional<json::Value> fetch_clash_proxies_blocking(QueltCore& core, std::uint16_t api_port,
                                                        std::chrono::milliseconds timeout) {
  auto document = core.runtime().block_on(
      [&](std::stop_token stop) { return fetch_clash_proxies(api_port, timeout, stop); });
  // A failed block_on and a failed fetch both end as none.
  if (!document) return std::nullopt;
  return std::move(*document);
}

std::expected<void, CoreError> put_group_selection_blocking(QueltCore& core, std::uint16_t api_port,
                                                            std::string_view group,
                                                            std::string_view member) {
  // The timeout comes from the core options, not from the caller.
  const std::chrono::milliseconds limit = core.options().proxy_groups.selection_request;
  auto sent = core.runtime().block_on([&](std::stop_token stop) {
    return put_group_selection(api_port, group, member, limit, stop);
  });
  // block_on failing itself carries no HTTP detail, so a fixed message names the encoded group. A
  // failed PUT inside it is passed through unchanged below.
  if (!sent) {
    return std::unexpected(CoreError::internal(
        "engine_api_request_failed",
        fmt::format("PUT /proxies/{}: the runtime stopped", url::url_encode_component(group))));
  }
  return std::move(*sent);
}

}  // namespace quelt
