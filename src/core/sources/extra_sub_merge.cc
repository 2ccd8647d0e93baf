/*
 * Builds the node list the user sees from the main subscription's nodes, the operator sources in
 * cached_extra_subs and the entries of the user subscription store. merge_scope_by_account works
 * out an AccountStatus from the cached or freshly fetched user info, then calls
 * merge_extra_subscriptions. That function copies both config cells and parses the main nodes. It
 * asks fetch.user_entries for the user batches, then either builds the list from those batches
 * alone (replace mode) or merges main, operator and user nodes in that order. Operator sources are
 * filtered per account by extra_source_selected and fetched one after another in
 * collect_operator_nodes. Both merge paths write per-subscription node counts back under the data
 * directory and return the list as JSON text.
 */
#include "core/sources/extra_sub_merge.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "core/quelt_core.h"
#include "core/session/panel_user_info.h"
#include "foundation/redact.h"
#include "platform/log.h"
#include "platform/time_text.h"
#include "platform/unicode.h"

namespace quelt {

namespace {

constexpr std::string_view kTarget = "proxy_ffi::quelt_core::extra_subs";
// Matched exactly against a source's platforms list, so a source that lists only other platforms
// is never selected here.
constexpr std::string_view kPlatform = "linux";

// Scopes, listed e-mails and the account e-mail are all compared in this form, so " Active "
// selects like "active".
std::string folded_scope_text(std::string_view text) {
  return unicode::to_lowercase(unicode::trim(text));
}

// ---- The account.

struct PlanOfUserInfo {
  std::int64_t id = 0;
  // True whenever plan_id is present and not null, even when it is not a usable integer; this
  // decides how subscribed is derived.
  bool given = false;
};

// Absent or null gives {0, false}. A string, float or bool gives {0, true}: a plan_id of "7" as
// text counts as a given plan of 0, which makes the account unsubscribed.
PlanOfUserInfo plan_of(const json::Value& info) {
  const json::Value* plan = json::member(info, "plan_id");
  if (plan == nullptr || plan->is_null()) return {};
  // Unsigned values are checked first, so one above the int64 range becomes plan 0 rather than
  // being converted to a negative id.
  if (plan->is_number_unsigned()) {
    const auto value = plan->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return {.id = 0, .given = true};
    }
    return {.id = static_cast<std::int64_t>(value), .given = true};
  }
  if (plan->is_number_integer()) return {.id = plan->get<std::int64_t>(), .given = true};
  return {.id = 0, .given = true};
}

// The cached account record counts only with a non-empty e-mail (a logout
// leaves "{}").
std::optional<json::Value> cached_user_info(QueltCore& core) {
  // The text is copied out under the lock and parsed after the guard is gone, so no lock is held
  // while parsing.
  const std::string text = *lock_recover(core.cached_user_info, "cached_user_info");
  auto value = json::parse(text);
  if (!value || !value->is_object()) return std::nullopt;
  const json::Value* email = json::member(*value, "email");
  // The "{}" left by a logout fails here, and the caller falls back to a user-info request.
  if (email == nullptr || !email->is_string() || email->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  return std::move(*value);
}

std::optional<json::Value> fetched_user_info(QueltCore& core, std::string_view session_json) {
  // With no session there is no request, and the merge goes on with the empty status:
  // unsubscribed, not expired, no plan.
  if (unicode::trim(session_json).empty()) {
    log::warn(kTarget, "[三方订阅] 无用户信息且未传 session，按未订阅处理（作用域过滤可能失准）");
    return std::nullopt;
  }
  auto fetched = panel_get_user_info(core, session_json);
  if (!fetched) {
    log::warn(kTarget, "[三方订阅] 取用户信息失败，按未订阅处理",
              {{"error", to_string(fetched.error())}});
    return std::nullopt;
  }
  auto value = json::parse(*fetched);
  // An unparseable reply gives no info without a log. A parsed non-object is passed on and becomes
  // the empty status in account_status_of.
  if (!value) return std::nullopt;
  return std::move(*value);
}

// ---- Source selection.

bool scope_selects(std::string_view scope, const AccountStatus& account) {
  // An unknown scope word selects no one, so a misspelled userScope turns the source off. An
  // account that is both subscribed and expired matches "subscribed" and "expired" but not
  // "active".
  if (scope.empty() || scope == "all") return true;
  if (scope == "active") return account.subscribed && !account.expired;
  if (scope == "subscribed") return account.subscribed;
  if (scope == "expired") return account.expired;
  if (scope == "unsubscribed") return !account.subscribed;
  return false;
}

bool email_listed(const std::vector<std::string>& emails, std::string_view email) {
  const std::string wanted = folded_scope_text(email);
  return std::any_of(emails.begin(), emails.end(),
                     [&](const std::string& entry) { return folded_scope_text(entry) == wanted; });
}

bool plan_listed(const std::vector<std::int64_t>& plans, std::int64_t plan_id) {
  // An empty list sets no filter. Otherwise the id must be listed exactly, so an account with no
  // plan (0) passes only when 0 is listed.
  return plans.empty() || std::find(plans.begin(), plans.end(), plan_id) != plans.end();
}

// ---- The lists.

NodeList parse_main_nodes(std::string_view main_nodes_json) {
  auto value = json::parse(main_nodes_json);
  NodeList nodes;
  // Anything but a JSON array gives zero main nodes.
  if (value && value->is_array()) {
    nodes.reserve(value->size());
    for (json::Value& node : *value) nodes.push_back(std::move(node));
  }
  // Texts of two characters or fewer after trimming, such as "[]" or "", stay quiet; "not json" or
  // "{"a":1}" log a warning.
  if (nodes.empty() && unicode::trim(main_nodes_json).size() > 2) {
    log::warn(kTarget, "[三方订阅] 主订阅节点 JSON 解析失败或为空，按 0 个主节点合并",
              {{"json_len", main_nodes_json.size()}});
  }
  return nodes;
}

// Takes the list by value and moves each node into the array, so the caller's list is consumed.
std::string node_array_json(NodeList nodes) {
  json::Value array = json::Value::array();
  for (json::Value& node : nodes) array.push_back(std::move(node));
  return json::dump(array);
}

std::uint32_t u32_count(std::size_t n) { return static_cast<std::uint32_t>(n); }

// batch.nodes is moved from, so user_count must be taken from the batches before any of them is
// merged. Logged dropped is before + incoming - after: 10 + 5 merged into 12 logs 3.
NodeList merge_user_batch(NodeList list, UserSubBatch& batch, std::string_view message) {
  const std::size_t before = list.size();
  const std::size_t incoming = batch.nodes.size();
  list = merge_node_lists(std::move(list), std::move(batch.nodes),
                          {.dedupe = batch.dedupe, .keep_extra = false});
  log::info(kTarget, message,
            {{"before", before},
             {"incoming", incoming},
             {"after", list.size()},
             {"dropped", before + incoming - list.size()},
             {"dedupe", batch.dedupe}});
  return list;
}

void write_back_counts(QueltCore& core, const NodeList& list, const UserSubFetchReport& report) {
  // Counted on the final list, after deduplication and limits, together with the counts the fetch
  // reported.
  const std::vector<NodeCountUpdate> counts =
      count_nodes_by_subscription(list, report.fetched_counts);
  write_back_node_counts(core.data_dir(), counts);
}

// The nodes of the selected operator sources, in source order; none after a
// required source failed. Counts failed sources into `failed`.
NodeList collect_operator_nodes(const ExtraSubscriptionsConfig& section,
                                const AccountStatus& account, const ExtraSourceFetch& fetch,
                                std::uint32_t& failed) {
  NodeList collected;
  // A disabled section fetches nothing and adds nothing to failed.
  if (!section.enabled || section.sources.empty()) return collected;
  for (const ExtraSubscriptionSource& source : section.sources) {
    if (!extra_source_selected(source, section, account)) {
      log::info(kTarget, "[三方订阅] OSS 源不满足作用域，跳过",
                {{"id", source.id},
                 {"platform", kPlatform},
                 {"source_enabled", source.enabled},
                 {"subscribed", account.subscribed},
                 {"expired", account.expired},
                 {"plan_id", static_cast<long long>(account.plan_id)}});
      continue;
    }
    const std::string url = extra_source_fetch_url(source);
    auto nodes = fetch.operator_source(ExtraSourceRequest{
        .url = url, .headers = source.headers, .use_proxy = section.use_proxy_on_fetch});
    // A download that gives zero nodes counts as a failure, just like an error.
    if (!nodes || nodes->empty()) {
      ++failed;
      if (!nodes) {
        log::warn(kTarget, "[三方订阅] OSS 源拉取失败",
                  {{"id", source.id},
                   {"url", redact_sensitive(url).str()},
                   {"error", nodes.error()},
                   {"required", source.required},
                   {"failed_sources", failed}});
      } else {
        log::warn(kTarget, "[三方订阅] OSS 源拉取成功但解析出 0 节点",
                  {{"id", source.id},
                   {"url", redact_sensitive(url).str()},
                   {"required", source.required},
                   {"failed_sources", failed}});
      }
      // A required failure discards the nodes gathered from earlier sources and stops the loop.
      // For sources A (5 nodes), B (required, fails) and C, the result is empty, failed rises by 1
      // and C is never fetched.
      if (source.required) {
        log::warn(kTarget, "[三方订阅] required 源失败，本次不合并任何 OSS 三方节点",
                  {{"discarded", collected.size()}});
        collected.clear();
        return collected;
      }
      continue;
    }
    const std::size_t fetched = nodes->size();
    // A per-source max_nodes of 0 falls back to the section's max_nodes_per_source.
    const std::uint32_t max_nodes =
        source.max_nodes != 0 ? source.max_nodes : section.max_nodes_per_source;
    NodeList kept = filter_info_nodes(
        std::move(*nodes),
        {.name_prefix = source.name_prefix.empty() ? section.name_prefix : source.name_prefix,
         .max_nodes = max_nodes,
         .blocklist = section.name_blocklist,
         .subscription_id = source.id,
         .drop_info_nodes = true});
    log::info(kTarget, "[三方订阅] OSS 源单条已就绪",
              {{"id", source.id},
               {"fetched", fetched},
               {"kept", kept.size()},
               {"dropped", fetched - kept.size()},
               {"max_nodes", max_nodes},
               {"blocklist", section.name_blocklist.size()}});
    // Appended in source order after the nodes of earlier sources.
    std::move(kept.begin(), kept.end(), std::back_inserter(collected));
  }
  return collected;
}

}  // namespace

AccountStatus account_status_of(const json::Value& user_info,
                                std::chrono::system_clock::time_point now) {
  if (!user_info.is_object()) return {};
  AccountStatus status;
  const json::Value* email = json::member(user_info, "email");
  if (email != nullptr && email->is_string()) status.email = email->get<std::string>();
  const PlanOfUserInfo plan = plan_of(user_info);
  status.plan_id = plan.id;
  std::optional<std::chrono::system_clock::time_point> expiry;
  const json::Value* expire = json::member(user_info, "expire_time");
  if (expire != nullptr && expire->is_string()) {
    expiry = time_text::parse_rfc3339(expire->get_ref<const std::string&>());
  }
  // A missing or unparseable expire_time leaves expiry empty: not expired and, with no plan given,
  // not subscribed.
  status.expired = expiry && *expiry < now;
  // With no plan_id and an expire_time before now, the account is subscribed and expired. With
  // plan_id 0 it is unsubscribed whatever the expiry.
  status.subscribed = plan.given ? plan.id > 0 : expiry.has_value();
  return status;
}

bool extra_source_selected(const ExtraSubscriptionSource& source,
                           const ExtraSubscriptionsConfig& section, const AccountStatus& account) {
  if (!source.enabled || unicode::trim(source.url).empty()) return false;
  if (!source.platforms.empty() && std::find(source.platforms.begin(), source.platforms.end(),
                                             kPlatform) == source.platforms.end()) {
    return false;
  }
  // The source's scope overrides the section's only when non-blank; both blank means "all".
  std::string scope = folded_scope_text(source.user_scope);
  if (scope.empty()) scope = folded_scope_text(section.user_scope);
  if (!scope_selects(scope, account)) return false;
  // A non-empty source e-mail list replaces the section's. An empty account e-mail passes only if
  // a listed entry also trims to empty.
  const std::vector<std::string>& emails = source.emails.empty() ? section.emails : source.emails;
  if (!emails.empty() && !email_listed(emails, account.email)) return false;
  // Plan filters combine rather than override: with section plans [1,2] and source plans [2,3],
  // only plan 2 passes.
  return plan_listed(section.plan_ids, account.plan_id) &&
         plan_listed(source.plan_ids, account.plan_id);
}

std::string extra_source_fetch_url(const ExtraSubscriptionSource& source) {
  std::string joined;
  for (const std::string& param : source.params) {
    const std::string_view trimmed = unicode::trim(param);
    if (trimmed.empty()) continue;
    if (!joined.empty()) joined += '&';
    joined += trimmed;
  }
  if (joined.empty()) return source.url;
  // For url "host/sub?t=1" and params [" a=1 ", "", "b=2"] the result is "host/sub?t=1&a=1&b=2".
  return source.url + (source.url.find('?') != std::string::npos ? "&" : "?") + joined;
}

ExtraMergeOutcome merge_scope_by_account(QueltCore& core, std::string_view main_nodes_json,
                                         std::string_view session_json,
                                         const ExtraSourceFetch& fetch) {
  // Each cell is locked and released on its own line, so no two locks are held together.
  const bool extra_enabled = lock_recover(core.cached_extra_subs, "cached_extra_subs")->enabled;
  const bool user_enabled = lock_recover(core.cached_user_sub_cfg, "cached_user_sub_cfg")->enabled;
  const bool guest = *lock_recover(core.guest_mode, "guest_mode");
  if (!extra_enabled && !user_enabled && !guest) {
    log::info(kTarget,
              "[三方订阅] extraSubscriptions 与 userSubscription 均未开启，跳过作用域判定");
    // The merge still runs with the empty account, which re-serializes the main nodes and writes
    // back their counts.
    return merge_extra_subscriptions(core, main_nodes_json, AccountStatus{}, fetch);
  }
  std::optional<json::Value> info = cached_user_info(core);
  // A user-info request is made only when the cache holds no account with an e-mail.
  if (!info) info = fetched_user_info(core, session_json);
  const AccountStatus account =
      info ? account_status_of(*info, core.options().engine_clocks.wall_now()) : AccountStatus{};
  return merge_extra_subscriptions(core, main_nodes_json, account, fetch);
}

ExtraMergeOutcome merge_extra_subscriptions(QueltCore& core, std::string_view main_nodes_json,
                                            const AccountStatus& account,
                                            const ExtraSourceFetch& fetch) {
  // Both cells are copied, so the downloads below run without holding their locks.
  const ExtraSubscriptionsConfig section =
      *lock_recover(core.cached_extra_subs, "cached_extra_subs");
  const UserSubscriptionPolicy policy =
      *lock_recover(core.cached_user_sub_cfg, "cached_user_sub_cfg");

  NodeList main_nodes = parse_main_nodes(main_nodes_json);
  ExtraMergeOutcome outcome;
  outcome.primary_count = u32_count(main_nodes.size());
  log::info(kTarget, "[三方订阅] 合并开始",
            {{"primary", outcome.primary_count},
             {"extra_enabled", section.enabled},
             {"extra_sources", section.sources.size()},
             {"user_enabled", policy.enabled},
             {"platform", kPlatform}});

  // Guest mode alone also loads and fetches the user store, but replace mode still needs
  // policy.enabled.
  const bool user_processed = policy.enabled || *lock_recover(core.guest_mode, "guest_mode");
  UserSubEnvelope store =
      user_processed ? load_user_subscriptions(core.data_dir()) : UserSubEnvelope{};
  const std::vector<UserSubEntryFfi>& entries = store.content.entries;
  const std::string_view stored_strategy = store.content.strategy;
  // default_strategy only fills in the logged strategy; the replace decision below reads the
  // stored strategy alone.
  const std::string_view strategy = unicode::trim(stored_strategy).empty()
                                        ? std::string_view(policy.default_strategy)
                                        : stored_strategy;
  const bool has_enabled_entry = std::any_of(entries.begin(), entries.end(),
                                             [](const UserSubEntryFfi& e) { return e.enabled; });
  // All four must hold: a store that failed to load, or whose entries are all disabled, never
  // replaces the main list.
  outcome.replace_all = policy.enabled && unicode::trim(stored_strategy) == "replaceAll" &&
                        has_enabled_entry && !store.load_error;
  log::info(kTarget, "[三方订阅] 完全替代判定",
            {{"replace_all", outcome.replace_all},
             {"feature_on", policy.enabled},
             {"strategy", strategy},
             {"stored_strategy", stored_strategy},
             {"has_enabled_entry", has_enabled_entry},
             {"load_error", store.load_error}});

  UserSubFetchReport report;
  if (user_processed) {
    const auto disabled = std::count_if(entries.begin(), entries.end(),
                                        [](const UserSubEntryFfi& e) { return !e.enabled; });
    log::info(kTarget, "[三方订阅] 开始处理用户自建订阅",
              {{"total", entries.size()},
               {"disabled", static_cast<long long>(disabled)},
               {"strategy", strategy},
               {"replace_all", outcome.replace_all},
               {"load_error", store.load_error}});
    report = fetch.user_entries(entries);
  } else {
    log::info(kTarget, "[三方订阅] userSubscription 未开启（OSS 总开关关闭），跳过用户自建订阅");
  }
  outcome.failed_count = report.failed_sources;
  outcome.failed_source_names = report.failed_source_names;
  // Counted here, before the merges below move the batch nodes out.
  for (const UserSubBatch& batch : report.batches)
    outcome.user_count += u32_count(batch.nodes.size());
  if (report.attempted != 0) {
    log::info(kTarget, "[三方订阅] 用户自建订阅拉取汇总",
              {{"attempted", report.attempted},
               {"fetch_failed", report.fetch_failed},
               {"batches", report.batches.size()},
               {"user_count", outcome.user_count},
               {"failed_sources", outcome.failed_count}});
  }

  if (outcome.replace_all) {
    // When every attempt failed, for example 2 attempted and 2 failed, the raw main text is
    // returned unchanged. No operator source is fetched and no counts are written back.
    if (report.attempted != 0 && report.fetch_failed == report.attempted) {
      log::warn(kTarget,
                "[三方订阅] 完全替代下用户订阅全部拉取失败，本次不按替代计算，透出主订阅结果",
                {{"attempted", report.attempted},
                 {"fetch_failed", report.fetch_failed},
                 {"primary_count", outcome.primary_count}});
      outcome.nodes_json = std::string(main_nodes_json);
      outcome.user_count = 0;
      outcome.replace_all = false;
      return outcome;
    }
    // Some fetch succeeded yet no node came: 2 attempted, 1 failed and user_count 0 returns an
    // empty list. With nothing attempted the list is empty too, but this flag stays false.
    outcome.replace_all_empty =
        report.attempted != 0 && report.fetch_failed != report.attempted && outcome.user_count == 0;
    if (outcome.replace_all_empty) {
      log::warn(kTarget, "[三方订阅] 完全替代生效但用户订阅确无节点，返回空列表",
                {{"attempted", report.attempted},
                 {"fetch_failed", report.fetch_failed},
                 {"failed_sources", outcome.failed_count}});
    }
    // In replace mode the main nodes are dropped and operator sources are never fetched, so
    // failed_count holds only user failures.
    NodeList list;
    for (UserSubBatch& batch : report.batches) {
      list = merge_user_batch(std::move(list), batch, "[三方订阅] 完全替代：并入一条用户订阅");
    }
    write_back_counts(core, list, report);
    log::info(kTarget, "[三方订阅] 完全替代合并完成",
              {{"total", list.size()},
               {"user_count", outcome.user_count},
               {"failed_sources", outcome.failed_count},
               {"replace_all_empty", outcome.replace_all_empty}});
    outcome.nodes_json = node_array_json(std::move(list));
    return outcome;
  }

  NodeList extra = collect_operator_nodes(section, account, fetch, outcome.failed_count);
  outcome.extra_count = u32_count(extra.size());
  // Only the exact text "keepExtra" turns keep_extra on; any other value, including a differently
  // cased one, leaves it off.
  const bool keep_extra = section.conflict_strategy == "keepExtra";
  NodeList list = merge_node_lists(std::move(main_nodes), std::move(extra),
                                   {.dedupe = section.dedupe, .keep_extra = keep_extra});
  log::info(kTarget, "[三方订阅] 主订阅 + OSS 三方已合并",
            {{"primary", outcome.primary_count},
             {"extra", outcome.extra_count},
             {"after", list.size()},
             {"dropped", outcome.primary_count + outcome.extra_count - list.size()},
             {"dedupe", section.dedupe},
             {"keep_extra", keep_extra}});
  // User batches are merged after main and operator nodes, each with its own dedupe setting.
  for (UserSubBatch& batch : report.batches) {
    list = merge_user_batch(std::move(list), batch, "[三方订阅] 并入一条用户订阅");
  }
  write_back_counts(core, list, report);
  log::info(kTarget, "[三方订阅] 合并完成",
            {{"primary", outcome.primary_count},
             {"extra", outcome.extra_count},
             {"user", outcome.user_count},
             {"failed", outcome.failed_count},
             {"total", list.size()}});
  outcome.nodes_json = node_array_json(std::move(list));
  return outcome;
}

}  // namespace quelt
