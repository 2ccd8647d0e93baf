/*
 * Rebuilds the process-wide remote rule snapshot. refresh_remote_rules takes the refresh lock and
 * loads the user store under the store lock. It then copies the operator sources, loads the body
 * cache and takes one RefreshStart. Operator template bodies go through operator_body, which
 * forces the first download of each URL per process using the fetched_oss_urls set, and they merge
 * into one leading entry. Each user entry whose URL is not an operator source then goes through
 * user_entry. The cache is pruned and saved before the snapshot is set. remote_rule_set_name
 * derives rule-provider names for rule-set entries.
 */
#include "core/groups/remote_rule_refresh.h"

#include <fmt/format.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "core/data_root.h"
#include "core/groups/oss_template_merge.h"
#include "core/groups/remote_rule_cache.h"
#include "core/groups/remote_rule_fetch.h"
#include "core/groups/remote_rule_store.h"
#include "core/quelt_core.h"
#include "foundation/redact.h"
#include "panel/reply_fields.h"
#include "platform/log.h"
#include "platform/unicode.h"
#include "rules/remote_rule_merge.h"
#include "rules/remote_rule_state.h"
#include "rules/rule_action.h"

namespace quelt {
namespace {

constexpr std::string_view kTarget = "proxy_ffi::quelt_core::remote_rules";
constexpr std::string_view kDefaultRuleSetName = "remote-ruleset";

using UrlSet = std::set<std::string, std::less<>>;

// Strips repeated copies of the suffix: "a.mrs.mrs" becomes "a".
std::string_view strip_suffixes(std::string_view text, std::string_view suffix) {
  while (text.ends_with(suffix)) text.remove_suffix(suffix.size());
  return text;
}

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// Matches bytes of the form 10xxxxxx. The name builder uses it so that a multibyte UTF-8 character
// becomes one "-" rather than one per byte.
bool is_utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// "https://h/x(merge/high)" per template, for the start line.
std::string operator_source_list(const std::vector<ClashRulesSource>& sources) {
  std::vector<std::string> items;
  for (const ClashRulesSource& source : sources) {
    // Each URL is redacted for the log line; mode and priority are printed as they are given.
    items.push_back(fmt::format("{}({}/{})", redact_sensitive(source.url).view(), source.mode,
                                source.priority));
  }
  return panel::debug_list(items);
}

// Unlike fetch_remote_rule_body, this keeps "no entry" (nullopt) distinct from age 0, which is
// what the force decision needs.
std::optional<std::uint64_t> cached_age_ms(const std::map<std::string, CachedDoc>& docs,
                                           const std::string& url, const RefreshStart& start) {
  const auto it = docs.find(url);
  if (it == docs.end()) return std::nullopt;
  return start.wall_ms > it->second.fetched_ms ? start.wall_ms - it->second.fetched_ms : 0;
}

// An operator template's body. The first download in a process is forced
// unless another process cached the template less than a minute ago.
std::optional<std::string> operator_body(QueltCore& core, std::map<std::string, CachedDoc>& docs,
                                         const std::string& url, const RefreshStart& start,
                                         RefreshCounters& counters) {
  // fetched_oss_urls is shared by every refresh in the process. It is locked separately for this
  // check and for the later insert.
  const bool fetched_before = core.statics().fetched_oss_urls.lock_plain()->contains(url);
  const std::optional<std::uint64_t> age = cached_age_ms(docs, url, start);
  const auto first_fetch_after =
      static_cast<std::uint64_t>(core.options().remote_rules.first_fetch_after.count());
  // Example: with a first_fetch_after count of 60000, a URL not yet fetched in this process is
  // forced at age 90000 or with no cache entry, but not at age 30000. Once a URL has been fetched
  // in this process, it is never forced by this rule again.
  const bool force = !fetched_before && (!age || *age >= first_fetch_after);

  const auto begun = core.monotonic_now();
  // fetch_remote_rule_body returns only the body, so a download is detected by the fetched counter
  // rising during the call.
  const std::uint32_t downloads = counters.fetched;
  std::optional<std::string> body = fetch_remote_rule_body(
      core, docs, url, start, counters, {.force = force, .require_clash_template = true});
  const bool fetched_now = counters.fetched > downloads;
  // Only a real download marks the URL. A cache hit or stale fallback leaves it unmarked, so the
  // next refresh may force it again.
  if (fetched_now) core.statics().fetched_oss_urls.lock_plain()->insert(url);
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(core.monotonic_now() - begun);
  log::info(kTarget, "[RemoteRules] OSS Clash 规则源正文就绪",
            {{"url", redact_sensitive(url).str()},
             {"force_session_fetch", force},
             {"cache_age_ms", age ? fmt::format("Some({})", *age) : std::string("None")},
             {"fetched_now", fetched_now},
             {"got_body", body.has_value()},
             {"body_bytes", body ? body->size() : 0},
             {"elapsed_ms", static_cast<long long>(elapsed.count())}});
  return body;
}

std::optional<rules::RemoteRuleMode> entry_mode(std::string_view strategy) {
  // A blank strategy gives no mode of its own. Any other text, including text that does not parse,
  // is Merge unless it parses as ReplaceAll.
  if (unicode::trim(strategy).empty()) return std::nullopt;
  return rules::parse_remote_rule_mode(strategy) == rules::RemoteRuleMode::ReplaceAll
             ? rules::RemoteRuleMode::ReplaceAll
             : rules::RemoteRuleMode::Merge;
}

std::optional<rules::RuleSetBehavior> rule_set_behavior(std::string_view behavior) {
  const std::string_view trimmed = unicode::trim(behavior);
  // Only "domain" and "ipcidr", after trimming and with exact case, make the entry a rule set.
  if (trimmed == "domain") return rules::RuleSetBehavior::Domain;
  if (trimmed == "ipcidr") return rules::RuleSetBehavior::IpCidr;
  return std::nullopt;
}

// The snapshot entry of one user source; none when it has no body.
std::optional<rules::RemoteRuleSnapshotEntry> user_entry(QueltCore& core,
                                                         std::map<std::string, CachedDoc>& docs,
                                                         const RemoteRuleEntryFfi& stored,
                                                         const RefreshStart& start,
                                                         RefreshCounters& counters) {
  rules::RemoteRuleSnapshotEntry entry;
  // An outbound that does not parse as a rule action falls back to Proxy.
  entry.action = rules::parse_rule_action(stored.outbound).value_or(rules::RuleAction::Proxy);
  entry.mode = entry_mode(stored.strategy);
  // Rule-set entries carry only the URL, name and behavior; no body is fetched or cached for them
  // here.
  if (const auto behavior = rule_set_behavior(stored.behavior)) {
    entry.rule_set = rules::RuleSetSource{.url = stored.url,
                                          .name = remote_rule_set_name(stored.name, stored.url),
                                          .behavior = *behavior};
    return entry;
  }
  std::optional<std::string> body =
      fetch_remote_rule_body(core, docs, stored.url, start, counters, {});
  if (!body) return std::nullopt;
  entry.body = std::move(*body);
  return entry;
}

// Drops the cached bodies of documents that are no source any more.
void prune_cache(RemoteRuleCache& cache, const RemoteRuleStore& store,
                 const UrlSet& operator_urls) {
  // Keys are kept as the fetches used them: trimmed for operator sources, and as stored for user
  // entries.
  UrlSet kept = operator_urls;
  for (const RemoteRuleEntryFfi& entry : store.entries) kept.insert(entry.url);
  std::erase_if(cache.docs, [&](const auto& doc) { return !kept.contains(doc.first); });
}

}  // namespace

void refresh_remote_rules(QueltCore& core) {
  // Held for the whole refresh, downloads included, so a second refresh waits rather than
  // overlapping.
  std::lock_guard refreshing(core.statics().remote_rule_refresh_lock);
  const std::filesystem::path root = resolve_data_root(core.data_dir());
  RemoteRuleStore store;
  {
    // The store lock covers only the load, which can itself rewrite the store file during URL or
    // legacy migration.
    std::lock_guard store_lock(core.statics().remote_rule_store_lock);
    store = load_remote_rule_store(root);
  }
  const std::vector<ClashRulesSource> sources = clone_clash_rules_sources(core);
  // With nothing configured, the snapshot is cleared and the body cache is neither read, pruned
  // nor saved.
  if (sources.empty() && store.entries.empty()) {
    log::info(kTarget, "[RemoteRules] 未配置 OSS clashRulesUrls，也无用户远程规则条目，快照清空");
    rules::clear_remote_rule_snapshot();
    return;
  }
  log::info(kTarget, "[RemoteRules] 开始刷新远程规则快照",
            {{"oss_sources", sources.size()},
             {"oss", operator_source_list(sources)},
             {"user_entries", store.entries.size()}});

  UrlSet operator_urls;
  // Trimmed so that the check against user entries, which trims as well, matches URLs with stray
  // whitespace.
  for (const ClashRulesSource& source : sources) operator_urls.emplace(unicode::trim(source.url));
  const rules::RemoteRuleMode store_mode =
      rules::parse_remote_rule_mode(store.strategy).value_or(rules::RemoteRuleMode::Merge);
  RemoteRuleCache cache = load_remote_rule_cache(root);
  const RefreshStart start = remote_rule_refresh_start(core);
  RefreshCounters counters;

  std::vector<OssTemplate> templates;
  for (const ClashRulesSource& source : sources) {
    const std::string url(unicode::trim(source.url));
    // A template is added even when its body is nullopt, leaving merge_oss_clash_templates to deal
    // with missing bodies.
    templates.emplace_back(source, operator_body(core, cache.docs, url, start, counters));
  }
  std::vector<rules::RemoteRuleSnapshotEntry> entries;
  std::size_t oss_rules = 0;
  // The merged operator entry always goes first. With no merge result there is no operator entry
  // and oss_rules stays 0.
  if (std::optional<OssMergeResult> merged = merge_oss_clash_templates(templates)) {
    entries.push_back(std::move(merged->entry));
    oss_rules = merged->rule_count;
  }
  for (const RemoteRuleEntryFfi& stored : store.entries) {
    // A user entry that names an operator template URL is skipped, so the same document is not
    // applied twice.
    if (operator_urls.contains(unicode::trim(stored.url))) continue;
    if (auto entry = user_entry(core, cache.docs, stored, start, counters)) {
      entries.push_back(std::move(*entry));
    }
  }

  // Pruning runs after every fetch, so bodies downloaded in this refresh for current sources
  // survive the save.
  prune_cache(cache, store, operator_urls);
  // A failed save is only logged; the snapshot is still published from the bodies in memory.
  if (auto saved = save_remote_rule_cache(root, cache); !saved) {
    log::warn(kTarget, "[RemoteRules] 正文缓存写回失败", {{"error", to_string(saved.error())}});
  }
  // "entries" logs the number of stored user entries, not the number of snapshot entries built.
  log::info(kTarget, "[RemoteRules] 快照刷新完成",
            {{"oss_sources", sources.size()},
             {"oss_rules", oss_rules},
             {"entries", store.entries.size()},
             {"cache_hit", counters.cache_hit},
             {"fetched", counters.fetched},
             {"stale", counters.stale},
             {"failed", counters.failed},
             {"strategy", rules::remote_rule_mode_name(store_mode)}});
  rules::set_remote_rule_snapshot(std::move(entries), store_mode);
}

std::string remote_rule_set_name(std::string_view name, std::string_view url) {
  std::string_view base = unicode::trim(name);
  if (base.empty()) {
    // With no "?" or "#", find_first_of returns npos and the whole URL is kept.
    base = url.substr(0, url.find_first_of("?#"));
    if (const std::size_t slash = base.rfind('/'); slash != std::string_view::npos) {
      base.remove_prefix(slash + 1);
    }
    base = strip_suffixes(strip_suffixes(base, ".mrs"), ".MRS");
  }
  std::string out;
  for (char c : base) {
    if (is_name_char(c)) {
      out += c;
    } else if (!is_utf8_continuation(c)) {
      out += '-';
    }
  }
  const std::size_t first = out.find_first_not_of('-');
  if (first == std::string::npos) return std::string(kDefaultRuleSetName);
  // Only the ends are trimmed, so inner runs stay: "a  b" gives "a--b".
  return out.substr(first, out.find_last_not_of('-') - first + 1);
}

}  // namespace quelt
