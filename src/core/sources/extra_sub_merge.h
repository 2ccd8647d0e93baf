#pragma once
// The merge that turns the main subscription's nodes into the list the user
// sees: the nodes of the operator-listed sources (cached_extra_subs) that
// the account's scope selects are added to the main nodes, then the nodes
// of the user's own subscriptions (the user subscription store); when the
// store's strategy is "replaceAll" (and the userSubscription switch is on)
// the user's nodes replace the main list instead.
//
// The merge never fails: every failed source is counted and logged, and
// shrinks the result. Synchronous on the caller's thread, blocking on the
// downloads it asks of `ExtraSourceFetch`; cells are copied out one at a
// time and no lock is held across a download or a file access. Its lasting
// effects are the node counts written back into the user subscription
// store and the user-info cache a panel request refreshes. Log tag
// "[三方订阅]".

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/settings/extra_subscriptions_config.h"
#include "core/sources/node_list_merge.h"
#include "core/sources/user_sub_fetch_report.h"
#include "core/sources/user_subscription.h"
#include "platform/json.h"

namespace quelt {

class QueltCore;

struct ExtraMergeOutcome {
  // The merged list as a compact JSON array text.
  std::string nodes_json{};
  // User entries that failed or gave no nodes; operator sources never.
  std::vector<std::string> failed_source_names{};
  std::uint32_t primary_count = 0;  // main nodes (0 when their JSON did not read)
  std::uint32_t extra_count = 0;    // operator nodes that reached the merge
  std::uint32_t user_count = 0;     // nodes of the user batches, before merging
  // User failures plus every operator source that failed or gave no nodes.
  std::uint32_t failed_count = 0;
  // Replace mode took effect but the user subscriptions gave no node.
  bool replace_all_empty = false;
  // The user nodes replaced the main list.
  bool replace_all = false;
};

// The account as the source scopes see it.
struct AccountStatus {
  std::string email{};
  std::int64_t plan_id = 0;  // 0: no plan given
  bool subscribed = false;
  bool expired = false;
};

// One operator source's download.
struct ExtraSourceRequest {
  std::string url{};  // with the source's params appended
  std::vector<CustomHeader> headers{};
  bool use_proxy = false;  // the section's useProxyOnFetch
};

// The downloads the merge asks for, given by its caller.
struct ExtraSourceFetch {
  // One operator source: its nodes, or an error text. Called one source
  // after another.
  std::function<std::expected<NodeList, std::string>(const ExtraSourceRequest&)> operator_source;
  // Every entry of the user store (the enabled ones are fetched), at once.
  std::function<UserSubFetchReport(const std::vector<UserSubEntryFfi>&)> user_entries;
};

// Works out the account status (from cached_user_info, else a user-info
// request with `session_json` when that is not blank) unless operator
// sources, user subscriptions and guest mode are all off, then merges.
[[nodiscard]] ExtraMergeOutcome merge_scope_by_account(QueltCore& core,
                                                       std::string_view main_nodes_json,
                                                       std::string_view session_json,
                                                       const ExtraSourceFetch& fetch);

// The merge itself, for `account`.
[[nodiscard]] ExtraMergeOutcome merge_extra_subscriptions(QueltCore& core,
                                                          std::string_view main_nodes_json,
                                                          const AccountStatus& account,
                                                          const ExtraSourceFetch& fetch);

// The account status of a user-info object at `now`: its string `email`;
// its `plan_id` (absent or null: no plan; an integer: that plan, 0 above the
// signed range; anything else: plan 0); expired when its `expire_time` is
// an RFC 3339 date-time before `now`; subscribed when a given plan is above
// 0, or with no plan given, when there is an expiry. Anything but an object
// gives the empty status.
[[nodiscard]] AccountStatus account_status_of(const json::Value& user_info,
                                              std::chrono::system_clock::time_point now);

// Whether `source` is fetched for `account` on this system ("linux"):
// enabled, with a URL, for this platform, in scope, and passing the e-mail
// and plan filters of the source and the section.
[[nodiscard]] bool extra_source_selected(const ExtraSubscriptionSource& source,
                                         const ExtraSubscriptionsConfig& section,
                                         const AccountStatus& account);

// The source's URL with its non-blank params, trimmed, joined by "&" after a
// "?" (or "&" when the URL already has a "?"); no encoding.
[[nodiscard]] std::string extra_source_fetch_url(const ExtraSubscriptionSource& source);

}  // namespace quelt
