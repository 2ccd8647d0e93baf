#pragma once
// The download of extra subscription sources: the operator-listed ones one
// at a time, the user's own entries all at once (one runtime task per entry
// that needs the network; "inline" entries carry their document and are
// parsed in place). Every download goes through the subscription fetcher
// with the effective User-Agent under the core's extra_source_deadline
// (12 s), directly or, when the source asks for it, through a local proxy
// port (fetch_proxy_for_source). A source ends as its node list or an error
// text ("拉取超时", the fetcher's text, ...); one source's failure never
// stops another.
//
// The blocking operations wait on the core's runtime and must be called
// from a thread that runs none of its tasks. Cells are taken one at a time
// before the downloads start; the tasks take none. URLs reach the log only
// redacted. Log tag "[三方订阅]".

#include <expected>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/sources/extra_sub_merge.h"
#include "core/sources/node_list_merge.h"
#include "core/sources/user_sub_fetch_report.h"
#include "core/sources/user_subscription.h"
#include "platform/http.h"
#include "subscription/subscription_fetcher.h"

namespace quelt {

class QueltCore;

// One source's nodes (node objects in document order) or its error text.
using SourceFetchOutcome = std::expected<NodeList, std::string>;

// One download of the parallel fetch.
struct SourceFetchRequest {
  std::string url{};
  bool use_proxy = false;
};

// The fetch callbacks of the extra-subscription merge, downloading for real.
[[nodiscard]] ExtraSourceFetch source_fetch_callbacks(QueltCore& core);

// One operator-listed source (blocking); empty header names are not sent.
[[nodiscard]] SourceFetchOutcome fetch_extra_source(QueltCore& core,
                                                    const ExtraSourceRequest& request);

// The enabled entries of the user store: downloaded in parallel or parsed
// in place, cleaned (the entry's name prefix and id), and reported in entry
// order. Blocking.
[[nodiscard]] UserSubFetchReport fetch_user_sub_entries(
    QueltCore& core, const std::vector<UserSubEntryFfi>& entries);

// One outcome per request, in request order, all downloads running at once;
// one route decision for the requests that ask for the proxy. Blocking.
[[nodiscard]] std::vector<SourceFetchOutcome> fetch_user_subs_parallel(
    QueltCore& core, std::span<const SourceFetchRequest> requests);

// The local proxy for a download that asked for one: the host's injected
// port (external_proxy_port) when set, else the running engine's mixed
// port; none (a direct download, with a WARN) when the engine is not
// running or records no mixed port. Blocking (asks the engine manager).
[[nodiscard]] std::optional<std::string> fetch_proxy_for_source(QueltCore& core);

// What one download sends.
struct SourceDownload {
  std::string url{};  // the final request URL
  std::string user_agent{};
  std::vector<http::HttpHeader> headers{};
  std::optional<std::string> proxy{};  // a local proxy URL; none: direct
};

// The fetcher's download on the core's runtime under the core's
// extra_source_deadline: its result, the fetcher's error text, or "拉取超时"
// once the deadline passed first (the request is then abandoned). A
// download done by the deadline wins. May run inside a task of the core's
// runtime; `stop` (that task's token) abandons it too.
[[nodiscard]] std::expected<subscription::SubscriptionFetchResult, std::string>
fetch_source_with_timeout(QueltCore& core, SourceDownload download, std::stop_token stop = {});

// {"nodes_json":"…","header_info":null|{…},"node_count":n}, compact, in
// that order.
[[nodiscard]] std::string source_fetch_result_json(
    const subscription::SubscriptionFetchResult& result);

}  // namespace quelt
