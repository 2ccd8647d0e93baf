/*
 * Stores WARP accounts as encrypted JSON. save_warp_config and save_warp2_config share
 * save_account. save_account resolves the account's path (migrating a legacy file name first),
 * serializes with warp_config_document, encrypts the result and writes it atomically.
 * load_warp2_config reverses this for the second account: it reads at most 1 MiB, checks UTF-8,
 * decrypts, and reads strictly through warp_config_record. The two accounts differ only in their
 * AccountFile constants, and every failure is logged before it becomes an error text or an empty
 * result.
 */
#include "exits/warp_store.h"

#include <fmt/format.h>

#include <cstddef>

#include "exits/json_error_log.h"
#include "foundation/file_names.h"
#include "foundation/storage_crypto.h"
#include "platform/fs.h"
#include "platform/json.h"
#include "platform/json_reader.h"
#include "platform/log.h"
#include "platform/unicode.h"

namespace quelt::exits {
namespace {

constexpr std::string_view kTarget = "proxy_config::warp";

// An account document is well under a kilobyte.
constexpr std::size_t kMaxWarpStoreBytes = 1024 * 1024;

// What differs between the two accounts' files and messages.
struct AccountFile {
  // legacy_name is the old plain file name moved away on first use; logical_name is what the
  // opaque path is built from.
  std::string_view legacy_name;
  std::string_view logical_name;
  std::string_view function;  // for log lines
  std::string_view label;     // "WARP" or "WARP2", for error texts
};

constexpr AccountFile kFirstAccount{"warp_config.json", "warp_cfg", "save_warp_config", "WARP"};
constexpr AccountFile kSecondAccount{"warp2_config.json", "warp2_cfg", "save_warp2_config",
                                     "WARP2"};

// The account's file path, after moving an older file to it.
std::string account_path(std::string_view data_dir, const AccountFile& account) {
  // Migration runs on every call, before the path is built, so reads and writes both see the
  // migrated file.
  const std::string dir = normalize_engine_data_dir(data_dir);
  migrate_legacy_file_name(dir, account.legacy_name, account.logical_name);
  return opaque_file_path(dir, account.logical_name);
}

const json::Record<WarpConfig>& warp_config_record() {
  // Built once on first use; a function-local static is initialized thread-safely. The field names
  // here must match the keys warp_config_document writes, or saved documents would not load back.
  static const json::Record<WarpConfig> record = [] {
    json::Record<WarpConfig> r("struct WarpConfig");
    r.field("private_key", &WarpConfig::private_key)
        .field("public_key", &WarpConfig::public_key)
        .field("peer_public_key", &WarpConfig::peer_public_key)
        .field("address_v4", &WarpConfig::address_v4)
        .field("address_v6", &WarpConfig::address_v6)
        .field("endpoint", &WarpConfig::endpoint)
        .field("endpoint_port", &WarpConfig::endpoint_port)
        .field("reserved", &WarpConfig::reserved)
        .field("device_id", &WarpConfig::device_id)
        .field("token", &WarpConfig::token);
    return r;
  }();
  return record;
}

struct Saved {
  std::string path;
  std::size_t bytes = 0;
};

std::expected<Saved, std::string> save_account(std::string_view data_dir, const WarpConfig& config,
                                               const AccountFile& account) {
  const std::string path = account_path(data_dir, account);
  // The plain document exists only inside this expression; only its encrypted form is written to
  // disk.
  auto stored = encrypt_for_storage(warp_config_document(config));
  if (!stored) {
    // The log line names the device id and the error, not any key or the token.
    log::error(kTarget, fmt::format("[WARP] {} 加密失败 device_id={} err={}", account.function,
                                    config.device_id, stored.error()));
    return std::unexpected(fmt::format("加密 {} 配置失败: {}", account.label, stored.error()));
  }
  if (auto written = fs::write_file_atomic(path, *stored); !written) {
    const std::string err = written.error().message();
    log::error(kTarget, fmt::format("[WARP] {} 写文件失败 path={} bytes={} err={}",
                                    account.function, path, stored->size(), err));
    return std::unexpected(fmt::format("保存 {} 配置失败: {}", account.label, err));
  }
  return Saved{path, stored->size()};
}

}  // namespace

// OrderedValue keeps insertion order, unlike the sorted Value used for the request body, so the
// keys are added in declaration order to fix the stored order.
std::string warp_config_document(const WarpConfig& config) {
  json::OrderedValue document = json::OrderedValue::object();
  document["private_key"] = config.private_key;
  document["public_key"] = config.public_key;
  document["peer_public_key"] = config.peer_public_key;
  document["address_v4"] = config.address_v4;
  document["address_v6"] = config.address_v6;
  document["endpoint"] = config.endpoint;
  document["endpoint_port"] = config.endpoint_port;
  // The array is created before the loop, so an empty reserved is stored as [] rather than leaving
  // the key absent.
  document["reserved"] = json::OrderedValue::array();
  for (const std::uint8_t byte : config.reserved) document["reserved"].push_back(byte);
  document["device_id"] = config.device_id;
  document["token"] = config.token;
  return json::dump_pretty(document);
}

std::expected<void, std::string> save_warp_config(std::string_view data_dir,
                                                  const WarpConfig& config) {
  log::info(kTarget, "[WARP] save_warp_config 入口",
            {{"data_dir", data_dir}, {"device_id", config.device_id}});
  auto saved = save_account(data_dir, config, kFirstAccount);
  if (!saved) return std::unexpected(std::move(saved.error()));
  log::info(kTarget, "[WARP] 配置已保存",
            {{"data_dir", data_dir}, {"path", saved->path}, {"file_size", saved->bytes}});
  return {};
}

std::expected<void, std::string> save_warp2_config(std::string_view data_dir,
                                                   const WarpConfig& config) {
  auto saved = save_account(data_dir, config, kSecondAccount);
  if (!saved) return std::unexpected(std::move(saved.error()));
  log::info(kTarget,
            fmt::format("[WARP] 第二帐户配置已保存: path={} bytes={}", saved->path, saved->bytes));
  return {};
}

std::optional<WarpConfig> load_warp2_config(std::string_view data_dir) {
  const std::string path = account_path(data_dir, kSecondAccount);
  auto text = fs::read_file(path, kMaxWarpStoreBytes);
  if (!text) {
    // A missing file is routine and logged at debug; any other read failure is logged as a
    // warning.
    if (text.error().kind == fs::Error::Kind::NotFound) {
      log::debug(kTarget, fmt::format("[WARP] load_warp2_config: 文件不存在 path={}", path));
    } else {
      log::warn(kTarget, fmt::format("[WARP] load_warp2_config: 读取失败 path={}: {}", path,
                                     text.error().message()));
    }
    return std::nullopt;
  }
  if (auto utf8 = unicode::validate_utf8(*text); !utf8) {
    log::warn(kTarget, fmt::format("[WARP] load_warp2_config: 读取失败 path={}: {}", path,
                                   utf8.error().message()));
    return std::nullopt;
  }
  // Decryption yields text, not an error, so any decryption problem shows up only as a failure of
  // the strict read below.
  const std::string plain = decrypt_for_storage(*text);
  auto config = json::read_text(
      plain, [](json::Source& source) { return warp_config_record().read(source); });
  if (!config) {
    // The error goes through loggable_json_error, so values from the document, keys included, are
    // not quoted in the log.
    log::warn(kTarget, fmt::format("[WARP] load_warp2_config: JSON 解析失败 path={} len={} err={}",
                                   path, plain.size(), loggable_json_error(config.error())));
    return std::nullopt;
  }
  return std::move(*config);
}

}  // namespace quelt::exits
