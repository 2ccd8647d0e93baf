#pragma once
// The extra-subscription settings of the remote app settings (the
// `extraSubscriptions` section), held in the core's cached_extra_subs cell
// and read by the merge of extra sources; the defaults are the section's
// when the document has none.

#include <cstdint>
#include <string>
#include <vector>

#include "core/settings/custom_header.h"

namespace quelt {

// One operator-listed subscription source.
struct ExtraSubscriptionSource {
  std::string id{};
  std::string name{};
  std::string url{};
  // Platforms that see the source, lower case; empty: every platform.
  std::vector<std::string> platforms{};
  // Which accounts see it ("all", "active", "subscribed", "expired",
  // "unsubscribed"); blank: the section's.
  std::string user_scope{};
  // Accounts that see it by e-mail; empty: the section's list.
  std::vector<std::string> emails{};
  // Plans that see it; empty: any plan.
  std::vector<std::int64_t> plan_ids{};
  // Put before its node names; empty: the section's.
  std::string name_prefix{};
  // Sent with the source's download.
  std::vector<CustomHeader> headers{};
  // Query parameters appended to the URL, "k=v" each.
  std::vector<std::string> params{};
  // Most nodes taken from it; 0: the section's limit.
  std::uint32_t max_nodes = 0;
  bool enabled = true;
  // A failure of this source drops every operator node of the merge.
  bool required = false;
};

struct ExtraSubscriptionsConfig {
  // "keepExtra": a main node with the identity of an extra node gives way;
  // "keepPrimary": the main node stays.
  std::string conflict_strategy = "keepPrimary";
  std::string name_prefix{};
  // Scope of the sources whose own is blank.
  std::string user_scope = "all";
  std::vector<std::string> emails{};
  // Plans that see any source; empty: any plan.
  std::vector<std::int64_t> plan_ids{};
  // Lower-case words; nodes whose lower-cased names hold one are dropped.
  std::vector<std::string> name_blocklist{};
  std::vector<ExtraSubscriptionSource> sources{};
  // Node limit of the sources without their own; 0: none.
  std::uint32_t max_nodes_per_source = 0;
  // Operator sources are fetched only when set.
  bool enabled = false;
  // Drops operator nodes whose identity a main node already has.
  bool dedupe = true;
  // Operator sources are fetched through the pre-proxy route.
  bool use_proxy_on_fetch = false;
};

}  // namespace quelt
