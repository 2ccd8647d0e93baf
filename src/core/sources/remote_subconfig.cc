/*
 * Fills in the four settings sections that name a document of their own. Each section present with
 * a non-empty source gets one fetch on its own thread, and every fetch has ended before any text
 * is read. The texts are then parsed one section at a time, in a fixed order, by that section's
 * reader. A usable result replaces the section but keeps its original source, and a failure leaves
 * the section as it was with a WARN. The blocking variant runs all of this on the core's runtime
 * and returns an untouched copy of its input when the runtime yields no value.
 */
#include "core/sources/remote_subconfig.h"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "core/quelt_core.h"
#include "foundation/redact.h"
#include "platform/json.h"
#include "platform/log.h"

namespace quelt {
namespace {

constexpr std::string_view kTarget = "proxy_ffi::quelt_core::remote_source";

// An empty reference means the section names no document, so its slot gets no fetch and later no
// expansion.
std::optional<RemoteSourceRef> named_source(const RemoteSourceRef &source) {
  if (source.empty()) return std::nullopt;
  return source;
}

// One DEBUG line per expansion: the URL is redacted and only the text's length is logged, never
// the text itself.
void log_expansion(std::string_view message, std::string_view child_key,
                   const RemoteSourceRef &source, const std::string &text) {
  log::debug(kTarget, message,
             {{"child_key", std::string(child_key)},
              {"source_url", redact_sensitive(source.url).str()},
              {"source_dns", source.dns},
              {"text_len", static_cast<std::uint64_t>(text.size())}});
}

// Called only when its slot holds a text, which in turn needs the optional section to be present,
// so `section->` never reaches an empty optional.
void expand_sspanel(AppSettings &settings, const std::string &text) {
  auto &section = settings.sspanel_metron_config;
  log_expansion("[remote_source] sspanelMetronConfig 子配置展开", "sspanel_metron", section->source,
                text);
  const auto document = json::parse(text);
  auto read = document ? parse_sspanel_metron_section(&*document) : std::nullopt;
  if (!read) {
    log::warn(kTarget, "[remote_source] ✗ sspanelMetronConfig 远程解析失败，保留 inline");
    return;
  }
  // The parsed section carries whatever source the remote document had; copying the original back
  // keeps the source fields unchanged.
  read->source = section->source;
  section = std::move(read);
  log::info(kTarget, fmt::format("[remote_source] ✓ sspanelMetronConfig 远程加载成功 shop={}",
                                 section->shop.size()));
}

// quick_links is not optional and only its items are replaced, so its other fields stay. An empty
// remote array counts as a failure and keeps the inline items.
void expand_quick_links(AppSettings &settings, const std::string &text) {
  auto &section = settings.quick_links;
  log_expansion("[remote_source] quickLinks 子配置展开", "quickLinks", section.source, text);
  const auto document = json::parse(text);
  if (!document) {
    log::warn(kTarget, "[remote_source] ✗ quickLinks 远程内容非合法 JSON,保留原 source");
    return;
  }
  QuickLinksSection read = parse_quick_links_section(&*document);
  if (read.items.empty()) {
    log::warn(kTarget, "[remote_source] ✗ quickLinks 远程内容数组为空,保留原 source");
    return;
  }
  section.items = std::move(read.items);
  log::info(kTarget, fmt::format("[remote_source] ✓ quickLinks 远程加载成功 items={}",
                                 section.items.size()));
}

void expand_update_info(AppSettings &settings, const std::string &text) {
  auto &section = settings.update_info;
  log_expansion("[remote_source] updateInfo 子配置展开", "updateInfo", section->source, text);
  const auto document = json::parse(text);
  auto read = document ? parse_update_info(&*document) : std::nullopt;
  // A document that parses but has an empty latestVersion is rejected like a parse failure.
  if (!read || read->latest_version.empty()) {
    log::warn(kTarget,
              "[remote_source] ✗ updateInfo 远程解析失败 / "
              "latestVersion 空,保留 inline");
    return;
  }
  read->source = section->source;
  section = std::move(read);
  log::info(kTarget, fmt::format("[remote_source] ✓ updateInfo 远程加载成功 latest_version={}",
                                 section->latest_version));
}

void expand_campus(AppSettings &settings, const std::string &text) {
  auto &section = settings.campus_network;
  log_expansion("[remote_source] campusNetwork 子配置展开", "campusNetwork", section->source, text);
  const auto document = json::parse(text);
  auto read = document ? parse_campus_network_section(&*document) : std::nullopt;
  if (!read) {
    log::warn(kTarget, "[remote_source] ✗ campusNetwork 远程解析失败,保留原 source");
    return;
  }
  read->source = section->source;
  section = std::move(read);
  log::info(kTarget, fmt::format("[remote_source] ✓ campusNetwork 远程加载成功 mappings={}",
                                 section->mappings.size()));
}

}  // namespace

AppSettings expand_remote_subconfigs(AppSettings settings, const RemoteSourceOptions &options) {
  // Order of the fetches and of the expansion below.
  enum Slot { Sspanel, QuickLinks, UpdateInfo, Campus, kSlots };
  std::array<std::optional<RemoteSourceRef>, kSlots> sources;
  if (settings.sspanel_metron_config)
    sources[Sspanel] = named_source(settings.sspanel_metron_config->source);
  sources[QuickLinks] = named_source(settings.quick_links.source);
  if (settings.update_info) sources[UpdateInfo] = named_source(settings.update_info->source);
  if (settings.campus_network) sources[Campus] = named_source(settings.campus_network->source);

  // The log lists campus before updateInfo, which differs from the slot order.
  log::info(kTarget, fmt::format("[remote_source] 子配置 source 状态: {} / {} / {} / {}",
                                 source_state_label("sspanel", sources[Sspanel]),
                                 source_state_label("quickLinks", sources[QuickLinks]),
                                 source_state_label("campus", sources[Campus]),
                                 source_state_label("updateInfo", sources[UpdateInfo])));

  std::array<std::optional<std::string>, kSlots> texts;
  {
    // A jthread joins when it is destroyed, so leaving this scope waits for every fetch. The
    // threads capture `sources` and `texts` by reference, but each writes only its own slot `i`.
    // Slots without a source keep a default jthread that has nothing to join.
    std::array<std::jthread, kSlots> fetches;
    for (std::size_t i = 0; i < kSlots; ++i) {
      if (!sources[i]) continue;
      fetches[i] = std::jthread([&, i] { texts[i] = fetch_remote_source(*sources[i], options); });
    }
  }  // every fetch has ended here

  // Runs on the calling thread after all joins, in slot order; each step touches only its own
  // section.
  if (texts[Sspanel]) expand_sspanel(settings, *texts[Sspanel]);
  if (texts[QuickLinks]) expand_quick_links(settings, *texts[QuickLinks]);
  if (texts[UpdateInfo]) expand_update_info(settings, *texts[UpdateInfo]);
  if (texts[Campus]) expand_campus(settings, *texts[Campus]);
  return settings;
}

AppSettings expand_remote_subconfigs_blocking(QueltCore &core, AppSettings settings) {
  // A copy taken before `settings` is moved into the task; it is returned unexpanded when block_on
  // gives no value.
  AppSettings fallback = settings;
  auto expanded = core.runtime().block_on([&settings](std::stop_token stop) {
    RemoteSourceOptions options;
    // The runtime task's stop token becomes the fetches' cancel token, so stopping the task
    // reaches every download.
    options.cancel = std::move(stop);
    return expand_remote_subconfigs(std::move(settings), options);
  });
  return expanded ? std::move(*expanded) : std::move(fallback);
}

}  // namespace quelt
