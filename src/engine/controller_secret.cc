/*
 * Issues, stores, loads and renews the control API's secret, and keeps a process-wide record from
 * port to secret behind one mutex. issue_controller_secret writes a fresh secret file and records
 * it. load_controller_secret and know_controller_secret read a file an earlier run wrote, checking
 * its type, size and owner, and record what they read. When the engine refuses the recorded
 * secret, renew_controller_secret may take the one stored beside the engine, but only once
 * judge_loopback_listener confirms that the listener is that engine. When no other secret can be
 * had, the entry is marked refused, and only the first marking is logged.
 */
#include "engine/controller_secret.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

#include "engine/ownership/engine_listener.h"
#include "engine/ownership/small_file.h"
#include "engine/root_engine_record.h"
#include "foundation/hex_text.h"
#include "platform/crypto.h"
#include "platform/fs.h"
#include "platform/json.h"
#include "platform/log.h"

namespace quelt::engine {
namespace {

constexpr std::string_view kTarget = "proxy_engine::engine";
// 32 random bytes give the 64 hex digits that is_secret_text demands.
constexpr std::size_t kSecretBytes = 32;

// What the process knows of one port's secret.
struct SecretEntry {
  std::string secret;
  std::filesystem::path data_dir;  // whose file keeps it; empty when not known
  bool refused = false;            // our engine refuses it, and no other could be had
};

// set replaces the whole entry, so recording a new secret for a port also clears its refused flag.
class SecretRecord {
 public:
  void set(std::uint16_t port, std::string secret, std::filesystem::path data_dir) {
    std::lock_guard lock(mu_);
    by_port_[port] = {.secret = std::move(secret), .data_dir = std::move(data_dir)};
  }
  // Returns a copy, so callers use the entry without holding the lock.
  std::optional<SecretEntry> get(std::uint16_t port) const {
    std::lock_guard lock(mu_);
    const auto it = by_port_.find(port);
    if (it == by_port_.end()) return std::nullopt;
    return it->second;
  }
  // True when this call marked it (the first refusal is the one logged).
  bool mark_refused(std::uint16_t port, std::string_view secret) {
    std::lock_guard lock(mu_);
    const auto it = by_port_.find(port);
    // A refusal marks the port only while the refused secret is still the recorded one. A refusal
    // of a secret that another request has meanwhile replaced changes nothing, and a second
    // marking returns false so that it is not logged again.
    if (it == by_port_.end() || it->second.secret != secret || it->second.refused) return false;
    it->second.refused = true;
    return true;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::uint16_t, SecretEntry> by_port_;  // guarded by mu_
};

// A function-local static, built on first use, with initialisation the language makes thread-safe.
SecretRecord& record() {
  static SecretRecord instance;
  return instance;
}

bool is_secret_text(std::string_view text) {
  // Exactly 64 characters, each a digit or a lower-case a..f; upper-case hex is rejected.
  return text.size() == kSecretBytes * 2 && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

EngineError unreadable(const std::filesystem::path& file, std::string_view why) {
  return EngineError::io_error(fmt::format("{}: {}", file.string(), why));
}

// The secret file of `data_dir`, read through one descriptor that refuses a
// symlink, so the owner checked is that of the bytes read.
std::expected<std::optional<ControllerSecret>, EngineError> read_controller_secret(
    const std::filesystem::path& data_dir) {
  const std::filesystem::path file = data_dir / kControllerSecretFileName;
  // Without following links, a symlink reports its own type and is rejected by the type check
  // below.
  const auto there = fs::path_status(file, fs::FollowSymlinks::No);
  if (!there) {
    // A missing file is "no secret", not an error.
    if (there.error().kind == fs::Error::Kind::NotFound) return std::nullopt;
    return std::unexpected(EngineError::io_error(there.error().message()));
  }
  // A symlink could point us at any file; we only ever write a plain one.
  if (there->type != fs::DirEntry::Type::File) {
    return std::unexpected(unreadable(file, "not a regular file"));
  }
  // The buffer is one byte larger than the limit, so a 4097-byte file reads as 4097 bytes and is
  // rejected by the size check rather than silently cut to fit.
  char text[kControllerSecretMaxBytes + 1];
  struct stat opened {};
  const long size = read_small_file(file.c_str(), text, sizeof text, &opened, Links::Refuse);
  if (size < 0) return std::unexpected(unreadable(file, "cannot be read as a regular file"));
  if (static_cast<std::size_t>(size) > kControllerSecretMaxBytes) {
    return std::unexpected(unreadable(file, "larger than a controller secret record"));
  }
  // Only this account's own runs write the file; another account's (a
  // run under sudo) is none of this run's business.
  const RecordOwners owners = this_run_record_owners();
  // Either of the two owners this run accepts passes; any other uid is refused before the text is
  // parsed.
  if (opened.st_uid != owners.account && opened.st_uid != owners.self) {
    return std::unexpected(unreadable(file, "owned by another account"));
  }
  auto loaded = parse_controller_secret(std::string_view(text, static_cast<std::size_t>(size)));
  if (!loaded) return std::unexpected(unreadable(file, "not a controller secret record"));
  return loaded;
}

// Why the secret kept beside the engine on `api_port` cannot replace
// `refused`, or that secret.
std::expected<std::string, std::string> stored_replacement(std::uint16_t api_port,
                                                           const std::filesystem::path& data_dir,
                                                           std::string_view refused) {
  // An entry recorded without a directory has no file to renew from.
  if (data_dir.empty()) return std::unexpected("不知道该端口的密钥文件");
  // The listener is judged before the file is read, so a stored secret is never handed to a
  // program the launch record does not name.
  if (judge_loopback_listener(api_port, data_dir.c_str(), this_run_record_owners()) !=
      ListenerVerdict::OurEngine) {
    return std::unexpected("端口上不是本程序记录的引擎");
  }
  auto stored = read_controller_secret(data_dir);
  if (!stored) return std::unexpected(to_string(stored.error()));
  if (!*stored) return std::unexpected("密钥文件不存在");
  // A file written for another port is refused: asked for 9090, a file naming 9091 gives an error
  // naming 9091.
  if ((*stored)->api_port != api_port) {
    return std::unexpected(fmt::format("密钥文件属于端口 {}", (*stored)->api_port));
  }
  // Sending back the refused secret would only be refused again.
  if ((*stored)->secret == refused) return std::unexpected("保存的密钥正是被拒绝的那个");
  return std::move((*stored)->secret);
}

}  // namespace

// The order is random bytes, then directory, then file, then record, so a failure at any step
// records nothing.
std::expected<ControllerSecret, EngineError> issue_controller_secret(
    const std::filesystem::path& data_dir, std::uint16_t api_port) {
  auto bytes = crypto::random_bytes(kSecretBytes);
  if (!bytes) {
    return std::unexpected(
        EngineError::io_error(fmt::format("controller secret: {}", bytes.error().message())));
  }
  ControllerSecret issued{api_port, lower_hex(*bytes)};
  if (auto made = fs::create_private_dirs(data_dir); !made) {
    return std::unexpected(EngineError::io_error(made.error().message()));
  }
  // The text is formatted by hand; the secret is plain hex, so it needs no JSON escaping.
  const std::string content =
      fmt::format(R"({{"api_port":{},"secret":"{}"}})", api_port, issued.secret);
  if (auto written = fs::write_file_atomic(data_dir / kControllerSecretFileName, content);
      !written) {
    return std::unexpected(EngineError::io_error(written.error().message()));
  }
  record_controller_secret(api_port, issued.secret, data_dir);
  return issued;
}

std::expected<std::optional<ControllerSecret>, EngineError> load_controller_secret(
    const std::filesystem::path& data_dir) {
  auto loaded = read_controller_secret(data_dir);
  // Only a file found and parsed is recorded; absence and errors leave the record as it was.
  if (loaded && *loaded) record_controller_secret((*loaded)->api_port, (*loaded)->secret, data_dir);
  return loaded;
}

std::optional<ControllerSecret> parse_controller_secret(std::string_view text) {
  const auto value = json::parse(text);
  if (!value || !value->is_object()) return std::nullopt;
  // The port must be a non-negative integer no larger than 65535, so 70000 or -1 yields nothing.
  const auto port = json::non_negative_integer(json::member(*value, "api_port"));
  const json::Value* secret = json::member(*value, "secret");
  if (!port || *port > 65535 || secret == nullptr || !secret->is_string() ||
      !is_secret_text(secret->get_ref<const std::string&>())) {
    return std::nullopt;
  }
  return ControllerSecret{static_cast<std::uint16_t>(*port), secret->get<std::string>()};
}

void record_controller_secret(std::uint16_t api_port, std::string secret,
                              std::filesystem::path data_dir) {
  record().set(api_port, std::move(secret), std::move(data_dir));
}

std::optional<std::string> controller_secret_for(std::uint16_t api_port) {
  auto entry = record().get(api_port);
  if (!entry) return std::nullopt;
  return std::move(entry->secret);
}

void know_controller_secret(std::uint16_t api_port, const std::filesystem::path& data_dir) {
  // A port that already has a recorded secret keeps it, even a refused one, and the load's result
  // is ignored.
  if (controller_secret_for(api_port)) return;
  (void)load_controller_secret(data_dir);
}

std::optional<std::string> renew_controller_secret(std::uint16_t api_port,
                                                   std::string_view refused) {
  auto entry = record().get(api_port);
  if (!entry) return std::nullopt;
  // A recorded secret other than the refused one means another request already renewed it, so that
  // one is returned without touching the file.
  if (entry->secret != refused) return std::move(entry->secret);
  auto renewed = stored_replacement(api_port, entry->data_dir, refused);
  if (!renewed) {
    // When no replacement can be had, the port is marked, and the reason is logged only on the
    // first marking.
    if (record().mark_refused(api_port, refused)) {
      log::warn(kTarget, "[clash-api] 引擎拒绝了本进程的控制密钥，且取不到它启动时保存的密钥",
                {{"port", static_cast<unsigned>(api_port)}, {"reason", renewed.error()}});
    }
    return std::nullopt;
  }
  log::info(kTarget, "[clash-api] 引擎拒绝了本进程的控制密钥，改用它启动时保存的密钥",
            {{"port", static_cast<unsigned>(api_port)}});
  // Recording the renewal through set clears the refused flag and keeps the same directory for the
  // next renewal.
  record_controller_secret(api_port, *renewed, std::move(entry->data_dir));
  return std::move(*renewed);
}

void mark_controller_secret_refused(std::uint16_t api_port, std::string_view secret) {
  // Logs only when this call does the marking, under the same rule as renew_controller_secret's
  // marking.
  if (record().mark_refused(api_port, secret)) {
    log::warn(kTarget, "[clash-api] 引擎连它启动时保存的密钥也拒绝了",
              {{"port", static_cast<unsigned>(api_port)}});
  }
}

bool controller_secret_refused(std::uint16_t api_port) {
  const auto entry = record().get(api_port);
  return entry && entry->refused;
}

}  // namespace quelt::engine
