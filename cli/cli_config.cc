/*
 * Loads and saves the CLI settings store: a JSON record of CliConfig fields, encrypted before
 * writing and decrypted after reading. Loading tries the store first, then a plain-text legacy
 * file, and finally defaults. The legacy file is migrated by saving its record and deleting the
 * file only once that save succeeds. Saving writes every field (absent texts as null), refuses
 * output that is not UTF-8, encrypts it, writes it to a pending atomic file (making the data
 * directory when it is missing) and commits that file.
 */
#include "cli/cli_config.h"

#include <fmt/format.h>

#include <cstddef>

#include "foundation/storage_crypto.h"
#include "platform/fs.h"
#include "platform/json.h"
#include "platform/json_reader.h"
#include "platform/log.h"

namespace quelt::cli {
namespace {

constexpr std::string_view kTarget = "quelt_cli::config";

// Far above any real store: a cached list of thousands of nodes is a few
// megabytes.
constexpr std::size_t kMaxStoreBytes = 64 * 1024 * 1024;

const json::Record<CliConfig>& cli_config_record() {
  // Built once, on first use. Its keys are the same thirteen that cli_config_json writes, so a
  // saved store reads back field for field.
  static const json::Record<CliConfig> record = [] {
    json::Record<CliConfig> r("struct CliConfig");
    r.field("session_json", &CliConfig::session_json)
        .field("panel_url", &CliConfig::panel_url)
        .field("panel_type", &CliConfig::panel_type)
        .field("nodes_json", &CliConfig::nodes_json)
        .field("selected_node", &CliConfig::selected_node)
        .field("binary_path", &CliConfig::binary_path)
        .field("sub_urls", &CliConfig::sub_urls)
        .field("node_delays", &CliConfig::node_delays)
        .field("port", &CliConfig::port)
        .field("api_port", &CliConfig::api_port)
        .field("connected", &CliConfig::connected)
        .field("tun_enabled", &CliConfig::tun_enabled)
        .field("panel_identity", &CliConfig::panel_identity);
    return r;
  }();
  return record;
}

json::OrderedValue optional_text(const std::optional<std::string>& value) {
  return value ? json::OrderedValue(*value) : json::OrderedValue(nullptr);
}

// The file's text when it is readable UTF-8.
std::optional<std::string> read_text(const std::filesystem::path& path) {
  // A file larger than the cap, an unreadable file, or text that is not UTF-8 all give nullopt, so
  // loading falls through to the next source.
  auto text = fs::read_file(path, kMaxStoreBytes);
  if (!text || !json::is_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

std::optional<CliConfig> load_store(const std::filesystem::path& data_dir) {
  auto text = read_text(cli_config_path(data_dir));
  if (!text) return std::nullopt;
  // The store holds encrypted text, so it is decrypted before parsing; the legacy file is parsed
  // as it stands.
  auto config = parse_cli_config(decrypt_for_storage(*text));
  if (!config) return std::nullopt;
  return std::move(*config);
}

// The pending store. A fresh home has no data directory yet; one that
// cannot be made is the reason to name, not the missing directory.
fs::Result<fs::AtomicFile> pending_store(const std::filesystem::path& path) {
  auto file = fs::AtomicFile::create(path);
  // Only a NotFound failure leads to making the directory; any other failure is returned as it is.
  if (file || file.error().kind != fs::Error::Kind::NotFound) return file;
  if (auto made = fs::create_private_dirs(path.parent_path()); !made) {
    return std::unexpected(std::move(made.error()));
  }
  return fs::AtomicFile::create(path);
}

std::optional<CliConfig> migrate_legacy(const std::filesystem::path& data_dir) {
  const std::filesystem::path legacy = data_dir / kLegacyCliConfigFileName;
  auto text = read_text(legacy);
  if (!text) return std::nullopt;
  auto config = parse_cli_config(*text);
  if (!config) return std::nullopt;
  // The legacy file is the only good copy until the store holds the record.
  if (config->save(data_dir)) (void)fs::remove_file(legacy);
  return std::move(*config);
}

}  // namespace

std::filesystem::path cli_config_path(const std::filesystem::path& data_dir) {
  return data_dir / kCliConfigFileName;
}

std::string cli_config_json(const CliConfig& config) {
  json::OrderedValue document = json::OrderedValue::object();
  document["session_json"] = optional_text(config.session_json);
  document["panel_url"] = optional_text(config.panel_url);
  document["panel_type"] = optional_text(config.panel_type);
  document["nodes_json"] = optional_text(config.nodes_json);
  document["selected_node"] = optional_text(config.selected_node);
  document["binary_path"] = optional_text(config.binary_path);
  // sub_urls is converted whole and written as null when absent.
  document["sub_urls"] =
      config.sub_urls ? json::OrderedValue(*config.sub_urls) : json::OrderedValue(nullptr);
  document["node_delays"] = optional_text(config.node_delays);
  document["port"] = config.port;
  document["api_port"] = config.api_port;
  document["connected"] = config.connected;
  document["tun_enabled"] = config.tun_enabled;
  document["panel_identity"] = optional_text(config.panel_identity);
  return json::dump(document);
}

std::expected<CliConfig, std::string> parse_cli_config(std::string_view json_text) {
  auto config = json::read_text(
      json_text, [](json::Source& source) { return cli_config_record().read(source); });
  if (!config) return std::unexpected(config.error().text());
  // A zero port or API port is replaced by its default, so callers never see 0 for either.
  if (config->port == 0) config->port = kDefaultProxyPort;
  if (config->api_port == 0) config->api_port = kDefaultApiPort;
  return std::move(*config);
}

CliConfig CliConfig::load(const std::filesystem::path& data_dir) {
  // The store wins over the legacy file, and defaults apply only when neither yields a record.
  if (auto config = load_store(data_dir)) return std::move(*config);
  if (auto config = migrate_legacy(data_dir)) return std::move(*config);
  return CliConfig{};
}

std::expected<void, FileFailure> CliConfig::save(const std::filesystem::path& data_dir) const {
  const std::filesystem::path path = cli_config_path(data_dir);
  const std::string document = cli_config_json(*this);
  // Texts that are not UTF-8 would make the whole store unreadable.
  if (!json::is_utf8(document)) {
    constexpr std::string_view kNotUtf8 = "文本不是有效的 UTF-8";
    log::warn(kTarget, fmt::format("[配置] CliConfig 序列化失败, 本次改动未落盘: {}", kNotUtf8));
    return std::unexpected(FileFailure{.path = path, .reason = std::string(kNotUtf8)});
  }
  // When encryption fails, nothing is written, and the old store is left untouched by this call.
  auto stored = encrypt_for_storage(document);
  if (!stored) {
    log::warn(kTarget,
              fmt::format("[配置] CliConfig 加密失败, 本次改动未落盘: {}", stored.error()));
    return std::unexpected(FileFailure{.path = path, .reason = stored.error()});
  }
  auto file = pending_store(path);
  if (file) {
    // Folds a write error into file, so one branch logs and reports both create and write
    // failures.
    if (auto written = file->write(*stored); !written) file = std::unexpected(written.error());
  }
  if (!file) {
    log::warn(kTarget, fmt::format("[配置] CliConfig 临时文件写入失败: {} ({})",
                                   file.error().message(), file.error().path));
    return std::unexpected(file_failure(path, file.error()));
  }
  // Commit is the step that puts the written text at path; its failure names both the pending file
  // and the target.
  if (auto committed = file->commit(); !committed) {
    log::warn(kTarget,
              fmt::format("[配置] CliConfig rename 落盘失败: {} ({} -> {})",
                          committed.error().message(), committed.error().path, path.string()));
    return std::unexpected(file_failure(path, committed.error()));
  }
  return {};
}

// Clears only the account's data. binary_path, both ports, connected, tun_enabled and
// panel_identity are kept.
void forget_account(CliConfig& config) {
  config.session_json.reset();
  config.panel_url.reset();
  config.panel_type.reset();
  config.nodes_json.reset();
  config.selected_node.reset();
  config.sub_urls.reset();
  config.node_delays.reset();
}

}  // namespace quelt::cli
