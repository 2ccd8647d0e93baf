/*
 * Turns the panel's "/getusershops" list into plans grouped by class, and resolves class ids to
 * display names. fetch_plans_from_api reads each shop leniently: its "content" is a JSON text
 * carrying class, bandwidth, expire days and content_extra. It groups shops by class in ascending
 * order, names each group from its first shop with period endings stripped, and fills one price
 * slot per period chosen from expire days. It then overlays the operator's description when the
 * Metron settings list the class. resolve_class_name looks in the operator's settings, then in
 * ClassNameCache keyed by (base URL, class id), then fetches plans and caches every name they
 * carry.
 */
#include "panel/sspanel_shop.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <mutex>
#include <span>

#include "panel/classify.h"
#include "panel/reply_fields.h"
#include "panel/sspanel.h"
#include "panel/ui_locale.h"
#include "platform/ascii_text.h"
#include "platform/log.h"
#include "platform/unicode.h"

namespace quelt::panel {
namespace {

constexpr std::string_view kTarget = "proxy_panel::sspanel";

// One shop of the list, as far as plans need it.
struct ShopItem {
  // The shop's own id; it becomes the plan's shop id for the period this shop fills.
  std::int64_t id = 0;
  std::string name;
  double price = 0;
  std::optional<std::string> extra;  // "content_extra", or the free text of "content"
  // Stays 0 when "content" is missing, empty or not JSON, so all such shops are grouped together
  // under class 0.
  std::int64_t class_id = 0;
  std::int64_t bandwidth = 0;
  std::int64_t expire = 0;  // days
};

// A signed integer as it is; a positive one beyond the signed range, a float
// or anything else gives 0.
std::int64_t integer_or_zero(const json::Value& value) { return as_i64(value).value_or(0); }

// An integer member of a shop's "content": as integer_or_zero, and a text
// read as a base-10 signed integer as it stands.
std::int64_t content_integer(const json::Value& value) {
  if (auto text = as_text(value)) {
    std::string_view digits = *text;
    // Rust's integer parser takes one leading '+'; from_chars does not.
    if (digits.starts_with('+') && digits.size() > 1 && digits[1] != '-') digits.remove_prefix(1);
    std::int64_t out = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    // The whole text must be a number: "30" and "+30" give 30, while "30d", "3.5" and values out
    // of int64 range give 0.
    if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
    return out;
  }
  return integer_or_zero(value);
}

// A JSON number as it is, else a decimal text, else 0.
double shop_price(const json::Value& value) {
  if (auto number = as_f64(value)) return *number;
  if (auto text = as_text(value)) return parse_decimal(*text).value_or(0);
  return 0;
}

ShopItem read_shop(const json::Value& shop) {
  ShopItem item;
  item.id = integer_or_zero(member(shop, "id"));
  item.name = as_text(member(shop, "name")).value_or("");
  item.price = shop_price(member(shop, "price"));
  auto content = as_text(member(shop, "content"));
  // Without content only id, name and price are filled.
  if (!content || content->empty()) return item;
  auto doc = json::parse(*content);
  // Content that is not JSON is kept whole as the plan's extra text.
  if (!doc) {
    item.extra = std::move(*content);
    return item;
  }
  item.class_id = content_integer(member(*doc, "class"));
  item.bandwidth = content_integer(member(*doc, "bandwidth"));
  item.expire = content_integer(member(*doc, "expire"));
  item.extra = as_text(member(*doc, "content_extra"));
  return item;
}

enum class Period { Onetime, Month, Quarter, HalfYear, Year };

// Expire days to period: 0 or less is one-time, 1..31 month, 32..93 quarter, 94..186 half year,
// anything longer a year. For example, 90 gives Quarter and 365 gives Year.
Period period_of(std::int64_t expire_days) {
  if (expire_days <= 0) return Period::Onetime;
  if (expire_days <= 31) return Period::Month;
  if (expire_days <= 93) return Period::Quarter;
  if (expire_days <= 186) return Period::HalfYear;
  return Period::Year;
}

// Writes one period's price in hundredths and its shop id, and clears that period's
// traffic-package price. A later shop of the same class and period overwrites an earlier one.
void set_period(PanelPlan& plan, Period period, std::int64_t price, std::int64_t shop_id) {
  switch (period) {
    case Period::Onetime:
      plan.onetime_price = price;
      plan.onetime_shop_id = shop_id;
      plan.onetime_traffic_package_price.reset();
      break;
    case Period::Month:
      plan.month_price = price;
      plan.month_shop_id = shop_id;
      plan.month_traffic_package_price.reset();
      break;
    case Period::Quarter:
      plan.quarter_price = price;
      plan.quarter_shop_id = shop_id;
      plan.quarter_traffic_package_price.reset();
      break;
    case Period::HalfYear:
      plan.half_year_price = price;
      plan.half_year_shop_id = shop_id;
      plan.half_year_traffic_package_price.reset();
      break;
    case Period::Year:
      plan.year_price = price;
      plan.year_shop_id = shop_id;
      plan.year_traffic_package_price.reset();
      break;
  }
}

// Returns the first operator shop entry with this class id, or null when there are no settings or
// no shop list.
const SSPanelShopConfig* operator_entry(const SSPanelClient& client, std::int64_t class_id) {
  const auto& config = client.metron_config();
  if (!config || !config->shop) return nullptr;
  for (const auto& entry : *config->shop) {
    if (entry.classId == class_id) return &entry;
  }
  return nullptr;
}

// The period endings to try on a name of `bytes` bytes, in order: each tier
// tries its own endings, then those of the shorter tiers.
std::span<const std::string_view> endings_for(std::size_t bytes) {
  static constexpr std::string_view kFrom15[] = {
      "半年套餐", "半年付套餐", "月付套餐", "季付套餐", "年付套餐", "月度套餐", "季度套餐",
      "年度套餐", "月套餐",     "季套餐",   "年套餐",   "套餐",     "半年付",   "半年",
      "月付",     "季付",       "年付",     "月",       "季",       "年"};
  static constexpr std::string_view kFrom12[] = {
      "半年套餐", "月付套餐", "季付套餐", "年付套餐", "月度套餐", "季度套餐", "年度套餐",
      "月套餐",   "季套餐",   "年套餐",   "套餐",     "半年付",   "半年",     "月付",
      "季付",     "年付",     "月",       "季",       "年"};
  static constexpr std::string_view kFrom9[] = {"月套餐", "季套餐", "年套餐", "套餐",
                                                "半年付", "半年",   "月付",   "季付",
                                                "年付",   "月",     "季",     "年"};
  static constexpr std::string_view kFrom6[] = {"套餐", "半年", "月付", "季付",
                                                "年付", "月",   "季",   "年"};
  static constexpr std::string_view kFrom3[] = {"月", "季", "年"};
  // `bytes` counts UTF-8 bytes, and each of these CJK characters takes three. Each tier therefore
  // holds only endings no longer than the name. Within a tier, longer endings come before their
  // own suffixes, so "月付套餐" is tried before "套餐".
  if (bytes >= 15) return kFrom15;
  if (bytes >= 12) return kFrom12;
  if (bytes >= 9) return kFrom9;
  if (bytes >= 6) return kFrom6;
  if (bytes >= 3) return kFrom3;
  // Names under 3 bytes have no endings to strip.
  return {};
}

}  // namespace

std::optional<std::string> ClassNameCache::find(std::string_view base_url,
                                                std::int64_t class_id) const {
  // Shared lock, so any number of lookups can run at once.
  std::shared_lock lock(mu_);
  auto it = names_.find(Key(std::string(base_url), class_id));
  if (it == names_.end()) return std::nullopt;
  return it->second;
}

// The same lookup as find, taken under the exclusive lock.
std::optional<std::string> ClassNameCache::find_exclusive(std::string_view base_url,
                                                          std::int64_t class_id) {
  std::unique_lock lock(mu_);
  auto it = names_.find(Key(std::string(base_url), class_id));
  if (it == names_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> ClassNameCache::store_and_find(std::string_view base_url,
                                                          const std::vector<PanelPlan>& plans,
                                                          std::int64_t class_id) {
  std::unique_lock lock(mu_);
  // Every fetched plan's name is stored, overwriting earlier names for the same key, before the
  // requested class is looked up.
  for (const auto& plan : plans) names_[Key(std::string(base_url), plan.id)] = plan.name;
  auto it = names_.find(Key(std::string(base_url), class_id));
  if (it == names_.end()) return std::nullopt;
  return it->second;
}

std::shared_ptr<ClassNameCache> process_class_name_cache() {
  // One cache per process, shared by every client not given another through set_class_name_cache;
  // the static is initialised once by the language.
  static const std::shared_ptr<ClassNameCache> cache = std::make_shared<ClassNameCache>();
  return cache;
}

std::string resolve_class_name(const SSPanelClient& client, const Session& session,
                               std::int64_t class_id, std::stop_token stop) {
  // The operator's settings win, even with an empty name.
  if (const SSPanelShopConfig* entry = operator_entry(client, class_id)) return entry->name;
  ClassNameCache& cache = client.class_names();
  // First a shared-lock lookup, then an exclusive one, then a fetch.
  if (auto name = cache.find(client.base_url(), class_id)) return *name;
  if (auto name = cache.find_exclusive(client.base_url(), class_id)) return *name;
  // A failed fetch is only logged; the caller still gets a name.
  auto plans = fetch_plans_from_api(client, session, std::move(stop));
  if (!plans) {
    log::warn(kTarget, fmt::format("[sspanel] resolve_class_name 拉 /getusershops 失败: {}",
                                   to_string(plans.error())));
  } else if (auto name = cache.store_and_find(client.base_url(), *plans, class_id)) {
    return *name;
  }
  log::warn(kTarget, fmt::format("[sspanel] resolve_class_name class_id={} OSS/API 都未命中 → "
                                 "兜底 \"Class {}\"",
                                 class_id, class_id));
  // For example, class 3 gives "Class 3". This fallback is not cached, so the next lookup for the
  // class fetches again.
  return fmt::format("Class {}", class_id);
}

PanelResult<std::vector<PanelPlan>> fetch_plans_from_api(const SSPanelClient& client,
                                                         const Session& session,
                                                         std::stop_token stop) {
  auto reply = client.authed_get(session, "/getusershops", std::move(stop));
  if (!reply) return std::unexpected(std::move(reply.error()));
  log::info(kTarget, fmt::format("[sspanel] fetch_plans_from_api 响应 {}", body_preview(*reply)));
  if (auto ok = check_sspanel_response(*reply); !ok) return std::unexpected(std::move(ok.error()));
  const json::Value& arr = member(*reply, "arr");
  const json::Value& shops = member(arr, "shops");
  // A reply without an "arr" object holding a "shops" array yields an empty list, not an error.
  if (!arr.is_object() || !shops.is_array()) return std::vector<PanelPlan>{};

  std::vector<ShopItem> items;
  for (const json::Value& shop : shops) items.push_back(read_shop(shop));
  std::map<std::int64_t, std::vector<std::size_t>> groups;  // ascending class order
  // std::map keeps classes ascending, and each class keeps its shops in reply order.
  for (std::size_t i = 0; i < items.size(); ++i) groups[items[i].class_id].push_back(i);

  std::vector<PanelPlan> plans;
  for (const auto& [class_id, positions] : groups) {
    PanelPlan plan;
    plan.id = class_id;
    const ShopItem& first = items[positions.front()];
    // Only the class's first shop names the plan. If stripping leaves nothing, as with a name that
    // is only "月付套餐", the raw name is used.
    plan.name = plan_base_name(first.name);
    if (plan.name.empty()) plan.name = first.name;
    std::int64_t bandwidth = 0;
    for (std::size_t position : positions) {
      const ShopItem& item = items[position];
      // The first non-empty extra text among the class's shops becomes the content.
      if (!plan.content && item.extra && !item.extra->empty()) plan.content = item.extra;
      // The class's bandwidth is the largest of its shops' values.
      bandwidth = std::max(bandwidth, item.bandwidth);
      // Prices go to hundredths: 9.9 becomes 990.
      set_period(plan, period_of(item.expire), round_to_i64(item.price * 100.0), item.id);
    }
    plan.transfer_enable = bandwidth;
    plan.show = true;
    // The operator's description is applied only when it keeps at least one supported locale.
    if (const SSPanelShopConfig* entry = operator_entry(client, class_id)) {
      if (entry->description) {
        if (auto description = normalize_shop_description(*entry->description)) {
          std::vector<std::string> locales;
          for (const auto& [key, text] : description->second) locales.push_back(key);
          log::debug(kTarget, fmt::format("[sspanel] fetch_plans_from_api class={} 命中 OSS 描述 "
                                          "format={} locales={}",
                                          class_id, description->first, debug_list(locales)));
          plan.description_format = std::move(description->first);
          plan.description_i18n = std::move(description->second);
        }
      }
    }
    plans.push_back(std::move(plan));
  }
  // Plans are already in ascending class order from the map; the stable sort keeps that order.
  std::stable_sort(plans.begin(), plans.end(),
                   [](const PanelPlan& a, const PanelPlan& b) { return a.id < b.id; });
  log::info(kTarget, fmt::format("[sspanel] fetch_plans_from_api 合并 {} 个套餐", plans.size()));
  return plans;
}

// For example "高级-月付套餐" (19 bytes) loses "月付套餐". The rest, "高级-", is 7 bytes and matches no
// ending, so the loop stops, and the separator pass then removes "-", giving "高级".
std::string plan_base_name(std::string_view name) {
  std::string_view current = unicode::trim(name);
  for (;;) {
    bool cut = false;
    for (std::string_view ending : endings_for(current.size())) {
      if (current.ends_with(ending)) {
        current = unicode::trim(current.substr(0, current.size() - ending.size()));
        cut = true;
        break;
      }
    }
    if (!cut) break;
  }
  static constexpr std::string_view kSeparators[] = {"-", "_", "·", "–", "—"};
  // Separators are removed repeatedly until none remains at the end, so "A-_" becomes "A". Spaces
  // between separators are trimmed only at the very end.
  for (bool cut = true; cut;) {
    cut = false;
    for (std::string_view separator : kSeparators) {
      if (current.ends_with(separator)) {
        current.remove_suffix(separator.size());
        cut = true;
      }
    }
  }
  return std::string(unicode::trim(current));
}

std::optional<std::pair<std::string, std::map<std::string, std::string>>>
normalize_shop_description(const SSPanelShopDescription& description) {
  std::map<std::string, std::string> kept = filter_supported_locales(description.i18n);
  // With no supported locale left, there is no description, and the plan keeps its defaults.
  if (kept.empty()) return std::nullopt;
  // The format is compared trimmed and in lower case. Anything that is not an html or json form,
  // including an empty format, becomes "markdown".
  const std::string format = ascii::lower(unicode::trim(description.format));
  std::string normalized = "markdown";
  if (format == "html" || format == "text/html") normalized = "html";
  if (format == "json" || format == "application/json") normalized = "json";
  return std::pair{std::move(normalized), std::move(kept)};
}

}  // namespace quelt::panel
