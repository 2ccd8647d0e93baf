/*
 * Pushes a parsed AppSettings into the core. apply_app_settings runs each step through helpers
 * here. Each cell write takes its lock through lock_recover and drops it at the end of that
 * statement or block, so no two cells are held together. The helpers build derived values that the
 * public steps hand on: the pre-proxy JSON text and the campus hosts map. set_api_endpoints stores
 * the list first and then calls choose_api_endpoint, which runs after the api_endpoints lock is
 * released.
 */
#include "core/settings/app_settings_apply.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "core/engine_entries.h"
#include "core/groups/remote_rule_store.h"
#include "core/health/delay_test_params.h"
#include "core/quelt_core.h"
#include "core/session/panel_client_builder.h"
#include "core/settings/api_endpoint_choice.h"
#include "core/settings/settings_readers.h"
#include "core/sources/remote_source.h"
#include "engine/engine_type.h"
#include "foundation/process_slots.h"
#include "foundation/user_agent.h"
#include "platform/ascii_text.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "platform/unicode.h"

namespace quelt {
namespace {

constexpr std::string_view kTarget = "proxy_ffi::quelt_core::app_settings";
constexpr std::string_view kSspanelPanelType = "sspanel_metron";
constexpr std::size_t kSspanelRawLogBytes = 800;
constexpr std::string_view kCampusSnapshotSource = "load_app_settings.campus";

void inject_sspanel_config(QueltCore& core, const AppSettings& settings,
                           const std::optional<std::string>& raw) {
  // Only sspanel_metron panels whose document held an sspanelMetronConfig object get the
  // injection. A failure to store is only logged, and the remaining steps still run.
  if (settings.panel_type != kSspanelPanelType || !raw) return;
  log::info(kTarget, fmt::format("[AppSettings] 注入 sspanelMetronConfig raw={}",
                                 head_for_log(*raw, kSspanelRawLogBytes)));
  if (auto stored = panel::set_sspanel_metron_config(core.sspanel_config, *raw); !stored) {
    log::warn(kTarget, fmt::format("[AppSettings] set_sspanel_metron_config 失败: {}",
                                   to_string(stored.error())));
  }
}

// The template with its version placeholder filled from the core's client
// version.
void cache_sspanel_subscription(QueltCore& core, const AppSettings& settings) {
  // Without the section, the cell is set to nullopt, so a later document that drops
  // sspanelMetronConfig also drops the stored template.
  const auto& section = settings.sspanel_metron_config;
  // A section that only names a document the expansion did not bring keeps
  // what an earlier load stored.
  if (section && !section->source.empty() && !section->has_inline_part()) return;
  *lock_recover(core.cached_sspanel_subscription, "cached_sspanel_subscription") =
      section ? section->subscription : std::nullopt;
}

void cache_clash_rules(QueltCore& core, const AppSettings& settings) {
  auto cell = lock_recover(core.cached_clash_rules, "cached_clash_rules");
  // The comparison only decides whether to log the change, for example before=2 after=3. The cell
  // is overwritten either way.
  if (*cell != settings.clash_rules_urls) {
    log::info(kTarget, "[OSS] clashRulesUrls 已更新，下次生成配置按新列表拉取",
              {{"before", static_cast<std::uint64_t>(cell->size())},
               {"after", static_cast<std::uint64_t>(settings.clash_rules_urls.size())}});
  }
  *cell = settings.clash_rules_urls;
}

void cache_delay_test(QueltCore& core, const DelayTestSettings& delay) {
  auto cell = lock_recover(core.cached_delay_test, "cached_delay_test");
  *cell = delay;
  // The reduction percent is logged as Some(n) when set and as None otherwise.
  log::info(kTarget,
            fmt::format("[AppSettings] ✓ cached_delay_test 已更新 enabled={} method.type={} "
                        "method.testUrl={} reduction={}",
                        delay.enabled, delay_test_method_name(delay.method), delay.test_url,
                        delay.delay_reduction_percent
                            ? fmt::format("Some({})", *delay.delay_reduction_percent)
                            : std::string("None")));
}

std::string pre_proxy_config_text(const PreProxySection& section) {
  // A disabled section and an enabled one with no nodes give the same disabled text, with forced
  // reported as false even when the section sets it.
  if (!section.enabled || section.nodes.empty()) {
    return R"({"enabled":false,"forced":false,"nodes":[]})";
  }
  // Node texts are joined by commas without quoting, so each must already be a JSON value. For
  // example, nodes {"a":1} and {"b":2} give "nodes":[{"a":1},{"b":2}].
  std::string nodes;
  for (const std::string& node : section.nodes) {
    if (!nodes.empty()) nodes += ',';
    nodes += node;
  }
  return fmt::format(R"({{"enabled":true,"forced":{},"nodes":[{}]}})", section.forced, nodes);
}

ExtraHostsMap campus_hosts_of(const CampusNetworkSection& campus) {
  ExtraHostsMap hosts;
  for (const CampusMapping& mapping : campus.mappings) {
    // Mappings without a domain or without the single ip are skipped. A non-empty ips list
    // replaces ip: domain x with ip "1" and ips ["2","3"] maps x to ["2","3"]. A later mapping
    // with the same domain overwrites an earlier one.
    if (mapping.domain.empty() || mapping.ip.empty()) continue;
    hosts[mapping.domain] =
        mapping.ips.empty() ? std::vector<std::string>{mapping.ip} : mapping.ips;
  }
  return hosts;
}

}  // namespace

// Each cell is written under its own lock, one after another; the clash rules cell comes last.
void cache_app_settings(QueltCore& core, const AppSettings& settings) {
  cache_sspanel_subscription(core, settings);
  *lock_recover(core.cached_oss_dns, "cached_oss_dns") = settings.dns;
  *lock_recover(core.cached_custom_headers, "cached_custom_headers") = settings.custom_headers;
  *lock_recover(core.cached_show_node_rate, "cached_show_node_rate") =
      settings.features.show_node_rate;
  *lock_recover(core.cached_extra_subs, "cached_extra_subs") = settings.extra_subscriptions;
  *lock_recover(core.cached_user_sub_cfg, "cached_user_sub_cfg") = settings.user_subscription;
  cache_clash_rules(core, settings);
}

void fill_pre_proxy_config(QueltCore& core, const PreProxySection& section) {
  // The path checked is the engines directory joined with the lower-cased engine type name. When
  // that file exists, the pre-proxy configuration is not applied at all.
  const engine::EngineType type = core.read_engine()->engine_type();
  const std::filesystem::path binary = std::filesystem::path(engines_dir(core.data_dir())) /
                                       ascii::lower(engine::engine_type_name(type));
  if (fs::exists(binary)) return;
  if (auto applied = core.pre_proxy_manager().apply_config(pre_proxy_config_text(section));
      !applied) {
    log::warn(kTarget, fmt::format("[AppSettings] 移动端前置代理 config 填充失败: {}",
                                   to_string(applied.error())));
  }
}

void apply_campus_hosts(QueltCore& core, const AppSettings& settings) {
  if (!settings.campus_network) return;
  ExtraHostsMap hosts = campus_hosts_of(*settings.campus_network);
  // Nothing is set when no usable mapping remains or when the map equals the engine's current
  // extra hosts, so reloading the same mappings does no work. The running engine gets the snapshot
  // only when set_engine_extra_hosts reports that it stored the map.
  if (hosts.empty() || hosts == engine_extra_hosts()) return;
  log::info(kTarget, "[AppSettings] campusNetwork → 引擎 hosts 快照",
            {{"host_count", static_cast<std::uint64_t>(hosts.size())}});
  if (set_engine_extra_hosts(std::move(hosts))) {
    apply_hosts_snapshot(kCampusSnapshotSource, core.statics());
  }
}

void set_api_endpoints(QueltCore& core, const AppSettings& settings) {
  std::vector<std::string> endpoints;
  // Only each entry's URL enters the list, in document order.
  for (const ApiUrlEntry& entry : settings.api_settings.urls) endpoints.push_back(entry.url);
  {
    auto state = lock_recover(core.api_endpoints, "api_endpoints");
    // On a changed list, the current endpoint survives only if it is still listed, and failure
    // marks survive only for listed URLs. For example, current B with new list [A, C] clears
    // current, while a mark on A is kept.
    if (state->endpoints != endpoints) {
      const auto listed = [&endpoints](const std::string& url) {
        return std::find(endpoints.begin(), endpoints.end(), url) != endpoints.end();
      };
      if (state->current && !listed(*state->current)) state->current.reset();
      std::erase_if(state->failures, [&](const auto& mark) { return !listed(mark.first); });
      state->endpoints = std::move(endpoints);
    }
    log::info(kTarget, fmt::format("[ApiEndpoint] 端点列表已更新: {} 个", state->endpoints.size()));
  }
  *lock_recover(core.cached_site_url, "cached_site_url") =
      settings.official_websites.empty()
          ? std::string()
          : std::string(unicode::trim(settings.official_websites.front().url));
  // Runs after the api_endpoints block has closed, so the choice does not run while that cell is
  // locked.
  choose_api_endpoint(core);
}

void apply_app_settings(QueltCore& core, AppSettings& settings,
                        const std::optional<std::string>& sspanel_raw) {
  // The custom User-Agent and the middleware key and path are stored before set_api_endpoints,
  // whose endpoint choice may probe endpoints.
  inject_sspanel_config(core, settings, sspanel_raw);
  // settings is changed in place, so the caller's object, and the value load_app_settings returns,
  // carries the version-filled User-Agent.
  settings.custom_user_agent = fill_version_from_app_version(core, settings.custom_user_agent);
  set_custom_user_agent(core.identity, settings.custom_user_agent);
  cache_app_settings(core, settings);
  cache_delay_test(core, settings.delay_test);
  set_middleware_config(core, settings.api_settings.key, settings.api_settings.path);
  fill_pre_proxy_config(core, settings.pre_proxy);
  apply_campus_hosts(core, settings);
  set_api_endpoints(core, settings);
}

}  // namespace quelt
