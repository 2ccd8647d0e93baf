/*
 * Derives a short identity for a panel from its base address and API address list, deletes
 * panel-scoped cache files under a data root, and reports where the app settings came from.
 * compute_panel_identity normalises each list entry through collect_api_urls, sorts and
 * deduplicates the results, and hashes them together with the base. clear_panel_scoped_caches can
 * reach the registered core to reset its in-memory rate table, but only when that core's data root
 * is the same directory.
 */
#include "core/session/panel_identity.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/data_root.h"
#include "core/quelt_core.h"
#include "core/sources/node_rate_reset.h"
#include "foundation/file_names.h"
#include "foundation/user_agent.h"
#include "platform/ascii_text.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "platform/unicode.h"

namespace quelt {

namespace {

constexpr std::string_view kTarget = "proxy_ffi::quelt_core::panel_identity";

struct ScopedCache {
  std::string name;  // as log lines name it
  std::filesystem::path file;
};

// The canonical absolute path when it resolves, else the text unchanged.
std::string canonical_or_same(const std::string& path) {
  // The error_code overload means a missing or unresolvable path falls back to its raw text
  // instead of throwing; the comparison is then purely textual.
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::canonical(path, ec);
  return ec ? path : canonical.string();
}

}  // namespace

std::optional<std::string> collect_api_urls(const json::Value& element) {
  std::string_view text;
  if (element.is_string()) {
    text = element.get_ref<const std::string&>();
  } else if (element.is_object()) {
    const json::Value* subscription = json::member(element, "isSubscription");
    // Entries with isSubscription set to true are not API addresses and are left out; a
    // non-boolean flag is ignored.
    if (subscription != nullptr && subscription->is_boolean() && subscription->get<bool>()) {
      return std::nullopt;
    }
    const json::Value* url = json::member(element, "url");
    if (url == nullptr || !url->is_string()) return std::nullopt;
    text = url->get_ref<const std::string&>();
  } else {
    return std::nullopt;
  }
  text = unicode::trim(text);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  return ascii::lower(text);
}

std::string compute_panel_identity(std::string_view base, std::string_view urls_json) {
  auto list = json::parse(unicode::trim(urls_json));
  // An unparsable text, a non-array, or a list with no usable entry all yield the empty string.
  if (!list || !list->is_array()) return {};
  std::vector<std::string> urls;
  for (const json::Value& element : *list) {
    if (auto url = collect_api_urls(element)) urls.push_back(std::move(*url));
  }
  // Sorting and deduplicating make the identity independent of the list's order and of repeated
  // entries.
  std::sort(urls.begin(), urls.end());
  urls.erase(std::unique(urls.begin(), urls.end()), urls.end());
  if (urls.empty()) return {};
  // The NUL byte separates the base from the URL list so the two cannot run together; URLs are
  // joined by newlines, as in "b\0u1\nu2".
  std::string input = ascii::lower(unicode::trim(base));
  input += '\0';
  for (std::size_t i = 0; i < urls.size(); ++i) {
    if (i > 0) input += '\n';
    input += urls[i];
  }
  return sha256_hex8(input);
}

std::uint32_t clear_panel_scoped_caches(std::string_view path, ClearRates clear_rates,
                                        CoreStatics& statics) {
  const std::string_view trimmed = unicode::trim(path);
  // A blank path deletes nothing and leaves the rate table untouched.
  if (trimmed.empty()) return 0;
  const std::string root = resolve_data_root(trimmed);
  std::vector<ScopedCache> caches = {
      {"group_data_cache.json", std::filesystem::path(root) / "group_data_cache.json"},
      {"group_selections.json", std::filesystem::path(root) / "group_selections.json"},
  };
  if (clear_rates == ClearRates::Yes) caches.push_back({"sub_rates", opaque_file_path(root, "sub_rates")});

  std::uint32_t deleted = 0;
  for (const ScopedCache& cache : caches) {
    // Missing files are skipped without logging and are not counted.
    if (!fs::exists(cache.file)) continue;
    if (auto removed = fs::remove_existing_file(cache.file); removed) {
      ++deleted;
      log::info(kTarget, fmt::format("[PanelIdentity] 已清除面板作用域缓存 {}", cache.name));
    } else {
      log::warn(kTarget, fmt::format("[PanelIdentity] 清除 {} 失败: {}", cache.name,
                                     removed.error().message()));
    }
  }

  if (clear_rates == ClearRates::Yes) {
    // The table is reset only when rates are being cleared, a core is registered, and both roots
    // resolve to the same path.
    if (CoreHandle core = current_core(statics)) {
      if (canonical_or_same(resolve_data_root(core->data_dir())) == canonical_or_same(root)) {
        clear_node_rates(*core);
      } else {
        log::info(kTarget, "[PanelIdentity] 活动实例的根目录与入参不同，内存倍率表不动");
      }
    }
  }
  return deleted;
}

std::string current_config_source(Cell<std::string>& config_source) {
  auto guard = config_source.lock_plain();
  // A poisoned cell reads as the empty string, the same as a source that was never set.
  if (config_source.poisoned()) return {};
  return *guard;
}

bool is_remote_config_source(bool has_default_list, std::string_view source) {
  // Without a default list every source counts as remote; otherwise only the trimmed,
  // case-sensitive texts "oss", "cache" and "cloudkit" do.
  if (!has_default_list) return true;
  const std::string_view trimmed = unicode::trim(source);
  return trimmed == "oss" || trimmed == "cache" || trimmed == "cloudkit";
}

}  // namespace quelt
