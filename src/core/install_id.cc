/*
 * Reads the installation id from ".install_id" below the data directory, or makes a fresh random
 * id and stores it atomically when the file is unreadable or blank. existing_id reads and trims
 * the file, new_id generates an id and writes it, and load_or_create_install_id tries them in that
 * order. It then tags telemetry with whatever non-empty id results.
 */
#include "core/install_id.h"

#include <filesystem>
#include <string>

#include "log/telemetry.h"
#include "platform/crypto.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "platform/unicode.h"

namespace quelt {
namespace {

constexpr std::string_view kTarget = "proxy_ffi::quelt_core";
// Far above an id's 36 characters; a larger file is not ours.
constexpr std::size_t kMaxInstallIdBytes = 4096;

std::string existing_id(const std::filesystem::path& path) {
  auto text = fs::read_file(path, kMaxInstallIdBytes);
  if (!text) return {};
  return std::string(unicode::trim(*text));
}

std::string new_id(const std::filesystem::path& path) {
  auto id = crypto::uuid_v4();
  // Empty means no random id could be made, so the caller returns empty and sets no tag.
  if (!id) return {};
  if (auto written = fs::write_file_atomic(path, *id); !written) {
    log::warn(kTarget, "[telemetry] install_id 写盘失败，本次启动用临时 id",
              {{"error", written.error().message()}, {"path", path.string()}});
  }
  return *id;
}

}  // namespace

std::string load_or_create_install_id(std::string_view data_dir, TelemetryGuard& telemetry) {
  const std::filesystem::path path = std::filesystem::path(data_dir) / ".install_id";
  std::string id = existing_id(path);
  if (id.empty()) id = new_id(path);
  if (!id.empty() && telemetry.is_active()) telemetry.set_tag("device.install_id", id);
  return id;
}

}  // namespace quelt
