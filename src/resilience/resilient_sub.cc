/*
 * Runs the multi-source subscription download. For each candidate URL in order, the direct channel
 * is tried, and then the proxy channel when a port is given; the first success returns with its
 * URL and channel name. Each failed attempt becomes an AttemptFailure: its text becomes the run's
 * last error, and its cause feeds CauseOfRun, which picks the reason shown to the user.
 * run_resilient_sub_with_budget runs one fetch as a runtime task bounded by a time budget, and
 * resilient_sub_result_json serializes a winning result.
 */
#include "resilience/resilient_sub.h"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "foundation/redact.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/runtime.h"
#include "resilience/proxy_channel.h"
#include "subscription/header_info.h"

namespace quelt::resilience {
namespace {

constexpr std::string_view kTarget = "proxy_resilience::subscription";

std::string debug_optional(const std::optional<std::string>& text) {
  // Renders a present text as Some("…") with JSON-style quoting and an absent one as None, for the
  // start-of-run log line.
  return text ? "Some(" + json::debug_quote(*text) + ")" : "None";
}

// A failure of the whole run rather than of one attempt.
ResilientSubFailure plain_failure(std::string reason) {
  // Text and cause are the same string and no transport is set, since no single attempt is behind
  // this failure.
  return ResilientSubFailure{.text = reason, .cause = reason};
}

// One attempt's failure.
struct AttemptFailure {
  std::string text;   // for the log, with the channel's framing
  std::string cause;  // the attempt's own reason
  std::optional<TransportFailure> transport{};  // when the cause got no answer
  // A subscription body was read and refused (empty, unreadable, no node):
  // that says more about the account than a host that did not answer.
  bool read_body = false;
};

AttemptFailure attempt_failure(std::string text, const subscription::SubscriptionError& error) {
  // Any kind other than Network means the channel read a body and refused it, so this attempt
  // outranks unanswered ones.
  return AttemptFailure{.text = std::move(text),
                        .cause = error.message,
                        .transport = error.transport,
                        .read_body = error.kind != subscription::SubscriptionError::Kind::Network};
}

// The cause a run reports: the first attempt that read a body, else the
// first attempt (the candidates come in priority order).
class CauseOfRun {
 public:
  void note(const AttemptFailure& failure) {
    // The new failure replaces the stored one only when nothing is stored yet, or when it is the
    // first body-reading failure after only unanswered ones. Trace: a network failure is stored; a
    // later empty-body failure replaces it; a still later parse failure is ignored.
    if (cause_ && (read_body_ || !failure.read_body)) return;
    cause_ = failure.cause;
    transport_ = failure.transport;
    read_body_ = failure.read_body;
  }
  ResilientSubFailure failure_of_run(std::string text) {
    // Moves the stored cause and transport out; if nothing was noted, the cause is an empty
    // string.
    return ResilientSubFailure{.text = std::move(text),
                               .cause = std::move(cause_).value_or(""),
                               .transport = std::move(transport_)};
  }

 private:
  std::optional<std::string> cause_;
  std::optional<TransportFailure> transport_;
  bool read_body_ = false;
};

std::expected<subscription::SubscriptionFetchResult, AttemptFailure> fetch_direct(
    subscription::FetchClientCache& clients, std::string_view url,
    const ResilientSubRequest& request, std::stop_token cancel) {
  const std::string shown_url = redact_sensitive(url).str();
  log::debug(kTarget,
             fmt::format("[ResilientSub] direct 通道开始拉取 url={} pre_proxy={}", shown_url,
                         request.pre_proxy ? redact_sensitive(*request.pre_proxy).str()
                                           : std::string("none")));
  const auto start = std::chrono::steady_clock::now();
  const subscription::SubscriptionFetcher fetcher(clients);
  // The fetcher goes through pre_proxy when one is set and uses the 8-second connect timeout; its
  // errors are wrapped below with the direct channel's prefix.
  auto fetched = fetcher.fetch(url, request.user_agent, request.extra_headers, request.pre_proxy,
                               kDirectConnectTimeout, std::move(cancel));
  if (!fetched) {
    log::debug(kTarget,
               fmt::format("[ResilientSub] direct 通道 SubscriptionFetcher 失败 url={} 耗时={}ms "
                           "原因={}",
                           shown_url, runtime::elapsed_ms(start), fetched.error().text()));
    return std::unexpected(
        attempt_failure("直连拉取失败: " + fetched.error().text(), fetched.error()));
  }
  log::info(kTarget, fmt::format("[ResilientSub] direct 通道 SubscriptionFetcher 返回 url={} "
                                 "耗时={}ms nodes={} bytes={}",
                                 shown_url, runtime::elapsed_ms(start), fetched->node_count,
                                 fetched->nodes_json.size()));
  // A fetch that succeeded with zero nodes is still a failed attempt, marked read_body because a
  // body was read.
  auto valid = validate_result(fetched->nodes_json.size(), fetched->node_count);
  if (!valid) {
    return std::unexpected(
        AttemptFailure{.text = valid.error(), .cause = valid.error(), .read_body = true});
  }
  return std::move(*fetched);
}

}  // namespace

std::expected<void, std::string> validate_result(std::size_t nodes_json_len,
                                                 std::uint32_t node_count) {
  // Any positive count passes; nodes_json_len only feeds the warning.
  if (node_count > 0) return {};
  log::warn(kTarget, "[ResilientSub] validate_result: 拉取成功但节点数=0",
            {{"nodes_json_len", nodes_json_len}});
  return std::unexpected("订阅内容未解析出任何节点");
}

std::expected<ResilientSubResult, ResilientSubFailure> ResilientSub::fetch(
    const ResilientSubRequest& request, std::stop_token cancel) const {
  if (request.urls.empty()) {
    log::warn(kTarget, "[ResilientSub] 调用时无订阅地址，直接报错");
    // Nothing is requested, so the cause equals the text.
    return std::unexpected(plain_failure("没有订阅地址"));
  }
  const std::size_t n = request.urls.size();
  const std::string shown_pre_proxy =
      request.pre_proxy ? debug_optional(redact_sensitive(*request.pre_proxy).str()) : "None";
  log::info(kTarget,
            fmt::format("[ResilientSub] 开始多源拉取: url_count={} proxy_port={} pre_proxy={} "
                        "ua={} extra_headers={}",
                        n,
                        request.proxy_port ? fmt::format("Some({})", *request.proxy_port)
                                           : std::string("None"),
                        shown_pre_proxy, request.user_agent, request.extra_headers.size()));

  std::string last_error;
  CauseOfRun cause;
  // i counts from 1 so the log shows [1/n] through [n/n]; the URL is taken at index i - 1.
  for (std::size_t i = 1; i <= n; ++i) {
    // An abandoned run tries nothing more; its outcome is discarded.
    if (cancel.stop_requested()) return std::unexpected(plain_failure("多源拉取已中止"));
    const std::string& url = request.urls[i - 1];
    const std::string shown_url = redact_sensitive(url).str();
    log::info(kTarget, fmt::format("[ResilientSub] 探测 URL [{}/{}]: {}", i, n, shown_url));
    log::debug(kTarget, "[ResilientSub] 重试",
               {{"attempt", i},
                {"max_attempts", n},
                {"url", shown_url},
                {"last_err", last_error},
                {"backoff_ms", 0}});

    // For each URL the direct channel runs first, even when a proxy port is given.
    auto direct = fetch_direct(*clients_, url, request, cancel);
    if (direct) {
      log::info(kTarget,
                fmt::format("[ResilientSub] 直连成功 winner={} channel=direct nodes={} bytes={}",
                            shown_url, direct->node_count, direct->nodes_json.size()));
      return ResilientSubResult{std::move(*direct), url, "direct"};
    }
    log::info(kTarget,
              fmt::format("[ResilientSub] 直连失败 url={} 原因={} (按 fallback 链试下一个)",
                          shown_url, direct.error().text));
    // The cause is noted before last_error takes the text by move.
    cause.note(direct.error());
    last_error = std::move(direct.error().text);
    // Without a proxy port, or once a stop is requested, the loop moves to the next URL without a
    // proxy attempt.
    if (!request.proxy_port || cancel.stop_requested()) continue;

    const std::uint16_t port = *request.proxy_port;
    auto proxied =
        fetch_via_proxy(*clients_, url, request.user_agent, request.extra_headers, port, cancel);
    if (proxied) {
      log::info(kTarget,
                fmt::format("[ResilientSub] 代理通道成功 winner={} channel=proxy port={} "
                            "nodes={} bytes={}",
                            shown_url, port, proxied->node_count, proxied->nodes_json.size()));
      return ResilientSubResult{std::move(*proxied), url, "proxy"};
    }
    log::info(kTarget, fmt::format("[ResilientSub] 代理通道失败 url={} port={} 原因={} "
                                   "(按 fallback 链试下一个)",
                                   shown_url, port, proxied.error().message));
    // The proxy channel's message serves as both text and cause, with no channel prefix.
    const AttemptFailure failure = attempt_failure(proxied.error().message, proxied.error());
    cause.note(failure);
    last_error = failure.text;
  }

  log::warn(kTarget, "[ResilientSub] 所有订阅地址均失败",
            {{"total", n}, {"last_error", last_error}});
  // The run's text keeps only the last attempt's text, e.g. "所有订阅地址均失败 (共 2 个): " followed by it;
  // the cause comes from CauseOfRun.
  return std::unexpected(
      cause.failure_of_run(fmt::format("所有订阅地址均失败 (共 {} 个): {}", n, last_error)));
}

std::expected<ResilientSubResult, ResilientSubFailure> run_resilient_sub_with_budget(
    runtime::Runtime& runtime, ResilientSubRequest request, std::chrono::milliseconds budget,
    ResilientSub sub) {
  // The task owns the request: when the budget runs out first, the task is
  // left to end on its own after this frame is gone.
  auto outcome =
      runtime.with_timeout(budget, [sub, request = std::move(request)](std::stop_token stop) {
        // The runtime's stop token is handed to fetch. Fetch checks it between attempts and passes
        // it to each request.
        return sub.fetch(request, std::move(stop));
      });
  if (outcome) return std::move(*outcome);
  // Only a timeout gets the budget message. The budget is truncated to whole seconds, so 40000 ms
  // gives "40s" and 1500 ms gives "1s".
  if (outcome.error().kind == runtime::TaskError::Kind::TimedOut) {
    return std::unexpected(plain_failure(
        fmt::format("多源拉取超过总预算 {}s",
                    std::chrono::duration_cast<std::chrono::seconds>(budget).count())));
  }
  // Any other task error is passed on with its own message as both text and cause.
  return std::unexpected(plain_failure(outcome.error().message()));
}

std::string resilient_sub_result_json(const ResilientSubResult& result) {
  // An ordered object keeps keys in insertion order, which fixes the key order of the output.
  json::OrderedValue object = json::OrderedValue::object();
  object["nodes_json"] = result.fetched.nodes_json;
  object["header_info"] = subscription::header_info_to_json(result.fetched.header_info);
  object["node_count"] = result.fetched.node_count;
  object["source_url"] = result.source_url;
  object["channel"] = result.channel;
  return json::dump(object);
}

}  // namespace quelt::resilience
