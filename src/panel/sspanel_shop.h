#pragma once
// SSPanel names an account's plan only by a class number. These functions
// turn the number into a plan name (the operator's settings first, then a
// cache filled from the panel's shop list, last the text "Class {n}") and
// read the shop list ("/getusershops") into one plan per class.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "panel/panel_error.h"
#include "panel/panel_records.h"
#include "panel/sspanel_metron_config.h"

namespace quelt::panel {

class SSPanelClient;

// Class names by (panel base URL, class number). Entries are added or
// replaced, never removed. Lookups share the lock; stores take it alone; no
// lock is held across a request. Thread-safe.
class ClassNameCache {
 public:
  [[nodiscard]] std::optional<std::string> find(std::string_view base_url,
                                                std::int64_t class_id) const;
  // Looks up under the exclusive lock (the second look of a miss).
  [[nodiscard]] std::optional<std::string> find_exclusive(std::string_view base_url,
                                                          std::int64_t class_id);
  // Stores every plan's name under (base_url, plan id), in order, then looks
  // `class_id` up; all under one exclusive lock.
  [[nodiscard]] std::optional<std::string> store_and_find(std::string_view base_url,
                                                          const std::vector<PanelPlan>& plans,
                                                          std::int64_t class_id);

 private:
  using Key = std::pair<std::string, std::int64_t>;

  mutable std::shared_mutex mu_;
  std::map<Key, std::string> names_;  // guarded by mu_
};

// The process's cache, created empty on first use.
[[nodiscard]] std::shared_ptr<ClassNameCache> process_class_name_cache();

// The plan name of a class; never fails (a failed shop request is logged and
// ends in "Class {n}", which is not cached).
[[nodiscard]] std::string resolve_class_name(const SSPanelClient& client, const Session& session,
                                             std::int64_t class_id, std::stop_token stop = {});

// One plan per class of the shop list, sorted by id (the class): period
// prices in hundredths from the shops' day counts, the base name without its
// period words, the operator's description.
[[nodiscard]] PanelResult<std::vector<PanelPlan>> fetch_plans_from_api(const SSPanelClient& client,
                                                                       const Session& session,
                                                                       std::stop_token stop = {});

// The name trimmed and stripped of trailing period words ("高级半年付套餐" ->
// "高级", "Pro 月付" -> "Pro") and then of trailing "-", "_", "·", "–", "—".
[[nodiscard]] std::string plan_base_name(std::string_view name);

// The format ("html", "json" or "markdown") and the supported, non-blank
// localized texts; none when no text is kept.
[[nodiscard]] std::optional<std::pair<std::string, std::map<std::string, std::string>>>
normalize_shop_description(const SSPanelShopDescription& description);

}  // namespace quelt::panel
