/*
 * Keeps the custom exit settings in an encrypted file in the shared engine directory and moves
 * older plain copies into it. migrate_custom_exits finds the store path and, when the store is
 * absent, copies a readable legacy file into it. It removes every plain copy only after the
 * encrypted write succeeded. load_custom_exits runs that migration, then reads the store, checks
 * it is UTF-8, decrypts and parses it, and copies the keys it knows into the session under the
 * session's lock. Any failure before that point is logged and leaves the session unchanged.
 */
#include "exits/custom_exit_store.h"

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>

#include "exits/json_error_log.h"
#include "foundation/file_names.h"
#include "foundation/storage_crypto.h"
#include "platform/fs.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/unicode.h"

namespace quelt::exits {
namespace {

constexpr std::string_view kTarget = "proxy_ffi::quelt_core::engine";
constexpr std::string_view kLogicalName = "custom_exits";
constexpr std::string_view kLegacyName = "custom_exits.json";
constexpr std::array<std::string_view, 3> kEngineSubdirs = {"sing-box", "xray", "mihomo"};

// A store of settings; anything larger is not one.
constexpr std::size_t kMaxStoreBytes = 16 * 1024 * 1024;

// Always joins with "/", whatever the platform's separator.
std::string join(std::string_view dir, std::string_view name) {
  return fmt::format("{}/{}", dir, name);
}

// The whole file as UTF-8 text; nothing when it cannot be read as such.
std::optional<std::string> read_text(const std::string& path) {
  // Invalid UTF-8 counts the same as an unreadable file, so such a legacy file is never migrated.
  auto bytes = fs::read_file(path, kMaxStoreBytes);
  if (!bytes || !unicode::is_valid_utf8(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

// After the store holds the migrated document, no plain copy may stay
// behind: each holds the user's passwords and private keys.
void remove_legacy_copies(const std::string& shared) {
  // All four possible copies are removed, not only the one that was migrated; a failed removal is
  // only a warning, and the migration still stands.
  const std::string top = join(shared, kLegacyName);
  if (fs::exists(top)) {
    if (auto removed = fs::remove_file(top); !removed) {
      log::warn(kTarget, fmt::format("[QueltCore] 迁移后删除旧 custom_exits.json 失败: {}",
                                     removed.error().message()));
    }
  }
  for (std::string_view subdir : kEngineSubdirs) {
    const std::string copy = join(join(shared, subdir), kLegacyName);
    if (!fs::exists(copy)) continue;
    if (auto removed = fs::remove_file(copy); !removed) {
      log::warn(kTarget, fmt::format("[QueltCore] 迁移后删除旧 {}/custom_exits.json 失败: {}",
                                     subdir, removed.error().message()));
    }
  }
}

void apply_store(const json::Value& store, EngineSession& session) {
  if (!store.is_object()) return;
  // "list" is kept as compact JSON text whatever its JSON type.
  if (const auto list = store.find("list"); list != store.end()) {
    session.custom_exits_json = json::dump(*list);
  }
  if (const auto selected = store.find("selected"); selected != store.end()) {
    std::optional<std::int64_t> index;
    // An unsigned value above the int64 maximum, such as 2^63, leaves the field unchanged. Any
    // other value keeps its low 32 bits read as signed: -1 stays -1, 4294967295 becomes -1, and
    // 4294967296 becomes 0.
    if (selected->is_number_unsigned()) {
      const std::uint64_t value = selected->get<std::uint64_t>();
      if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        index = static_cast<std::int64_t>(value);
      }
    } else if (selected->is_number_integer()) {
      index = selected->get<std::int64_t>();
    }
    if (index) {
      session.custom_exit_selected =
          static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(*index)));
    }
  }
  // A non-boolean "enabled", like a non-string "warp_mode", leaves its field as it was.
  if (const auto enabled = store.find("enabled"); enabled != store.end() && enabled->is_boolean()) {
    session.custom_exit_enabled = enabled->get<bool>();
  }
  if (const auto mode = store.find("warp_mode"); mode != store.end() && mode->is_string()) {
    session.warp_mode = mode->get<std::string>();
  }
}

}  // namespace

std::expected<void, std::string> write_custom_exit_store(std::string_view path,
                                                         std::string_view text) {
  // Encryption comes first, so when it fails nothing is written and any existing store stays.
  auto stored = encrypt_for_storage(text);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (auto written = fs::write_file_atomic(std::string(path), *stored); !written) {
    return std::unexpected(written.error().message());
  }
  return {};
}

std::string migrate_custom_exits(std::string_view data_dir) {
  // The path and the opaque name are both derived from the shared directory; the name appears only
  // in log lines.
  const std::string shared = normalize_engine_data_dir(data_dir);
  const std::string path = opaque_file_path(shared, kLogicalName);
  const std::string name = opaque_file_name(shared, kLogicalName);
  const std::string legacy = join(shared, kLegacyName);

  // Runs only while the store is absent, so a legacy file never overwrites an existing store. An
  // unreadable legacy file here falls through to the subdirectory search below.
  if (fs::path_status(legacy, fs::FollowSymlinks::Yes) && !fs::exists(path)) {
    if (const std::optional<std::string> text = read_text(legacy)) {
      if (auto written = write_custom_exit_store(path, *text); !written) {
        log::warn(
            kTarget,
            fmt::format("[QueltCore] 迁移 custom_exits.json 写入失败（保留旧文件下次重试）: {}",
                        written.error()));
      } else {
        remove_legacy_copies(shared);
        log::info(kTarget, fmt::format("[QueltCore] 已迁移 custom_exits.json -> {}", name));
      }
    }
  }

  // Subdirectories are tried in the order sing-box, xray, mihomo. The first readable copy ends the
  // search even when its write failed, so later ones wait for the next call.
  if (!fs::exists(path)) {
    for (std::string_view subdir : kEngineSubdirs) {
      const std::optional<std::string> text = read_text(join(join(shared, subdir), kLegacyName));
      if (!text) continue;
      if (auto written = write_custom_exit_store(path, *text); !written) {
        log::warn(kTarget, fmt::format("[QueltCore] 迁移 {}/custom_exits.json 写入失败: {}", subdir,
                                       written.error()));
      } else {
        log::info(kTarget,
                  fmt::format("[QueltCore] 已迁移 {}/custom_exits.json -> {}", subdir, name));
        remove_legacy_copies(shared);
      }
      break;
    }
  }
  // The path is returned whether or not any migration happened or succeeded.
  return path;
}

std::expected<void, CoreError> load_custom_exits(std::string_view data_dir,
                                                 Cell<EngineSession>& session) {
  const std::string path = migrate_custom_exits(data_dir);
  // A missing store is the normal first run and is logged only at debug level.
  auto text = fs::read_file(path, kMaxStoreBytes);
  if (!text) {
    if (text.error().kind == fs::Error::Kind::NotFound) {
      log::debug(kTarget, fmt::format("[load_custom_exits] 文件不存在（首次运行） path={}", path));
    } else {
      log::warn(kTarget, "[load_custom_exits] 读取文件失败", {{"err", text.error().message()}});
    }
    return {};
  }
  // The stored form is text, so bytes that are not valid UTF-8 are rejected before decryption.
  if (auto utf8 = unicode::validate_utf8(*text); !utf8) {
    log::warn(kTarget, "[load_custom_exits] 读取文件失败", {{"err", utf8.error().message()}});
    return {};
  }
  // The decrypted text goes straight to the parser, so any content it cannot parse ends here with
  // a warning and no change.
  const std::string plain = decrypt_for_storage(*text);
  auto store = json::parse(plain);
  if (!store) {
    log::warn(kTarget,
              fmt::format("[load_custom_exits] JSON 解析失败 path={} content_len={}b err={}", path,
                          text->size(), loggable_json_error(store.error())));
    return {};
  }

  {
    // Taken plainly: a poisoned session must not be filled from the store.
    auto guard = session.lock_plain();
    // The only error result: the lock is held but the session is left untouched.
    if (session.poisoned()) return std::unexpected(CoreError::from_code("internal_lock_poisoned"));
    apply_store(*store, *guard);
  }
  // Logged only after the fields were assigned.
  log::info(kTarget, fmt::format("[QueltCore] ✅ 自定义出口已从文件加载: {}", path));
  return {};
}

}  // namespace quelt::exits
