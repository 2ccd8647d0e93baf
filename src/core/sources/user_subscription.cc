/*
 * Keeps the user's own subscription entries in one encrypted JSON file under the data root. Every
 * access holds an in-process mutex plus a file lock, so threads and processes take turns.
 * load_user_subscriptions and write_back_node_counts each take StoreLock and call read_store;
 * write_back_node_counts then saves through write_store within the same lock. A file that cannot
 * be read, decrypted or parsed is renamed to a timestamped backup and a sentinel file is written,
 * so that later reads of the missing store report load_error instead of an empty list; a write of
 * cleanly read content removes the sentinel. UserSubProcessState holds the mutex and the flag that
 * limits the read-failure warning to once.
 */
#include "core/sources/user_subscription.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <utility>

#include "core/data_root.h"
#include "foundation/core_error.h"
#include "foundation/storage_crypto.h"
#include "platform/fs.h"
#include "platform/json_reader.h"
#include "platform/log.h"
#include "platform/unicode.h"

namespace quelt {

namespace {

constexpr std::string_view kTarget = "proxy_ffi::quelt_core::user_sub";
constexpr std::string_view kStoreFileName = "b41f7c92ae05.d7a1";
// Far above any real store; a larger file is unreadable, never an empty list.
constexpr std::size_t kMaxStoreBytes = 64u << 20;

// Built once, on first use, as a function-local static (its initialization is thread-safe in C++)
// and reused for every entry; camelCase names are read, and the snake_case aliases are accepted as
// well.
const json::Record<UserSubEntryFfi>& entry_record() {
  static const json::Record<UserSubEntryFfi> record =
      json::Record<UserSubEntryFfi>("struct UserSubEntryFfi")
          .field("id", &UserSubEntryFfi::id)
          .field("url", &UserSubEntryFfi::url)
          .field("name", &UserSubEntryFfi::name)
          .field("enabled", &UserSubEntryFfi::enabled, json::Presence::Defaulted)
          .field("nodeCount", &UserSubEntryFfi::node_count, json::Presence::Defaulted)
          .alias("node_count")
          .field("lastUpdatedMs", &UserSubEntryFfi::last_updated_ms, json::Presence::Defaulted)
          .alias("last_updated_ms")
          .field("namePrefix", &UserSubEntryFfi::name_prefix, json::Presence::Defaulted)
          .alias("name_prefix")
          .field("useProxyOnFetch", &UserSubEntryFfi::use_proxy_on_fetch)
          .alias("use_proxy_on_fetch")
          .field("dedupe", &UserSubEntryFfi::dedupe)
          .field("kind", &UserSubEntryFfi::kind, json::Presence::Defaulted);
  return record;
}

// Entries are read element by element through entry_record; a store missing "entries", "strategy"
// or "disclaimerAccepted" gets the defaults for them.
const json::Record<UserSubStoreFfi>& store_record() {
  static const json::Record<UserSubStoreFfi> record =
      json::Record<UserSubStoreFfi>("struct UserSubStoreFfi")
          .field(
              "entries", &UserSubStoreFfi::entries,
              [](json::Source& source) {
                return json::read_seq(source,
                                      [](json::Source& s) { return entry_record().read(s); });
              },
              json::Presence::Defaulted)
          .field("strategy", &UserSubStoreFfi::strategy, json::Presence::Defaulted)
          .field("disclaimerAccepted", &UserSubStoreFfi::disclaimer_accepted,
                 json::Presence::Defaulted)
          .alias("disclaimer_accepted");
  return record;
}

// An unset optional is written as JSON null, so the entry keeps its unset state instead of
// becoming false.
void append_optional_bool(std::string& out, const std::optional<bool>& value) {
  out += value ? (*value ? "true" : "false") : "null";
}

std::uint64_t store_unix_ms_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  // A clock before the epoch gives 0, so the unsigned cast never wraps.
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

std::size_t enabled_entry_count(const UserSubStoreFfi& store) {
  std::size_t n = 0;
  for (const UserSubEntryFfi& entry : store.entries) n += entry.enabled ? 1 : 0;
  return n;
}

// Rust's io::ErrorKind names, which the log readers know.
std::string_view io_error_kind_name(fs::Error::Kind kind) {
  switch (kind) {
    case fs::Error::Kind::NotFound:
      return "NotFound";
    case fs::Error::Kind::PermissionDenied:
      return "PermissionDenied";
    case fs::Error::Kind::AlreadyExists:
      return "AlreadyExists";
    case fs::Error::Kind::IsSymlink:
      return "FilesystemLoop";
    case fs::Error::Kind::WouldBlock:
      return "WouldBlock";
    case fs::Error::Kind::TooLarge:
      return "FileTooLarge";
    case fs::Error::Kind::NotRegularFile:
      return "InvalidInput";
    case fs::Error::Kind::InvalidInput:
      return "InvalidInput";
    case fs::Error::Kind::Other:
      return "Other";
  }
  // Reached only for a value outside the enumerators, since the switch covers each one.
  return "Other";
}

struct StoreFiles {
  std::filesystem::path root;
  std::string store;
  std::string sentinel;
};

// The store and sentinel paths are derived from the same root, so both stay together in one
// directory.
StoreFiles store_files(std::string_view data_root) {
  return {.root = std::filesystem::path(data_root),
          .store = user_sub_store_path(data_root),
          .sentinel = corrupt_sentinel_path(data_root)};
}

// The data root and its parents; the current directory (empty root) needs
// none.
fs::Result<void> create_data_root(const std::filesystem::path& root) {
  // An empty root means the current directory, which already exists.
  if (root.empty()) return {};
  return fs::create_private_dirs(root);
}

// The store mutex, then the flock of "{store}.lock"; released in reverse.
class StoreLock {
 public:
  // mutex_ is the first member, so the mutex is taken before the file lock is tried; members are
  // destroyed in reverse, so the file lock is released first.
  StoreLock(const StoreFiles& files, UserSubProcessState& state) : mutex_(state.store_mutex) {
    // A failed directory creation is only logged; the lock file open that follows will then most
    // likely fail too, leaving only the mutex.
    if (auto made = create_data_root(files.root); !made) {
      log::warn(kTarget, "[UserSub] 数据目录创建失败，跨进程文件锁将退化",
                {{"error", made.error().message()}});
    }
    const auto started = std::chrono::steady_clock::now();
    auto lock = fs::FileLock::lock_path(files.store + ".lock", fs::LockMode::Exclusive);
    if (!lock) {
      if (lock.error().call == "flock") {
        log::warn(kTarget, "[UserSub] flock 获取失败，退化成仅进程内锁（跨进程可能丢更新）",
                  {{"errno", lock.error().message()}});
      } else {
        log::warn(kTarget, "[UserSub] 锁文件打开失败，退化成仅进程内锁（跨进程可能丢更新）",
                  {{"error", lock.error().message()}});
      }
      // On failure the mutex stays held but file_lock_ stays empty, so only threads of this
      // process are kept apart.
      return;
    }
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    // The wait is warned about only when it exceeds one second, which signals another process
    // holding the lock.
    if (waited.count() > 999) {
      log::warn(kTarget, "[UserSub] flock 等待偏久，存在跨进程竞争",
                {{"waited_ms", static_cast<long long>(waited.count())}});
    }
    file_lock_ = std::move(*lock);
  }

 private:
  std::lock_guard<std::mutex> mutex_;
  std::optional<fs::FileLock> file_lock_;  // released before the mutex
};

// Moves a damaged store aside and leaves the sentinel, so that no later
// read takes the missing store for an empty list.
void move_damaged_store_aside(const StoreFiles& files, const std::string& backup,
                              std::string_view rename_failed_message) {
  // The sentinel is written even when the rename fails; then the damaged file stays in place and
  // the next read tries another backup.
  if (auto moved = fs::rename_file(files.store, backup); !moved) {
    log::error(kTarget, rename_failed_message,
               {{"error", moved.error().message()}, {"backup", backup}});
  }
  if (auto marked = fs::write_file_atomic(files.sentinel, "1"); !marked) {
    log::error(kTarget, "[UserSub] 写入损坏哨兵失败，损坏状态将无法持续提示",
               {{"error", marked.error().message()}});
  }
}

std::string backup_path(const StoreFiles& files) {
  // For example "<store>.bak.<unix ms>", so repeated failures leave separate backups.
  return fmt::format("{}.bak.{}", files.store, store_unix_ms_now());
}

// With the store lock held.
UserSubEnvelope read_store(const StoreFiles& files) {
  // The sentinel is checked before reading: a missing store with the sentinel means the data was
  // moved aside (load_error), and a missing store without it means an empty list with no error.
  const bool sentinel_before = fs::exists(files.sentinel);
  auto raw = fs::read_file(files.store, kMaxStoreBytes);
  if (!raw && raw.error().kind == fs::Error::Kind::NotFound) {
    if (sentinel_before) {
      log::debug(kTarget, "[UserSub] 存储文件缺失且损坏哨兵仍在，本次以 load_error 返回空列表",
                 {{"path", files.store}});
    }
    return {.load_error = sentinel_before};
  }
  // Every read error except NotFound, TooLarge included, and text that is not UTF-8 all end here
  // and are moved aside.
  if (!raw || !json::is_utf8(*raw)) {
    const std::string backup = backup_path(files);
    const std::string error =
        raw ? std::string("stream did not contain valid UTF-8") : raw.error().message();
    const std::string_view kind = raw ? "InvalidData" : io_error_kind_name(raw.error().kind);
    log::error(kTarget, "[UserSub] 存储文件读取失败，备份原文件并置损坏哨兵（不得当成无订阅）",
               {{"path", files.store}, {"error", error}, {"kind", kind}, {"backup", backup}});
    move_damaged_store_aside(files, backup, "[UserSub] 备份不可读文件失败");
    return {.load_error = true};
  }
  const std::string plain = decrypt_for_storage(*raw);
  // decrypt_for_storage reports failure as an empty string, which is handled the same way as a
  // damaged file.
  if (plain.empty()) {
    const std::string backup = backup_path(files);
    log::error(kTarget, "[UserSub] 解密失败（密钥轮换/文件损坏），备份原文件并置损坏哨兵",
               {{"raw_len", raw->size()}, {"backup", backup}});
    move_damaged_store_aside(files, backup, "[UserSub] 备份损坏文件失败");
    return {.load_error = true};
  }
  UserSubEnvelope envelope;
  // On a parse failure the envelope keeps its default content with load_error set, and the file is
  // moved aside.
  if (auto store = parse_user_sub_store(plain)) {
    envelope.content = std::move(*store);
  } else {
    log::error(kTarget, "[UserSub] store JSON 解析失败，以 load_error 回落空信封",
               {{"error", store.error().text()}, {"json_len", plain.size()}});
    envelope.load_error = true;
    const std::string backup = backup_path(files);
    log::error(kTarget, "[UserSub] store 结构解析失败，备份原文件并置损坏哨兵",
               {{"backup", backup}});
    move_damaged_store_aside(files, backup, "[UserSub] 备份解析失败的文件失败");
  }
  // The sentinel is not removed here; it stays until write_store saves cleanly read content.
  if (sentinel_before) {
    log::warn(kTarget, "[UserSub] 损坏哨兵存在但本次读盘成功（上次损坏后已重新落盘）",
              {{"entries", envelope.content.entries.size()}});
  }
  return envelope;
}

// With the store lock held. Errors carry no parameters and no message.
std::expected<void, CoreError> write_store(const StoreFiles& files, const UserSubEnvelope& envelope,
                                           UserSubProcessState& state) {
  const UserSubStoreFfi& store = envelope.content;
  auto encrypted = encrypt_for_storage(user_sub_store_json(store));
  if (!encrypted) {
    log::error(kTarget, "[UserSub] 加密失败，订阅未落盘",
               {{"error", encrypted.error()}, {"entries", store.entries.size()}});
    return std::unexpected(CoreError::from_code("internal_unexpected"));
  }
  if (auto made = create_data_root(files.root); !made) {
    log::error(kTarget, "[UserSub] 数据目录创建失败，订阅未落盘",
               {{"error", made.error().message()}, {"dir", files.root.string()}});
    return std::unexpected(CoreError::from_code("internal_unexpected"));
  }
  if (auto written = fs::write_file_atomic(files.store, *encrypted); !written) {
    if (written.error().call == "rename") {
      log::error(kTarget, "[UserSub] 原子改名失败，订阅未落盘",
                 {{"error", written.error().message()}, {"path", files.store}});
    } else {
      log::error(kTarget, "[UserSub] 临时文件写入失败，订阅未落盘",
                 {{"error", written.error().message()}, {"tmp", written.error().path}});
    }
    return std::unexpected(CoreError::from_code("internal_unexpected"));
  }
  // Only content that was read cleanly clears the sentinel and re-arms the once-only read-failure
  // warning; saving a load_error envelope leaves the damage reported.
  if (!envelope.load_error) {
    state.read_failure_logged.store(false);
    if (fs::remove_existing_file(files.sentinel)) {
      log::info(kTarget, "[UserSub] 已清除损坏哨兵（本次完整数据落盘成功）",
                {{"entries", store.entries.size()}});
    }
  }
  log::info(kTarget, "[UserSub] 存储已落盘",
            {{"entries", store.entries.size()},
             {"enabled", enabled_entry_count(store)},
             {"strategy", store.strategy},
             {"load_error", envelope.load_error}});
  return {};
}

std::string comma_joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += ',';
    out += item;
  }
  return out;
}

}  // namespace

// One instance per process, so every caller shares the same mutex and warning flag.
UserSubProcessState& process_user_sub_state() {
  static UserSubProcessState state;
  return state;
}

std::string user_sub_store_path(std::string_view data_root) {
  return (std::filesystem::path(data_root) / kStoreFileName).string();
}

std::string corrupt_sentinel_path(std::string_view data_root) {
  // The sentinel sits next to the store under the store's name plus ".corrupt".
  return user_sub_store_path(data_root) + ".corrupt";
}

std::expected<UserSubStoreFfi, json::JsonError> parse_user_sub_store(std::string_view text) {
  return json::read_text(text, [](json::Source& source) { return store_record().read(source); });
}

// Every field is written in a fixed order under the camelCase names that parse_user_sub_store
// reads back.
std::string user_sub_store_json(const UserSubStoreFfi& store) {
  std::string out = "{\"entries\":[";
  for (std::size_t i = 0; i < store.entries.size(); ++i) {
    const UserSubEntryFfi& e = store.entries[i];
    if (i != 0) out += ',';
    out += "{\"id\":";
    json::append_string(out, e.id);
    out += ",\"url\":";
    json::append_string(out, e.url);
    out += ",\"name\":";
    json::append_string(out, e.name);
    out += e.enabled ? ",\"enabled\":true" : ",\"enabled\":false";
    out += ",\"nodeCount\":";
    json::append_u64(out, e.node_count);
    out += ",\"lastUpdatedMs\":";
    json::append_u64(out, e.last_updated_ms);
    out += ",\"namePrefix\":";
    json::append_string(out, e.name_prefix);
    out += ",\"useProxyOnFetch\":";
    append_optional_bool(out, e.use_proxy_on_fetch);
    out += ",\"dedupe\":";
    append_optional_bool(out, e.dedupe);
    out += ",\"kind\":";
    json::append_string(out, e.kind);
    out += '}';
  }
  out += "],\"strategy\":";
  json::append_string(out, store.strategy);
  out += store.disclaimer_accepted ? ",\"disclaimerAccepted\":true}"
                                   : ",\"disclaimerAccepted\":false}";
  return out;
}

UserSubEnvelope load_user_subscriptions(std::string_view data_dir, UserSubProcessState& state) {
  const StoreFiles files = store_files(resolve_data_root(data_dir));
  // The lock covers only the read; the returned envelope is a snapshot that may be stale once the
  // lock is released.
  const StoreLock lock(files, state);
  UserSubEnvelope envelope = read_store(files);
  if (!envelope.load_error) {
    // exchange(true) returns the previous value, so the warning below is logged only once until a
    // clean read or write resets the flag.
    state.read_failure_logged.store(false);
    std::uint64_t nodes = 0;
    // The node total is summed only for the log line.
    for (const UserSubEntryFfi& entry : envelope.content.entries) nodes += entry.node_count;
    log::debug(kTarget, "[UserSub] 读取存储",
               {{"entries", envelope.content.entries.size()},
                {"enabled", enabled_entry_count(envelope.content)},
                {"nodes", static_cast<unsigned long long>(nodes)},
                {"strategy", envelope.content.strategy},
                {"disclaimer", envelope.content.disclaimer_accepted}});
  } else if (!state.read_failure_logged.exchange(true)) {
    log::warn(kTarget, "[UserSub] 读取存储失败，列表不可信（各端须提示用户，替代模式须禁用）");
  }
  return envelope;
}

void write_back_node_counts(std::string_view data_dir, std::span<const NodeCountUpdate> updates,
                            UserSubProcessState& state) {
  // An empty update list returns before anything on disk is touched or locked.
  if (updates.empty()) return;
  const StoreFiles files = store_files(resolve_data_root(data_dir));
  // Read, update and write all happen under one lock, so no other thread, or any process holding
  // the file lock, can change the store in between.
  const StoreLock lock(files, state);
  UserSubEnvelope envelope = read_store(files);
  // A failed read leaves the default content in the envelope; writing it back would replace the
  // moved-aside store with an empty entry list.
  if (envelope.load_error) {
    log::warn(kTarget, "[UserSub] 读盘失败，跳过节点数回写（避免清空用户数据）",
              {{"pending", updates.size()}});
    return;
  }
  const std::uint64_t now_ms = store_unix_ms_now();
  std::vector<std::string> updated;
  std::vector<std::string> gone;
  for (const NodeCountUpdate& update : updates) {
    auto& entries = envelope.content.entries;
    // Updates match entries by id, and the first entry with that id is used; entries deleted or
    // changed during the fetch end up in `gone`.
    auto entry = std::find_if(entries.begin(), entries.end(),
                              [&](const UserSubEntryFfi& e) { return e.id == update.id; });
    if (entry == entries.end()) {
      gone.push_back(update.id);
      continue;
    }
    entry->node_count = update.count;
    // All entries updated in one call get the same timestamp.
    entry->last_updated_ms = now_ms;
    updated.push_back(fmt::format("{}={}", update.id, update.count));
  }
  if (!gone.empty()) {
    log::warn(kTarget, "[UserSub] 回写时条目已不存在（拉取期间被删/被改），这些计数丢弃",
              {{"ids", comma_joined(gone)}});
  }
  // When no update matched an entry, the file is not rewritten.
  if (updated.empty()) return;
  log::info(kTarget, "[UserSub] 合并后回写各条节点数",
            {{"updated", comma_joined(updated)}, {"total", envelope.content.entries.size()}});
  // A failed write is only logged; the caller is not told, and the counts are lost.
  if (auto written = write_store(files, envelope, state); !written) {
    log::warn(kTarget, "[UserSub] 合并后回写节点数失败", {{"error", to_string(written.error())}});
  }
}

}  // namespace quelt
