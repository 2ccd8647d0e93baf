#pragma once
// The download of the user's main subscription from an ordered list of
// candidate URLs. Each URL is tried over the direct channel (the
// subscription fetcher, through the pre-proxy when one is given) and then,
// when a local proxy port is named, over the proxy channel through
// 127.0.0.1 at that port. The first channel that yields at least one node
// wins. URLs and channels go strictly one after another, without pauses.
//
// Failures are reason texts; only the last channel's reason survives a run
// in which every URL failed, for the log; the user is told the cause that
// says most about the account (ResilientSubFailure::cause). Every URL and
// client error in logs and reasons is redacted (the winning source_url is
// returned unchanged). Logs under target "proxy_resilience::subscription".

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "foundation/transport_failure.h"
#include "platform/http.h"
#include "platform/runtime.h"
#include "subscription/fetch_client.h"
#include "subscription/subscription_fetcher.h"

namespace quelt::resilience {

// The bound of a whole run, whatever the number of URLs.
inline constexpr std::chrono::milliseconds kResilientSubBudget = std::chrono::seconds(40);
// The direct channel's connect timeout.
inline constexpr std::chrono::seconds kDirectConnectTimeout{8};
// A proxy-channel body larger than this is a failed body read.
inline constexpr std::size_t kProxyChannelMaxBodyBytes = 64 * 1024 * 1024;

// The inputs of one run, owned, so that a run abandoned by its budget never
// reads its caller's memory.
struct ResilientSubRequest {
  std::vector<std::string> urls{};  // priority order
  std::string user_agent{};         // may be empty
  // Sent with every request of both channels, in order.
  std::vector<http::HttpHeader> extra_headers{};
  // A local HTTP proxy (the engine's mixed port); none: no proxy channel.
  std::optional<std::uint16_t> proxy_port{};
  // The proxy the direct channel goes through; none: really direct.
  std::optional<std::string> pre_proxy{};
};

// Why a run gave no nodes.
struct ResilientSubFailure {
  // The whole story, for the log: "所有订阅地址均失败 (共 2 个): 直连拉取失败:
  // Invalid format: 订阅内容为空".
  std::string text{};
  // An attempt's own reason, without the run's and the channel's framing
  // ("订阅内容为空", "HTTP 404 Not Found", "请求失败: request to
  // http://h:80 failed: …"): of the first attempt that read a subscription
  // body and refused it (empty, unreadable, no node), else of the first
  // attempt; the text itself when no attempt ended the run (no URL, the
  // budget, an abandoned run).
  std::string cause{};
  // Where the cause is a request that got no answer: its kind and host.
  std::optional<TransportFailure> transport{};

  bool operator==(const ResilientSubFailure&) const = default;
};

struct ResilientSubResult {
  subscription::SubscriptionFetchResult fetched{};
  std::string source_url{};  // the winning candidate, unchanged
  std::string channel{};     // "direct" or "proxy"
};

class ResilientSub {
 public:
  // `clients` is borrowed and must outlive the object (and every run).
  explicit ResilientSub(
      subscription::FetchClientCache& clients = subscription::process_fetch_client_cache())
      : clients_(&clients) {}

  // One run. Texts of the whole run: "没有订阅地址" (no URLs, nothing
  // requested) and "所有订阅地址均失败 (共 {n} 个): {last reason}". A stop
  // request on `cancel` abandons the request in flight.
  [[nodiscard]] std::expected<ResilientSubResult, ResilientSubFailure> fetch(
      const ResilientSubRequest& request, std::stop_token cancel = {}) const;

 private:
  subscription::FetchClientCache* clients_;  // borrowed
};

// Success for at least one node; otherwise a WARN line and
// "订阅内容未解析出任何节点".
[[nodiscard]] std::expected<void, std::string> validate_result(std::size_t nodes_json_len,
                                                               std::uint32_t node_count);

// Runs ResilientSub::fetch as a task on `runtime` and waits at most
// `budget`. A fetch that finishes by then wins; otherwise its request is
// abandoned, no further URL is tried, and the reason is
// "多源拉取超过总预算 {whole seconds of budget}s". Blocks the calling
// thread, which must not be one of the runtime's.
[[nodiscard]] std::expected<ResilientSubResult, ResilientSubFailure> run_resilient_sub_with_budget(
    runtime::Runtime& runtime, ResilientSubRequest request,
    std::chrono::milliseconds budget = kResilientSubBudget, ResilientSub sub = ResilientSub());

// {"nodes_json":"…","header_info":null|{…},"node_count":n,
//  "source_url":"…","channel":"…"}: compact, in this key order.
[[nodiscard]] std::string resilient_sub_result_json(const ResilientSubResult& result);

}  // namespace quelt::resilience
