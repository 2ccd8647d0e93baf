/*
 * Keeps the panel's per-node rate table in the core's cells and in an encrypted file.
 * refresh_node_rates checks the panel's capability and the showNodeRate cell, picks a route, and
 * builds a client. It then claims a refresh window, which stamps the time and reads the
 * generation. It fetches, installs the answer only if the generation has not changed, and then
 * persists it. read_node_rate_table serves the loaded cell or, once per process, falls back to
 * read_rates_file. The file is a JSON object encrypted for storage and written atomically under a
 * process-wide mutex.
 */
#include "core/sources/node_rates.h"

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>

#include "core/data_root.h"
#include "core/quelt_core.h"
#include "core/session/panel_client_builder.h"
#include "core/sources/node_rate_reset.h"
#include "foundation/redact.h"
#include "foundation/storage_crypto.h"
#include "panel/panel_type.h"
#include "platform/fs.h"
#include "platform/json_reader.h"
#include "platform/log.h"

namespace quelt {

namespace {

constexpr std::string_view kTarget = "proxy_ffi::quelt_core::rates";
// Compared in whole seconds, so a gap of 9.9 s still counts as inside the window.
constexpr std::chrono::seconds kRefreshWindow{10};
// Far above any real table; a larger file reads as no table.
constexpr std::size_t kMaxRatesFileBytes = 64u << 20;

// Writers of one process take turns, so the file always holds the table of
// the last refresh that wrote it whole.
std::mutex& rates_file_write_mutex() {
  // A function-local static, so it is built once on first use even when threads race to call it.
  static std::mutex mutex;
  return mutex;
}

// Builds the object by hand in the map's key order. Entries a and b give {"a":<rate>,"b":<rate>},
// and an empty table gives {}.
std::string rates_file_json(const NodeRateTable& table) {
  std::string out = "{";
  for (const auto& [name, rate] : table) {
    // A size above 1 means an entry already follows the opening brace, so a comma is written
    // before every entry except the first.
    if (out.size() > 1) out += ',';
    json::append_string(out, name);
    out += ':';
    json::append_f64(out, rate);
  }
  out += '}';
  return out;
}

void persist_node_rates(QueltCore& core, const NodeRateTable& table) {
  const std::optional<std::string> path = sub_rates_path(core.data_dir());
  if (!path) return;
  // Encryption runs before the mutex is taken, so the lock covers only directory creation and the
  // write.
  auto encrypted = encrypt_for_storage(rates_file_json(table));
  if (!encrypted) {
    log::warn(kTarget, "[倍率] 倍率表加密失败，跳过落盘", {{"err", encrypted.error()}});
    return;
  }
  const std::lock_guard<std::mutex> serialised(rates_file_write_mutex());
  const std::filesystem::path root = std::filesystem::path(*path).parent_path();
  // An empty parent means a bare file name with no directory to create, which counts as success.
  auto written = root.empty() ? fs::Result<void>{} : fs::create_private_dirs(root);
  // The write runs only if the directories exist. `written` then carries the error of whichever
  // step failed.
  if (written) written = fs::write_file_atomic(*path, *encrypted);
  if (written) return;
  // A failed rename means the final swap did not happen. Any other failing call, directory
  // creation included, takes the second message. In both cases the in-memory table stays in force.
  if (written.error().call == "rename") {
    log::warn(kTarget, "[倍率] 倍率表落盘失败（内存表仍生效）",
              {{"err", written.error().message()}});
  } else {
    log::warn(kTarget, "[倍率] 倍率表临时文件写入失败（内存表仍生效）",
              {{"err", written.error().message()}});
  }
}

NodeRateTable read_rates_file(QueltCore& core) {
  const std::optional<std::string> path = sub_rates_path(core.data_dir());
  if (!path) return {};
  // A file larger than the cap, or no file at all, fails the read and yields an empty table
  // without a log line.
  auto raw = fs::read_file(*path, kMaxRatesFileBytes);
  if (!raw) return {};
  auto table = parse_node_rate_file(decrypt_for_storage(*raw));
  if (!table) {
    log::warn(kTarget, "[倍率] 落盘倍率表解析失败，按空表处理", {{"err", table.error().text()}});
    return {};
  }
  log::info(kTarget, "[倍率] 已读回落盘倍率表", {{"entries", table->size()}});
  return std::move(*table);
}

// The panel request's route: direct unless the pre-proxy is forced and the
// panel is not internal; none when a forced pre-proxy has no URL yet.
std::optional<std::optional<std::string>> rates_fetch_proxy(QueltCore& core,
                                                            std::string_view panel_url) {
  // The outer optional answers whether to fetch at all. The inner one holds the proxy URL, and an
  // empty inner value means a direct request.
  const bool forced = core.pre_proxy_manager().is_forced();
  const bool internal =
      is_intranet_panel(panel_url, forced ? PreProxyForced::Yes : PreProxyForced::No);
  // An empty inner optional wrapped in a present outer one means go direct.
  if (!forced || internal) return std::optional<std::string>();
  std::optional<std::string> proxy = core.pre_proxy_manager().get_proxy_url_forced();
  // The pre-proxy is forced but has no URL yet, so the caller skips this round.
  if (!proxy) return std::nullopt;
  return proxy;
}

// Starts a new window and returns the table generation at its start; none
// when the last request is less than a window ago.
std::optional<std::uint64_t> start_refresh_window(QueltCore& core) {
  // The guard on `last` is held until return, so the generation below is read while the stamp is
  // still locked. That is the lock order the header describes.
  const auto now = core.monotonic_now();
  auto last = lock_recover(core.panel_rates_last_refresh, "panel_rates_last_refresh");
  // A stamp later than now also counts as too soon. With last at 100 s, now at 105 s gives 5 s,
  // which is below 10, so none. Now at 110 s gives 10 s, which opens a new window.
  if (last->has_value() && (now < **last || std::chrono::duration_cast<std::chrono::seconds>(
                                                now - **last) < kRefreshWindow)) {
    return std::nullopt;
  }
  *last = now;
  return *lock_recover(core.panel_rates_generation, "panel_rates_generation");
}

}  // namespace

// Reads a single JSON object whose values must all be numbers. Any other shape is returned as a
// JsonError.
std::expected<NodeRateTable, json::JsonError> parse_node_rate_file(std::string_view text) {
  return json::read_text(
      text, [](json::Source& source) { return json::read_map(source, &json::read_f64); });
}

void refresh_node_rates(QueltCore& core, const panel::Session& session) {
  // A panel kind that cannot list rates clears the table, files included, rather than keeping an
  // old one.
  if (!panel::panel_supports(session.panel_type, panel::kCapabilityServerRates)) {
    log::info(kTarget, "[倍率] 该面板无 server/fetch 接口，清空倍率表",
              {{"panel_type", panel::to_string(session.panel_type)}});
    clear_node_rates(core);
    return;
  }
  if (!*lock_recover(core.cached_show_node_rate, "cached_show_node_rate")) {
    log::debug(kTarget, "[倍率] showNodeRate 关闭，跳过面板请求");
    return;
  }
  // The endpoint currently in use wins over the session's URL. The same URL is used for the route
  // check, the client and the request.
  const std::string panel_url =
      lock_recover(core.api_endpoints, "api_endpoints")->current.value_or(session.panel_url);
  const std::optional<std::optional<std::string>> proxy = rates_fetch_proxy(core, panel_url);
  if (!proxy) {
    log::info(kTarget, "[倍率] 前置代理未就绪，本轮跳过倍率拉取");
    return;
  }
  // The client is built before the window is claimed, so a client that fails to build does not use
  // up the next 10 s.
  auto client = build_panel_client(core, panel_url, panel::to_string(session.panel_type), *proxy);
  if (!client) {
    log::warn(kTarget, "[倍率] 面板客户端构建失败，沿用上次倍率表",
              {{"err", to_string(client.error())}, {"url", redact_sensitive(panel_url).str()}});
    return;
  }
  // The window is claimed before the request. A fetch that then fails or comes back empty still
  // holds off refreshes until the window ends.
  const std::optional<std::uint64_t> generation_at_start = start_refresh_window(core);
  if (!generation_at_start) {
    log::debug(kTarget, "[倍率] 距上次刷新不足一个窗口，跳过面板请求",
               {{"window_s", static_cast<long long>(kRefreshWindow.count())}});
    return;
  }
  // The request goes to the chosen endpoint, not the session's original URL.
  panel::Session at_panel = session;
  at_panel.panel_url = panel_url;
  auto rates = client->fetch_server_rates_bounded(at_panel, {}, core.options().node_rates_budget);
  if (!rates) {
    log::warn(kTarget, "[倍率] server/fetch 失败，沿用上次倍率表",
              {{"err", redact_sensitive(panel::to_string(rates.error())).str()}});
    return;
  }
  // An empty answer is treated like a failure and the previous table stays.
  if (rates->empty()) {
    log::info(kTarget, "[倍率] 面板返回空列表，沿用上次倍率表");
    return;
  }
  const std::uint64_t generation =
      *lock_recover(core.panel_rates_generation, "panel_rates_generation");
  // Any clear that ran while the request was out changed the generation, so this older answer is
  // discarded.
  if (generation != *generation_at_start) {
    log::info(kTarget, "[倍率] 结果回来时表已被清过，丢弃本轮结果",
              {{"fetched_at", static_cast<unsigned long long>(*generation_at_start)},
               {"current", static_cast<unsigned long long>(generation)}});
    return;
  }
  NodeRateTable table;
  for (const panel::ServerRate& entry : *rates) {
    // Servers without a rate are left out. For a name that repeats, the later entry wins.
    if (entry.rate) table.insert_or_assign(entry.name, *entry.rate);
  }
  log::info(kTarget, "[倍率] 面板倍率表已刷新",
            {{"servers", rates->size()}, {"with_rate", table.size()}});
  *lock_recover(core.panel_server_rates, "panel_server_rates") = table;
  // Persisted after the cell is set and outside its lock, so readers see the new table before the
  // file write finishes.
  persist_node_rates(core, table);
}

NodeRateTable read_node_rate_table(QueltCore& core) {
  // The loaded table is copied out and the lock released before any file I/O.
  if (auto loaded = *lock_recover(core.panel_server_rates, "panel_server_rates")) return *loaded;
  NodeRateTable from_file = read_rates_file(core);
  // Locked again after the slow file read. Only a cell still unloaded takes the file's table.
  auto cell = lock_recover(core.panel_server_rates, "panel_server_rates");
  // A refresh or a clear that landed while the file was read wins.
  if (cell->has_value()) return **cell;
  *cell = from_file;
  return from_file;
}

}  // namespace quelt
