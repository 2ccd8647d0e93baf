#include "engine/controller_secret.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

#include "foundation/hex_text.h"
#include "platform/crypto.h"
#include "platform/fs.h"
#include "platform/json.h"

namespace quelt::engine {
namespace {

constexpr std::size_t kSecretBytes = 32;

class SecretRecord {
 public:
  void set(std::uint16_t port, std::string secret) {
    std::lock_guard lock(mu_);
    by_port_[port] = std::move(secret);
  }
  std::optional<std::string> get(std::uint16_t port) const {
    std::lock_guard lock(mu_);
    const auto it = by_port_.find(port);
    if (it == by_port_.end()) return std::nullopt;
    return it->second;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::uint16_t, std::string> by_port_;  // guarded by mu_
};

SecretRecord& record() {
  static SecretRecord instance;
  return instance;
}

bool is_secret_text(std::string_view text) {
  return text.size() == kSecretBytes * 2 && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace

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
  const std::string content =
      fmt::format(R"({{"api_port":{},"secret":"{}"}})", api_port, issued.secret);
  if (auto written = fs::write_file_atomic(data_dir / kControllerSecretFileName, content);
      !written) {
    return std::unexpected(EngineError::io_error(written.error().message()));
  }
  record_controller_secret(api_port, issued.secret);
  return issued;
}

std::expected<std::optional<ControllerSecret>, EngineError> load_controller_secret(
    const std::filesystem::path& data_dir) {
  const std::filesystem::path file = data_dir / kControllerSecretFileName;
  // A symlink could point us at any file; we only ever write a plain one.
  const auto text = fs::read_file(file, kControllerSecretMaxBytes, fs::FollowSymlinks::No);
  if (!text) {
    if (text.error().kind == fs::Error::Kind::NotFound) return std::nullopt;
    return std::unexpected(EngineError::io_error(text.error().message()));
  }
  auto loaded = parse_controller_secret(*text);
  if (!loaded) {
    return std::unexpected(
        EngineError::io_error(fmt::format("{}: not a controller secret record", file.string())));
  }
  record_controller_secret(loaded->api_port, loaded->secret);
  return loaded;
}

std::optional<ControllerSecret> parse_controller_secret(std::string_view text) {
  const auto value = json::parse(text);
  if (!value || !value->is_object()) return std::nullopt;
  const auto port = json::non_negative_integer(json::member(*value, "api_port"));
  const json::Value* secret = json::member(*value, "secret");
  if (!port || *port > 65535 || secret == nullptr || !secret->is_string() ||
      !is_secret_text(secret->get_ref<const std::string&>())) {
    return std::nullopt;
  }
  return ControllerSecret{static_cast<std::uint16_t>(*port), secret->get<std::string>()};
}

void record_controller_secret(std::uint16_t api_port, std::string secret) {
  record().set(api_port, std::move(secret));
}

std::optional<std::string> controller_secret_for(std::uint16_t api_port) {
  return record().get(api_port);
}

void know_controller_secret(std::uint16_t api_port, const std::filesystem::path& data_dir) {
  if (controller_secret_for(api_port)) return;
  (void)load_controller_secret(data_dir);
}

}  // namespace quelt::engine
